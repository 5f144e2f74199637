"""@quorvane.cached: memoization that weighs what a miss costs."""

import asyncio
import functools
import inspect
import sys
import threading
import time
import typing

import pytest

import quorvane
from bounded import finishes

STILL = {"decision_window_multiplier": 1000}


@pytest.mark.parametrize("decorate, maxsize", [(quorvane.cached(maxsize=64), 64), (quorvane.cached, 1024)])
def test_counts_hits_misses_and_compute_time(decorate, maxsize):
    calls = []

    @decorate
    def double(number):
        calls.append(number)
        return number * 2

    assert [double(n % 10) for n in range(100)] == [(n % 10) * 2 for n in range(100)]
    info = double.cache_info()
    assert (info.hits, info.misses, info.maxsize, info.currsize) == (90, 10, maxsize, 10) and info.compute_time > 0
    assert calls == list(range(10)) and double.__wrapped__(4) == 8 and double.__name__ == "double"
    double.cache_clear()
    assert double.cache_info() == quorvane.CacheInfo(0, 0, maxsize, 0, 0.0)
    double(1)
    assert calls[-1] == 1
    assert double.cache_parameters() == {"maxsize": maxsize, "typed": False}


@pytest.mark.parametrize("maxsize, computed", [(0, 6), (None, 2)])
def test_maxsize_zero_computes_every_call_and_none_keeps_every_result(maxsize, computed):
    calls = []

    @quorvane.cached(maxsize=maxsize)
    def negate(number):
        calls.append(number)
        return -number

    for _ in range(3):
        assert (negate(-1), negate(-2)) == (1, 2)  # hash(-1) == hash(-2)
    assert len(calls) == computed and negate.cache_parameters()["maxsize"] == maxsize


@pytest.mark.parametrize("is_async", [False, True])
def test_compute_time_counts_nested_computations_once(monkeypatch, is_async):
    class Clock:
        now = 0.0

        def __call__(self):
            return self.now

    clock = Clock()
    monkeypatch.setattr(time, "perf_counter", clock)

    if is_async:
        @quorvane.cached(maxsize=None)
        async def depth(level):
            clock.now += 1.0  # each level computes for one second of its own
            await asyncio.sleep(0)
            return 0 if level == 0 else 1 + await depth(level - 1)

        assert asyncio.run(depth(5)) == 5
    else:
        @quorvane.cached(maxsize=None)
        def depth(level):
            clock.now += 1.0
            return 0 if level == 0 else 1 + depth(level - 1)

        assert depth(5) == 5
    assert depth.cache_info().compute_time == pytest.approx(6.0)  # not 1 + 2 + ... + 6
    # Each result still costs its own wall time, the levels below included: 6 + 5 + ... + 1.
    assert depth.cache.stats().miss_cost == pytest.approx(21.0)


@pytest.mark.parametrize("is_async", [False, True])
@pytest.mark.parametrize("options", [{}, {"cost": lambda result: 2.0}, {"ttl": 60, "refresh": 30}],
                         ids=["native", "cost function", "refreshing"])
def test_a_call_of_its_own_key_from_inside_its_computation_computes_it_again(is_async, options):
    # As lru_cache does: f(20) asks for f(20) once and gets '20', then returns
    # '.20.', which is stored; a recursive function whose key= maps several
    # calls to one key computes each of them.
    calls = []
    if is_async:
        @quorvane.cached(maxsize=8, **options)
        async def f(x):
            calls.append(x)
            return "." + await f(x) + "." if len(calls) == 1 else str(x)

        @quorvane.cached(maxsize=8, key=lambda n: n % 3, **options)
        async def g(n):
            return 1 if n <= 0 else n + await g(n - 3)

        def run():
            return asyncio.run(f(20)), asyncio.run(f(20)), asyncio.run(g(9))
    else:
        @quorvane.cached(maxsize=8, **options)
        def f(x):
            calls.append(x)
            return "." + f(x) + "." if len(calls) == 1 else str(x)

        @quorvane.cached(maxsize=8, key=lambda n: n % 3, **options)
        def g(n):
            return 1 if n <= 0 else n + g(n - 3)

        def run():
            return f(20), f(20), g(9)

    assert finishes(run) == (".20.", ".20.", 19)
    assert calls == [20, 20] and f.cache_info()[:2] == (1, 2) and dict(f.cache.items()) == {20: ".20."}
    assert g.cache_info()[:2] == (0, 4) and dict(g.cache.items()) == {0: 19}


def test_a_result_the_function_stored_itself_is_replaced_not_doubled():
    @quorvane.cached(maxsize=8)
    def sneaky(number):
        sneaky.cache[number] = "inner"  # the key comes in while it is computed
        sneaky.cache[number + 64] = "other"  # as does another of the same chain's counter
        return "outer"

    assert sneaky(1) == "outer"
    assert sorted(sneaky.cache.items()) == [(1, "outer"), (65, "other")]


@pytest.mark.parametrize(
    "typed, key, computed",
    [
        (False, None, [(1, 1), (1, 2), (2, 3)]),
        (True, None, [(1, 1), (1.0, 1), (1, 2), (2, 3)]),
        (False, lambda number, scale=1: number, [(1, 1), (2, 3)]),
    ],
)
def test_keys_follow_the_arguments(typed, key, computed):
    seen = []

    @quorvane.cached(maxsize=64, typed=typed, key=key)
    def scaled(number, scale=1):
        seen.append((number, scale))
        return number * scale

    for _ in range(2):
        scaled(1), scaled(1.0), scaled(1, 2), scaled(2, scale=3)
    assert seen == computed


def test_the_native_call_refuses_a_cache_that_is_not_one():
    from quorvane import _native

    with pytest.raises(TypeError, match="a Memo's cache must be a quorvane.Cache"):
        _native.Memo({}, False, None, print, object())


@pytest.mark.parametrize("typed", [False, True])
def test_the_native_call_files_results_under_make_keys_key(typed):
    from quorvane.library.memoize import make_key

    @quorvane.cached(maxsize=64, typed=typed)
    def echo(*args, **kwargs):
        return args, kwargs

    calls = [((1,), {}), (("a",), {}), ((1.5,), {}), (((1, 2),), {}), ((None,), {}), ((1, "b"), {}),
             ((), {"x": 1}), ((2,), {"y": (1,), "x": 3}), ((), {})]
    for args, kwargs in calls:
        echo(*args, **kwargs)
    assert set(echo.cache) == {make_key(args, kwargs, typed) for args, kwargs in calls}
    with pytest.raises(TypeError, match="unhashable"):
        echo([1])


def test_expensive_results_outlive_cheap_ones():
    computed = []

    @quorvane.cached(maxsize=64, cost=lambda result: result[1])
    def compute(name, cost):
        computed.append(name)
        return name, cost

    # An LRU of 64 entries recomputes every slow result in every round.
    for round_number in range(20):
        for index in range(100):
            compute(f"cheap {round_number} {index}", 0.01)
        for index in range(16):
            compute(f"slow {index}", 100.0)
    assert sum(name.startswith("slow") for name in computed) < 2 * 16


@pytest.mark.parametrize("maxsize", [16, 128, 1000])
def test_a_new_key_is_kept_after_at_most_two_computations(maxsize):
    computed = []

    @quorvane.cached(maxsize=maxsize)
    def compute(key):
        computed.append(key)
        return key

    # Hot keys filling half the cache, requested until they are well known;
    # then new keys, each called a few times between rounds of the hot ones.
    for _ in range(50):
        for key in range(maxsize // 2):
            compute(key)
    for new in range(10_000, 10_100):
        for _ in range(4):
            compute(new)
            for key in range(0, maxsize // 2, 7):
                compute(key)
        assert computed.count(new) <= 2, (new, compute.cache.shape)


def test_methods_and_errors():
    class Account:
        def __init__(self, balance):
            self.balance = balance
            self.reads = 0

        @quorvane.cached(maxsize=64, cost=1.0)
        def report(self, currency):
            self.reads += 1
            if currency == "bad":
                raise ValueError("no such currency")
            return f"{self.balance} {currency}"

    first, second = Account(10), Account(20)
    assert [first.report("EUR"), second.report("EUR"), first.report("EUR")] == ["10 EUR", "20 EUR", "10 EUR"]
    assert (first.reads, second.reads) == (1, 1)
    for _ in range(2):
        with pytest.raises(ValueError, match="no such currency"):
            first.report("bad")
    assert first.reads == 3  # failures are not cached


@pytest.mark.parametrize("is_async", [False, True])
@pytest.mark.parametrize("options", [{}, {"ttl": 60, "refresh": 30}], ids=["native", "refreshing"])
def test_a_method_looked_up_on_an_instance_is_bound_with_its_invalidate(is_async, options):
    if is_async:
        class Repo:
            @quorvane.cached(maxsize=8, **options)
            async def lookup(self, key, scale=1):
                return key * scale
    else:
        class Repo:
            @quorvane.cached(maxsize=8, **options)
            def lookup(self, key, scale=1):
                return key * scale

    def run(call):
        return asyncio.run(call) if is_async else call

    first, second = Repo(), Repo()
    assert [run(first.lookup(1)), run(second.lookup(1)), run(first.lookup(2, scale=3))] == [1, 1, 6]
    assert run(first.lookup.invalidate(1)) is True  # drops first's result of 1, and only it
    assert sorted(key[1:] for key in Repo.lookup.cache) == [(1,), (2, quorvane.library.memoize._KEYWORDS, "scale", 3)]
    assert run(Repo.lookup.invalidate(second, 1)) is True and len(Repo.lookup.cache) == 1
    bound = first.lookup
    assert bound.__self__ is first and bound.__func__ is Repo.lookup and bound == first.lookup != second.lookup
    assert str(inspect.signature(bound)) == "(key, scale=1)" and bound.__name__ == "lookup"
    assert bound.__module__ == __name__ and bound.__doc__ == Repo.lookup.__doc__
    assert repr(bound).startswith(f"<bound method {Repo.lookup.__qualname__} of <")
    assert inspect.iscoroutinefunction(bound) is is_async and bound.cache_info() == Repo.lookup.cache_info()


@pytest.mark.parametrize("cost, error", [(-1.0, ValueError), (float("nan"), ValueError), ("fast", TypeError),
                                         (None, TypeError), ([1.0], TypeError), (True, TypeError)])
def test_bad_cost_is_refused_when_decorating(cost, error):
    with pytest.raises(error, match="cost must be"):
        quorvane.cached(maxsize=64, cost=cost)


def _numbers():
    yield 1
    yield 2


async def _async_numbers():
    yield 1


@pytest.mark.parametrize("function", [_numbers, _async_numbers])
def test_generator_functions_are_refused(function):
    # A cached generator would come back exhausted on the second call.
    with pytest.raises(TypeError, match=f"cannot memoize the generator function {function.__name__}: "
                                        "a generator runs once"):
        quorvane.cached(maxsize=64)(function)


def outcomes_of_concurrent_calls(function, argument, callers, release):
    """What each of `callers` threads gets from function(argument) (its
    result or its exception), once all but the first wait on the first's
    computation and `release` lets it finish."""
    outcomes = []

    def call():
        try:
            outcomes.append(function(argument))
        except Exception as error:  # noqa: BLE001 - the outcome is what the test checks
            outcomes.append(error)

    threads = [threading.Thread(target=call) for _ in range(callers)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 60
    while function.cache_info().hits < callers - 1:
        assert time.monotonic() < deadline, "the callers never waited"
    release.set()
    for thread in threads:
        thread.join()
    return outcomes


def test_concurrent_threads_compute_a_missing_key_once():
    release = threading.Event()
    calls = []

    @quorvane.cached(maxsize=64)
    def slow(number):
        calls.append(number)
        release.wait()
        return number * 10

    assert outcomes_of_concurrent_calls(slow, 7, 8, release) == [70] * 8
    assert calls == [7]
    assert slow.cache_info()[:2] == (7, 1)


def test_two_keys_computed_at_once_each_settle_and_an_invalidation_finds_its_own():
    started = {7: threading.Event(), 8: threading.Event()}
    release = threading.Event()
    calls = []

    @quorvane.cached(maxsize=64)
    def slow(number):
        calls.append(number)
        started[number].set()
        release.wait()
        return number * 10

    threads = {number: threading.Thread(target=slow, args=(number,)) for number in (7, 8)}
    threads[7].start()
    assert started[7].wait(10)  # alone in flight
    threads[8].start()
    assert started[8].wait(10)  # beside it
    assert slow.invalidate(7)  # while computed: its result is not stored
    release.set()
    for thread in threads.values():
        thread.join()
    assert sorted(slow.cache.keys()) == [8]
    assert slow(7) == 70 and calls == [7, 8, 7]


def test_threads_waiting_on_a_failed_computation_get_its_exception_and_the_next_call_computes_again():
    release = threading.Event()
    calls = []

    @quorvane.cached(maxsize=64)
    def fragile(number):
        calls.append(number)
        release.wait()
        if len(calls) == 1:
            raise LookupError(number)
        return number

    outcomes = outcomes_of_concurrent_calls(fragile, 3, 4, release)
    assert len(outcomes) == 4 and len({id(error) for error in outcomes}) == 1
    assert isinstance(outcomes[0], LookupError) and 3 not in fragile.cache
    assert fragile(3) == 3 and calls == [3, 3]
    assert fragile.cache_info()[:2] == (3, 2)


def test_concurrent_tasks_compute_a_missing_key_once_and_share_failures():
    calls = []

    @quorvane.cached(maxsize=64)
    async def fetch(name):
        calls.append(name)
        await asyncio.sleep(0)
        if name == "broken":
            raise LookupError(name)
        return name.upper()

    async def main():
        assert await asyncio.gather(*[fetch("a") for _ in range(5)]) == ["A"] * 5
        assert await fetch("a") == "A"
        failures = await asyncio.gather(*[fetch("broken") for _ in range(3)], return_exceptions=True)
        assert all(isinstance(failure, LookupError) for failure in failures)
        waiter = asyncio.ensure_future(fetch("b"))
        cancelled = asyncio.ensure_future(fetch("b"))
        await asyncio.sleep(0)
        cancelled.cancel()
        assert await waiter == "B"

    asyncio.run(main())
    assert calls == ["a", "broken", "b"]
    assert fetch.cache_info()[:2] == (8, 3)  # 4 + 2 + 1 callers waited, 1 hit


@pytest.mark.parametrize("options", [{}, {"cost": lambda result: 1.0}], ids=["native", "cost function"])
def test_callers_that_find_the_result_stored_once_they_run_are_hits(options):
    # Each call looks its key up when it is made, and all three miss; the
    # second and third run after the first stored the result.
    @quorvane.cached(maxsize=8, **options)
    async def identity(x):
        return x

    async def main():
        return await asyncio.gather(identity(1), identity(1), identity(1))

    assert asyncio.run(main()) == [1, 1, 1] and identity.cache_info()[:2] == (2, 1)


def test_a_memoized_coroutine_function_gives_coroutines_on_hits_and_misses():
    @quorvane.cached(maxsize=64)
    async def pair(number):
        await asyncio.sleep(0)
        return (number, number)  # a tuple result comes back whole, not as arguments

    async def main():
        miss = pair(1)
        assert inspect.iscoroutine(miss) and miss.__qualname__ == pair.__qualname__
        assert await asyncio.create_task(miss) == (1, 1)
        hit = pair(1)
        assert inspect.iscoroutine(hit) and hit.__qualname__ == pair.__qualname__
        assert await asyncio.create_task(hit) == (1, 1)
        # Two callers wait for the third's computation, and get its tuple.
        assert await asyncio.wait_for(asyncio.gather(pair(2), pair(2), pair(2)), 5) == [(2, 2)] * 3

    assert inspect.iscoroutinefunction(pair)
    if sys.version_info < (3, 14):  # deprecated from 3.14 on
        assert asyncio.iscoroutinefunction(pair)
    asyncio.run(main())
    assert pair.cache_info()[:2] == (3, 2)


def test_an_async_miss_claims_its_key_only_once_awaited_and_a_closed_one_leaves_it_to_a_waiter():
    calls = []
    release = None

    @quorvane.cached(maxsize=64)
    async def fetch(name):
        calls.append(name)
        await release.wait()
        return name.upper()

    async def main():
        nonlocal release
        release = asyncio.Event()
        fetch("a").close()  # never awaited: nothing was claimed, nobody waits for it
        release.set()
        assert await fetch("a") == "A"
        release.clear()
        computing = fetch("b")
        computing.send(None)  # computes, up to the event
        waiter = asyncio.ensure_future(fetch("b"))
        await asyncio.sleep(0)  # waits for the computation
        computing.close()
        release.set()
        assert await waiter == "B"  # computed again
        assert await fetch("b") == "B"

    asyncio.run(main())
    assert calls == ["a", "b", "b"]
    assert fetch.cache_info()[:2] == (2, 3)  # the waiter, then a hit; a, b, b


def test_when_the_computing_task_is_cancelled_a_waiting_task_computes_the_key_again():
    calls = []
    release = None

    @quorvane.cached(maxsize=64)
    async def fetch(name):
        calls.append(name)
        await release.wait()
        return name.upper()

    async def main():
        nonlocal release
        release = asyncio.Event()
        first = asyncio.ensure_future(fetch("c"))
        await asyncio.sleep(0)
        second = asyncio.ensure_future(fetch("c"))
        await asyncio.sleep(0)
        first.cancel()
        await asyncio.sleep(0)
        release.set()
        assert await second == "C"
        assert first.cancelled()

    asyncio.run(main())
    assert calls == ["c", "c"]
    assert fetch.cache_info()[:2] == (1, 2)


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def join_refreshes():
    for thread in threading.enumerate():
        if thread.name.startswith("quorvane refresh"):
            thread.join(timeout=30)


def test_results_are_computed_again_once_older_than_ttl():
    clock = Clock()
    calls = []

    @quorvane.cached(maxsize=64, ttl=10, timer=clock)
    def square(number):
        calls.append(number)
        return number * number

    assert square(3) == 9
    clock.now = 9.9
    assert square(3) == 9 and calls == [3]
    clock.now = 10
    assert square(3) == 9 and calls == [3, 3]


def test_refresh_returns_the_stored_result_and_recomputes_it_once_in_the_background(monkeypatch):
    clock = Clock()
    version = [0]
    unraised = []
    monkeypatch.setattr(sys, "unraisablehook", unraised.append)

    @quorvane.cached(maxsize=64, ttl=10, refresh=5, timer=clock)
    def fetch(name):
        version[0] += 1
        if version[0] == 3:
            raise ConnectionError("backend down")
        return f"{name} v{version[0]}"

    assert fetch("a") == "a v1"
    clock.now = 6  # older than refresh: served at once, recomputed behind
    assert fetch("a") == "a v1"
    join_refreshes()
    assert fetch("a") == "a v2" and version[0] == 2  # the refresh replaced it, its ttl anew
    clock.now = 12
    assert fetch("a") == "a v2"  # this refresh fails: the result stays until its ttl
    join_refreshes()
    assert version[0] == 3 and len(unraised) == 1 and isinstance(unraised[0].exc_value, ConnectionError)
    clock.now = 15.9
    assert fetch("a") == "a v2"
    clock.now = 16
    join_refreshes()
    assert fetch("a") in ("a v4", "a v5")


def test_refresh_of_an_async_function_runs_on_the_callers_loop():
    clock = Clock()
    versions = []

    @quorvane.cached(maxsize=64, ttl=10, refresh=5, timer=clock)
    async def fetch(name):
        versions.append(asyncio.get_running_loop())
        return f"{name} v{len(versions)}"

    async def main():
        assert await fetch("a") == "a v1"
        clock.now = 6
        assert await fetch("a") == "a v1" and await fetch("a") == "a v1"  # one refresh at a time
        for _ in range(10):
            await asyncio.sleep(0)
        assert await fetch("a") == "a v2"
        return asyncio.get_running_loop()

    loop = asyncio.run(main())
    assert versions == [loop, loop]


@pytest.mark.parametrize("ttl, refresh", [(None, 1), (10, 0), (10, -1), (10, 10), (10, 11)])
def test_refresh_needs_a_ttl_above_it(ttl, refresh):
    with pytest.raises(ValueError, match="refresh"):
        quorvane.cached(ttl=ttl, refresh=refresh)


@quorvane.cached(maxsize=8)
def module_level_square(number):
    return number * number


def test_a_memoized_function_pickles_and_copies_by_reference():
    import copy
    import functools
    import pickle

    assert pickle.loads(pickle.dumps(module_level_square)) is module_level_square
    assert copy.deepcopy(module_level_square) is module_level_square and module_level_square(3) == 9
    # As lru_cache's: a copy is the function itself, even without a name to pickle by.
    for memoized in (quorvane.cached(functools.partial(pow, 2)), quorvane.cached(ttl=5, refresh=1)(abs)):
        assert copy.copy(memoized) is memoized and copy.deepcopy(memoized) is memoized


def test_what_cached_returns_is_a_cached_function():
    async def coroutine_function(x):
        return x

    made = [module_level_square, quorvane.cached(ttl=5, refresh=1)(abs), quorvane.cached(coroutine_function),
            quorvane.cached(ttl=5, refresh=1)(coroutine_function)]
    assert all(isinstance(memoized, quorvane.CachedFunction) for memoized in made)
    assert not isinstance(abs, quorvane.CachedFunction) and not isinstance(functools.lru_cache(abs),
                                                                           quorvane.CachedFunction)
    if sys.version_info >= (3, 11):
        bare, _ = typing.get_overloads(quorvane.cached)
        assert list(inspect.signature(bare).parameters) == ["function"]


def test_the_cache_methods_take_no_arguments_as_lru_caches_do():
    for method in (module_level_square.cache_info, module_level_square.cache_clear,
                   module_level_square.cache_parameters):
        assert str(inspect.signature(method)) == "()"
