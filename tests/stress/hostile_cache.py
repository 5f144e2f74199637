"""Random operations on quorvane.Cache with hostile keys, values and
callbacks: keys whose hashes collide, whose hashing or comparison raises,
whose comparison stores into or deletes from the cache; values whose release
does; an on_evict that does, or raises; a getsizeof that does, raises or
gives what is no size, or sizes from 0 to past maxsize; and entries that
expire, by a timer that moves on with each operation. After every operation
the cache must be whole: within its maxsize, every listed key found again
with its listed value, no entry listed past its deadline, its currsize the
sizes it lists added up, and every eviction and expiration reported to
on_evict once. A tame run (no hostile objects,
maxsize None) is also checked against a dict.

  python tests/stress/hostile_cache.py [--operations 20000] [--seed 1]

Run in a child process, under the sanitizers by scripts/stress.sh, and
briefly by the Python tests.
"""

import argparse
import copy
import pickle
import random
import sys

import quorvane

RNG = random.Random()
NOW = [0.0]  # what the caches' timer reads: one second further on each hostile operation


def timer():
    return NOW[0]
CACHE = None  # the cache under test, for the hostile objects to reach; None while checking


class Key:
    """A key of a small hash space, so that keys collide often; some compare
    or hash with a side effect."""

    def __init__(self, name, hash_value, mood):
        self.name = name
        self.hash_value = hash_value
        self.mood = mood

    def __hash__(self):
        if self.mood == "unhashable" and CACHE is not None and RNG.random() < 0.5:
            raise LookupError("no hash today")
        return self.hash_value

    def __eq__(self, other):
        if self.mood == "touchy" and CACHE is not None and RNG.random() < 0.3:
            raise ArithmeticError("cannot compare")
        if self.mood == "meddling" and CACHE is not None:
            meddle()
        return isinstance(other, Key) and other.name == self.name

    def __reduce__(self):
        return (Key, (self.name, self.hash_value, "plain"))


class Value:
    """A value whose release may change the cache."""

    def __init__(self, number, haunting):
        self.number = number
        self.haunting = haunting

    def __del__(self):
        if self.haunting and CACHE is not None:
            meddle()

    def __reduce__(self):
        return (Value, (self.number, False))


MEDDLING = [False]  # meddling that meddles again would recurse without end


def meddle():
    if MEDDLING[0]:
        return
    MEDDLING[0] = True
    action = RNG.random()
    try:
        if action < 0.4:
            CACHE[RNG.randrange(8)] = Value(-1, False)
        elif action < 0.8:
            CACHE.pop(RNG.randrange(8), None)
        else:
            len(CACHE)
    except (LookupError, ArithmeticError):
        pass
    finally:
        MEDDLING[0] = False


REPORTED = []  # what on_evict was given by the cache under test, kept alive so that no id is reused
COPYING = [False]  # a copy of the cache under test shares its on_evict


def on_evict(key, value):
    if not COPYING[0]:
        REPORTED.append(value)
    if RNG.random() < 0.2:
        raise OSError("on_evict failed")
    if RNG.random() < 0.2:
        meddle()


LARGEST_SIZE = [8]  # the sizes given run from 0 to one past the cache's maxsize: some are too large


def random_size():
    return RNG.randrange(LARGEST_SIZE[0] + 2)


def getsizeof(value):
    """A size from 0 to past maxsize; sometimes it meddles, raises or gives
    no size."""
    action = RNG.random()
    if action < 0.05:
        raise LookupError("no size today")
    if action < 0.08:
        return RNG.choice([-1, "3", 2.5, 2**64])
    if action < 0.15:
        meddle()
    return random_size()


def random_key(hostile):
    if not hostile or RNG.random() < 0.4:
        return RNG.choice([RNG.randrange(40), -1, -2, 0, 2**61 - 1, ("page", -1), ("page", -2), f"s{RNG.randrange(20)}"])
    mood = RNG.choice(["plain", "plain", "touchy", "meddling", "unhashable"])
    return Key(RNG.randrange(30), RNG.randrange(3), mood)


def check_whole(cache, hostile):
    # currsize first: it leaves out what expired, as len and the lists do.
    currsize = cache.currsize
    entries = cache._entries()
    sizes = [entry[5] for entry in entries]
    assert currsize == sum(sizes), (currsize, sizes)
    assert all(entry[4] is None or entry[4] > NOW[0] for entry in entries), "an expired entry is listed"
    assert cache.maxsize is None or currsize <= cache.maxsize, (currsize, cache.maxsize)
    items = list(cache._items())
    assert len(items) == len(cache)
    for key, value in items:
        found = cache._peek(key, KeyError)
        assert found is value, (key, found, value)
    if hostile:
        # Every eviction and expiration reported to on_evict, each once.
        stats = cache.stats()
        assert len(REPORTED) == stats.evictions + stats.expirations, (len(REPORTED), stats)
        assert len({id(value) for value in REPORTED}) == len(REPORTED), "a value was reported twice"
        held = {id(value) for _, value in items}
        assert not any(id(value) in held for value in REPORTED), "a value still held was reported"


def run(operations, seed, hostile):
    global CACHE
    RNG.seed(seed)
    maxsize = RNG.choice([0, 1, 3, 8, 17, None]) if hostile else None
    blocks = RNG.choice([[("fifo", 1), ("alru", 1)], [("cost_aware_gd", 2), ("cost_aware_lfu", 2)],
                         [("alru", 1), ("fifo", 1), ("cost_aware_lfu", 2)]])
    # Hostile runs expire entries too: some caches have a ttl, some entries one.
    ttl = RNG.choice([None, 7.0]) if hostile else None
    sized = hostile and RNG.random() < 0.5
    LARGEST_SIZE[0] = maxsize if maxsize is not None else 8
    REPORTED.clear()
    cache = quorvane.Cache(maxsize, blocks=blocks, sample_rate=1, decision_window_multiplier=1,
                           on_evict=on_evict if hostile else None, ttl=ttl, timer=timer,
                           getsizeof=getsizeof if sized else None)
    model = {}
    CACHE = cache if hostile else None
    for _ in range(operations):
        NOW[0] += 1.0 if hostile else 0.0
        key = random_key(hostile)
        value = Value(RNG.randrange(100), hostile and RNG.random() < 0.2)
        operation = RNG.randrange(14)
        try:
            if operation < 4:
                cache[key] = value
                model[key] = value
            elif operation == 4:
                entry_ttl = RNG.choice([None, 3.0, 20.0]) if hostile else None
                size = random_size() if sized and RNG.random() < 0.5 else None
                cache.set(key, value, cost=RNG.random() * 10, weight=RNG.randrange(5), ttl=entry_ttl, size=size)
                model[key] = value
            elif operation == 10 and hostile and RNG.random() < 0.1:
                cache.expire()
            elif operation == 5:
                assert cache.get(key, None) is model.get(key, None) or hostile
            elif operation == 6:
                assert (key in cache) == (key in model) or hostile
            elif operation == 7:
                assert cache.pop(key, None) is model.pop(key, None) or hostile
            elif operation == 8:
                found = cache.setdefault(key, value)
                assert found is model.setdefault(key, value) or hostile
            elif operation == 9 and RNG.random() < 0.3:
                if len(cache):
                    gone_key, gone_value = cache.popitem()
                    assert model.pop(gone_key) is gone_value or hostile
            elif operation == 10 and RNG.random() < 0.05:
                cache.clear()
                model.clear()
            elif operation == 11:
                list(cache.items()), list(cache.values()), list(cache), repr(cache), cache.stats()
            elif operation == 12 and RNG.random() < 0.05:
                CACHE = None  # the copy's own callbacks would change the original
                len(cache)  # what is due expires first, reported as the cache's own
                COPYING[0] = True
                try:
                    twin = RNG.choice([copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))])(cache)
                finally:
                    COPYING[0] = False
                assert len(twin) == len(cache) and twin.shape == cache.shape
            elif operation == 13:
                try:
                    del cache[key]
                    model.pop(key, None)
                except KeyError:
                    assert key not in model or hostile
        except (LookupError, ArithmeticError, RuntimeError, pickle.PicklingError, TypeError, ValueError) as error:
            # What the hostile objects raise; bad sizes only from a hostile getsizeof.
            if not hostile or (isinstance(error, (TypeError, ValueError)) and not sized):
                raise
        CACHE = None
        check_whole(cache, hostile)
        if not hostile:
            assert dict(cache.items()) == model
        CACHE = cache if hostile else None
    CACHE = None
    REPORTED.clear()
    return cache


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--operations", type=int, default=20_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    sys.unraisablehook = lambda unraisable: None  # on_evict's failures are expected here
    run(args.operations, args.seed, hostile=False)
    for seed in range(args.seed, args.seed + 8):
        run(args.operations // 8, seed, hostile=True)
    print(f"stress: {args.operations} tame and {args.operations} hostile operations, the cache stayed whole "
          f"({quorvane.library.cache._native.__file__})")


if __name__ == "__main__":
    main()
