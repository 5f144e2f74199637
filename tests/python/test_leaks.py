"""Building and dropping caches, and long runs of evicting assignments
drained with popitem, leave the process's resident memory flat."""

import os

from conftest import config_document, drain

from _quorvane_impl import QuorvaneImpl

MIB = 1 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def assert_stays_flat(warm_up, measured):
    """Runs warm_up(), which fills the allocator's own free lists, then
    measured(): resident memory may grow by less than 8 MiB over it."""
    warm_up()
    before = resident_bytes()
    measured()
    after = resident_bytes()
    assert after - before < 8 * MIB, f"resident memory grew from {before / MIB:.1f} to {after / MIB:.1f} MiB"


def churn(path, caches, operations):
    for _ in range(caches):
        cache = QuorvaneImpl(path)
        cache[1] = (1.0, 1)
        del cache
    cache = QuorvaneImpl(path)
    for key in range(operations):
        if key % 4 and key // 2 in cache:
            cache[key // 2]
        else:
            cache[key] = (float(key % 13), key % 3)
        if key % 64 == 0:
            drain(cache)
    drain(cache)


def test_resident_memory_stays_flat(write_config):
    # 1024 entries in 3 blocks and 4 quanta: every cache allocates 8 pipelines (main,
    # shadow, 6 candidates) of 3 rings of 32 KiB. A leak of one ring per
    # cache would add about 100 MiB over the loop below, and a leak of one
    # evicted entry per assignment about 40 MiB; 8 MiB leaves room for the
    # allocator's own free lists, which a warm-up run fills first.
    path = write_config(config_document(capacity=1024, sample_rate=4, decision_window_multiplier=1))
    assert_stays_flat(lambda: churn(path, caches=300, operations=200_000),
                      lambda: churn(path, caches=3_000, operations=1_500_000))


def package_churn(caches, operations):
    import copy

    import quorvane

    for _ in range(caches):
        cache = quorvane.Cache(1024, on_evict=lambda key, value: None)
        cache["key"] = ["value"]
        copy.deepcopy(cache)
    cache = quorvane.Cache(1024, on_evict=lambda key, value: None)
    for step in range(operations):
        key = f"key {step}"  # a new object each time, so a reference kept is memory kept
        cache.set(key, [step], cost=float(step % 7))
        if step % 2:
            cache.pop(key, None)
        elif step % 3 == 0 and key in cache:  # the policy may have declined it
            del cache[key]
        cache.get(f"key {step - 5}")
    cache.clear()


def test_the_package_cache_releases_every_key_and_value():
    # A leak of one key or value per store, pop or eviction would add 20 MiB
    # or more over the second run; a leaked cache, about 10 MiB.
    assert_stays_flat(lambda: package_churn(caches=200, operations=200_000),
                      lambda: package_churn(caches=2_000, operations=600_000))


def expiring_churn(operations):
    import quorvane

    now = [0.0]
    cache = quorvane.Cache(512, ttl=5, timer=lambda: now[0], on_evict=lambda key, value: None)

    @quorvane.cached(maxsize=256, ttl=4, timer=lambda: now[0])
    def boxed(argument):
        return [argument]

    @quorvane.cached(maxsize=64)
    def failing(argument):
        raise ValueError(argument)

    for step in range(operations):
        now[0] += 0.01
        try:
            failing(step)
        except ValueError:
            pass
        key = f"key {step}"  # a new object each time, as in package_churn
        cache.set(key, [step], ttl=(step % 3) + 1 if step % 2 else None)
        if step % 3 == 0:
            cache.pop(key, None)
        cache.get(f"key {step - 7}")
        boxed(step % 700), boxed(f"argument {step}")
        if step % 1000 == 0:
            cache.expire()
    cache.clear()


def test_expiring_caches_and_memoized_calls_release_what_they_held():
    # Expired entries, their deadlines, the memoized wrapper's keys and the
    # computations that raised: a leak of one object per operation would add
    # 20 MiB or more.
    assert_stays_flat(lambda: expiring_churn(100_000), lambda: expiring_churn(400_000))


def flight_churn(operations):
    import asyncio

    import quorvane

    @quorvane.cached(maxsize=256)
    async def fetch(argument):
        await asyncio.sleep(0)
        if argument % 5 == 0:
            raise ValueError(argument)
        return [argument]

    @quorvane.cached(maxsize=256, cost=lambda result: float(len(result)))  # misses through the Python side
    def weighed(argument):
        return [argument] * 3

    async def main():
        for step in range(operations):
            # Three callers of one new key: one computes, two wait on it.
            outcomes = await asyncio.gather(*(fetch(step) for _ in range(3)), return_exceptions=True)
            if step % 5 == 0:
                assert all(isinstance(outcome, ValueError) for outcome in outcomes)
            else:
                assert outcomes == [[step]] * 3
            weighed(f"argument {step}")
            if step % 7 == 0:
                weighed.invalidate(f"argument {step}")
                fetch.cache_clear()

    asyncio.run(main())


def test_async_and_python_side_misses_release_what_they_held():
    # Every miss files a Call in the function's flights, and the async ones a
    # future for their waiters: a leak of one per miss would add 10 MiB or more.
    assert_stays_flat(lambda: flight_churn(20_000), lambda: flight_churn(80_000))


def sized_churn(operations):
    import quorvane

    caches = [quorvane.Cache(4096, getsizeof=len), quorvane.Cache(64 * 1024, getsizeof="auto")]

    @quorvane.cached(maxsize=2048, getsizeof=len)
    def text(length):
        return "t" * length

    for step in range(operations):
        for cache in caches:
            # Stores that evict several entries, resized updates, values too
            # large for the cache, and sizes given directly.
            cache[step % 500] = "v" * (step % 300)
            cache.set(f"k{step}", [step] * (step % 7), size=step % 50 if cache.getsizeof is len else None)
            try:
                cache[("big", step)] = "b" * 70_000
            except ValueError:
                pass
        text(step % 3000)  # results of 2,048 characters or more are returned and not kept
        quorvane.sizeof({"step": step, "rows": [(step, "row")] * 3})


def test_sized_caches_release_what_they_held():
    # Evicted, resized and refused entries: a leak of one object per
    # operation would add 20 MiB or more.
    assert_stays_flat(lambda: sized_churn(20_000), lambda: sized_churn(80_000))
    # One value stored, evicted, resized and refused many times over holds
    # no reference once its caches are gone.
    import sys

    import quorvane

    value = "".join(["shared value"] * 20)
    baseline = sys.getrefcount(value)
    cache = quorvane.Cache(1000, getsizeof=len, on_evict=lambda key, held: None)
    for step in range(5000):
        cache[step % 40] = value
        cache.set(("sized", step), value, size=step % 90)
        try:
            cache.set(("big", step), value, size=5000)
        except ValueError:
            pass
    assert sys.getrefcount(value) > baseline
    del cache
    assert sys.getrefcount(value) == baseline


def reentry_binding_and_iteration_churn(operations):
    import asyncio

    import quorvane

    class Repo:
        def __init__(self):
            self.rows = [None] * 60  # an instance kept alive is memory kept

        @quorvane.cached(maxsize=256)
        def lookup(self, key):
            return [key]

    @quorvane.cached(maxsize=256)
    def again(argument):
        return [argument] * 60 if again.inner else (setattr(again, "inner", True), again(argument))[1]

    @quorvane.cached(maxsize=256)
    async def again_async(argument):
        return [argument] * 60 if argument < 0 else await again_async(-argument - 1)

    @quorvane.cached(maxsize=256, cost=lambda result: 1.0)  # the Python side's async misses
    async def again_python(argument):
        return [argument] * 60 if argument < 0 else await again_python(-argument - 1)

    cache = quorvane.Cache(256, getsizeof=len)

    async def main():
        for step in range(operations):
            repo = Repo()  # a bound method per instance, its invalidate too
            repo.lookup(step), repo.lookup(step)
            repo.lookup.invalidate(step)
            again.inner = False
            again(f"argument {step}")  # computes itself again from inside
            await again_async(step)
            await again_python(step)
            cache[step % 97] = "v" * (step % 9)
            cache.setdefault(step % 97, "never sized")
            iterator = iter(cache.items())
            next(iterator, None)
            cache[f"new {step}"] = "n"  # a change the iteration meets
            try:
                next(iterator)
            except (RuntimeError, StopIteration):
                pass
            list(cache.values())

    asyncio.run(main())


def test_reentry_binding_and_iteration_release_what_they_held():
    # Bound methods and their bound invalidate, a key computed again from
    # inside its own computation (sync, native async, Python async), and
    # iterations that a change ends: a leak of one object per step would add
    # 10 MiB or more.
    assert_stays_flat(lambda: reentry_binding_and_iteration_churn(20_000),
                      lambda: reentry_binding_and_iteration_churn(80_000))
