"""Expiry in quorvane.Cache: entries that go stale, driven by an injected timer."""

import copy
import gc
import math
import pickle
import random
import weakref

import pytest

import quorvane


class Clock:
    """A timer the test moves by hand."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class Blob:
    """A value that can be watched for being freed."""


@pytest.fixture
def clock():
    return Clock()


def fill_watched(cache, keys):
    """Stores a new Blob under each key; returns the set that sees them freed."""
    alive = weakref.WeakSet()
    for key in keys:
        value = Blob()
        alive.add(value)
        cache[key] = value
    return alive


def test_an_entry_expires_ttl_after_it_was_stored(clock):
    cache = quorvane.Cache(64, ttl=10, timer=clock)
    cache["a"] = 1
    clock.now += 9
    assert cache["a"] == 1  # reading does not extend it
    clock.now += 1
    assert "a" not in cache
    cache["b"] = 2
    clock.now += 6
    cache["b"] = 3  # storing again starts it anew
    clock.now += 6
    assert cache["b"] == 3
    cache.set("short", 4, ttl=1)  # a time of its own
    cache.set("long", 5, ttl=100)
    clock.now += 50
    assert "short" not in cache and cache["long"] == 5 and "b" not in cache


def test_an_expired_entry_is_absent_for_every_operation(clock):
    class Defaulting(quorvane.Cache):
        def __missing__(self, key):
            return "missing"

    cache = Defaulting(64, ttl=5, timer=clock)
    for key in "abc":
        cache[key] = key.upper()
    clock.now += 5
    cache["live"] = "LIVE"
    assert cache["a"] == "missing" and cache.get("b", "default") == "default"
    assert cache.pop("c", "gone") == "gone" and "a" not in cache
    with pytest.raises(KeyError):
        del cache["b"]
    assert len(cache) == cache.currsize == 1 and list(cache) == ["live"]
    assert list(cache.items()) == [("live", "LIVE")] and list(cache.values()) == ["LIVE"]
    assert cache.popitem() == ("live", "LIVE")
    cache["x"] = 1
    clock.now += 5
    with pytest.raises(KeyError):
        cache.popitem()
    assert cache.setdefault("x", 2) == 2 and cache["x"] == 2  # stored anew


@pytest.mark.parametrize("getsizeof", [None, len])
def test_currsize_leaves_out_expired_entries_as_len_does(clock, getsizeof):
    cache = quorvane.Cache(64, ttl=5, timer=clock, getsizeof=getsizeof)
    cache["a"] = "xx"
    cache.set("b", "yyy", ttl=1)
    clock.now += 1
    assert cache.currsize == (1 if getsizeof is None else 2)  # asked first, before len or a lookup
    clock.now += 4
    assert cache.currsize == 0 and repr(cache).startswith("Cache(maxsize=64, currsize=0,")

    @quorvane.cached(maxsize=8, ttl=5, timer=clock)
    def double(x):
        return 2 * x

    double(1), double(2)
    clock.now += 5
    assert double.cache_info().currsize == 0


def test_expired_entries_give_their_room_back_before_a_live_one_is_evicted(clock):
    evicted = []
    cache = quorvane.Cache(16, timer=clock, on_evict=lambda key, value: evicted.append(key))
    for key in range(8):
        cache.set(key, key, ttl=5)
    for key in range(8, 16):
        cache[key] = key  # no ttl: never expires
    clock.now += 5
    for key in range(100, 108):
        cache[key] = key
    assert sorted(evicted) == list(range(8)) and len(cache) == 16
    assert cache.stats().evictions == 0 and cache.stats().expirations == 8
    assert all(key in cache for key in [*range(8, 16), *range(100, 108)])


def test_expire_removes_every_expired_entry_and_reports_it(clock):
    evicted = []
    cache = quorvane.Cache(1000, ttl=3, timer=clock, on_evict=lambda key, value: evicted.append(key))
    alive = fill_watched(cache, range(500))
    cache.set("kept", "value", ttl=60)
    clock.now += 3
    expired = cache.expire()
    assert sorted(key for key, _ in expired) == list(range(500)) == sorted(evicted)
    del expired
    gc.collect()
    assert len(alive) == 0 and list(cache) == ["kept"] and cache.stats().expirations == 500
    assert cache.expire() == []


def test_expired_entries_are_swept_without_expire(clock):
    cache = quorvane.Cache(1000, ttl=3, timer=clock)
    alive = fill_watched(cache, range(1000))
    clock.now += 3
    for key in range(2000, 2100):
        cache.get(key)  # misses on other keys: every operation sweeps two, earliest first
    gc.collect()
    assert (len(alive), cache.stats().expirations, len(cache)) == (800, 200, 0)
    assert sorted(cache._entries()) == []  # the rest are absent already, and go with the next operations


@pytest.mark.parametrize("ttl, error", [(0, ValueError), (-1, ValueError), (math.nan, ValueError),
                                        (math.inf, ValueError), ("1", TypeError), (True, TypeError)])
def test_bad_ttl_stores_nothing(clock, ttl, error):
    with pytest.raises(error, match="ttl"):
        quorvane.Cache(8, ttl=ttl)
    cache = quorvane.Cache(8, timer=clock)
    with pytest.raises(error, match="ttl"):
        cache.set("a", 1, ttl=ttl)
    assert "a" not in cache and len(cache) == 0


def test_a_failing_timer_fails_the_operation_and_changes_nothing():
    class Broken(Clock):
        broken = False

        def __call__(self):
            if self.broken:
                raise OSError("no time")
            return self.now

    timer = Broken()
    cache = quorvane.Cache(8, ttl=10, timer=timer)
    cache["a"] = 1
    timer.broken = True
    with pytest.raises(OSError):
        cache["b"] = 2
    with pytest.raises(OSError):
        cache.get("a")
    timer.broken = False
    assert list(cache.items()) == [("a", 1)]
    with pytest.raises(TypeError, match="timer"):
        quorvane.Cache(8, ttl=1, timer=3)


@pytest.mark.parametrize("reading, error, message", [
    ("12", TypeError, "timer must return a number of seconds, not str"),
    (None, TypeError, "timer must return a number of seconds, not NoneType"),
    (math.nan, ValueError, "timer must return a finite number of seconds, not nan"),
    (math.inf, ValueError, "timer must return a finite number of seconds, not inf"),
])
def test_a_timer_that_returns_no_usable_time_is_named(reading, error, message):
    cache = quorvane.Cache(8, ttl=10, timer=lambda: reading)
    with pytest.raises(error, match=f"^{message}$"):
        cache["a"] = 1


@pytest.mark.parametrize("operation", [copy.copy, copy.deepcopy])
def test_copies_keep_what_is_left_of_each_lifetime(clock, operation):
    cache = quorvane.Cache(8, ttl=10, timer=clock)
    cache["a"] = 1
    cache.set("b", 2, ttl=30)
    clock.now += 5
    copied = operation(cache)
    clock.now += 6
    assert dict(copied.items()) == dict(cache.items()) == {"b": 2}
    clock.now += 20
    assert len(copied) == len(cache) == 0


def test_a_cache_without_ttl_pickles_and_never_expires():
    cache = quorvane.Cache(8)
    cache["a"] = 1
    assert dict(pickle.loads(pickle.dumps(cache)).items()) == {"a": 1} and cache.expire() == []


@pytest.mark.parametrize("maxsize", [None, 4096])
def test_lifetimes_follow_their_entries_through_reused_room(clock, maxsize):
    # Entries come and go, with and without lifetimes, so that each new one
    # is filed where an earlier one with another lifetime was; no bound is
    # reached, so what is stored is exactly what a dict of deadlines says.
    rng = random.Random(5)
    cache = quorvane.Cache(maxsize, timer=clock)
    deadlines = {}
    for _ in range(20000):
        key = rng.randrange(64)
        choice = rng.random()
        if choice < 0.4:
            ttl = rng.choice([None, 1, 2, 5])
            cache.set(key, key, ttl=ttl)
            deadlines[key] = math.inf if ttl is None else clock.now + ttl
        elif choice < 0.6:
            cache.pop(key, None)
            deadlines.pop(key, None)
        elif choice < 0.8:
            clock.now += rng.choice([0.5, 1])
        else:
            expected = key in deadlines and deadlines[key] > clock.now
            assert (cache.get(key) == key) == expected
    live = {key for key, deadline in deadlines.items() if deadline > clock.now}
    assert set(cache) == live
    assert {key: cache._deadline(key) for key in live} == {
        key: None if deadlines[key] == math.inf else deadlines[key] for key in live}
