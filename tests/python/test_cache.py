"""quorvane.Cache as a program uses it: a bounded mapping of any keys to any
values, whose native policy decides what leaves."""

import copy
import gc
import inspect
import json
import math
import pickle
import random
import re
import threading
import weakref
from fractions import Fraction
from pathlib import Path

import cachetools
import pytest

import quorvane
from quorvane import _native
from quorvane.library.settings import native_settings

# Decisions never come within these tests, so the shape stays as built.
STILL = {"decision_window_multiplier": 1000}


class Collider:
    """Distinct keys that all hash alike."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        return isinstance(other, Collider) and other.name == self.name


class Blob:
    """A value that can be watched for being freed."""


def test_values_round_trip_under_any_hashable_key():
    cache = quorvane.Cache(64)
    keys = ["text", b"bytes", (1, "two"), frozenset({3}), None, 2**70, -5, 3.25, Collider("a")]
    for index, key in enumerate(keys):
        cache[key] = [index]
    assert {key: cache[key] for key in keys} == {key: [index] for index, key in enumerate(keys)}
    # Equal keys find each other's values, as in a dict; the first key stays.
    cache[1] = "one"
    assert cache[1.0] == cache[True] == "one"
    cache[1.0] = "uno"
    assert list(cache.items())[-1] == (1, "uno") and type(next(k for k in cache if k == 1)) is int


def test_colliding_keys_each_keep_their_own_entry():
    evicted = []
    cache = quorvane.Cache(64, on_evict=lambda key, value: evicted.append(key))
    colliders = [Collider(name) for name in "abcdef"]
    cache[colliders[0]] = 0
    assert colliders[1] not in cache and cache.get(colliders[1]) is None
    with pytest.raises(KeyError):
        cache[colliders[1]]
    for index, key in enumerate(colliders):
        cache[key] = index
    # CPython's own collisions: hash(-1) == hash(-2), hash(0) == hash(2**61 - 1).
    cache[-1], cache[-2], cache[0], cache[2**61 - 1] = "minus one", "minus two", "zero", "mersenne"
    cache[("page", -1)], cache[("page", -2)] = "p1", "p2"
    assert [cache[key] for key in colliders] == list(range(6)) and evicted == []
    assert (cache[-1], cache[-2], cache[0], cache[2**61 - 1]) == ("minus one", "minus two", "zero", "mersenne")
    assert cache[("page", -1)] == "p1" and cache[("page", -2)] == "p2" and len(cache) == 12
    # Removing keys in the middle of a chain leaves the others found.
    del cache[colliders[0]], cache[colliders[3]], cache[-1]
    assert [cache.get(key) for key in colliders] == [None, 1, 2, None, 4, 5] and cache[-2] == "minus two"
    cache[colliders[3]] = "again"
    assert cache[colliders[3]] == "again" and len(cache) == 10


def test_int_keys_are_found_by_value_and_told_from_ints_of_the_same_hash():
    class Id(int):
        pass

    cache = quorvane.Cache(64)
    twin = 2**61 + 4  # hash(twin) == hash(5), filed first
    cache[twin], cache[300], cache[-7], cache[5], cache[1] = "twin", "int", "negative", "five", "one"
    equal = [int(text) for text in ("300", "-7", "5", str(twin))]  # equal objects, not the same ones
    assert [cache[key] for key in equal] == ["int", "negative", "five", "twin"]
    assert (cache[True], cache[1.0], cache[Id(5)]) == ("one", "one", "five")
    assert 2**30 + 5 not in cache and -2 not in cache and len(cache) == 5


def test_a_key_whose_comparison_raises_changes_nothing():
    class Touchy(Collider):
        __hash__ = Collider.__hash__

        def __eq__(self, other):
            raise RuntimeError("cannot compare")

    cache = quorvane.Cache(16)
    cache[Collider("kept")] = "value"
    with pytest.raises(RuntimeError):
        cache[Touchy("new")] = "other"
    assert list(cache.values()) == ["value"] and cache.stats().miss_cost == 1.0
    with pytest.raises(RuntimeError):
        del cache[Touchy("new")]
    for key in range(40):
        cache[key] = key
    assert len(cache) == 16 and all(cache[key] == value for key, value in cache.items())


def test_memory_stays_bounded_and_every_value_is_accounted_for():
    cache = quorvane.Cache(256)
    alive = weakref.WeakSet()
    stored = {}
    for step in range(20_000):
        key = f"k{step % 5000}"
        value = stored[key] = Blob()
        alive.add(value)
        cache[key] = value
        if step % 3 == 0:
            cache.get(f"k{(step * 7) % 5000}")
        assert len(cache) <= 256
    stored.clear()
    del value  # the last value, which the policy may have declined
    gc.collect()
    assert len(alive) == len(cache) == cache.currsize == 256 == cache.maxsize  # nothing else is kept
    stats = cache.stats()
    assert stats.hits + stats.misses == 6667 and stats.evictions == stats.miss_cost - 256


def test_eviction_callback_may_use_the_cache_and_skips_deleted_keys():
    seen = []
    cache = quorvane.Cache(16, on_evict=lambda key, value: seen.append((key, value, key in cache, len(cache))))
    cache["deleted"] = "gone"
    del cache["deleted"]
    for key in range(100):
        cache[key] = key * 10
    assert len(seen) == 100 - 16
    assert all(value == key * 10 and not present and size <= 16 for key, value, present, size in seen)


def test_statistics_count_lookups_and_the_cost_of_filling_misses():
    cache = quorvane.Cache(64)
    cache.set("a", 1, cost=2.5, weight=4)
    cache.set("a", 2, cost=100.0)  # an update fills no miss
    assert cache["a"] == 2 and cache.get("b", "none") == "none" and cache.setdefault("c", 3) == 3
    assert cache.setdefault("c", 4) == 3 and "a" in cache and cache.get("a") == 2
    assert cache.stats() == quorvane.CacheStats(hits=3, misses=2, evictions=0, miss_cost=11.0)
    list(cache.values()), list(cache.items()), ("a", 2) in cache.items(), 2 in cache.values(), cache == {"a": 2, "c": 3}
    assert cache.stats().hits == 3  # views and comparisons are not lookups
    cache.clear()
    assert len(cache) == 0 and "a" not in cache and cache.stats().hits == 3
    cache.reset_stats()
    assert cache.stats() == quorvane.CacheStats(0, 0, 0, 0.0)


def test_policy_declining_a_newcomer_counts_as_an_eviction():
    evicted = []
    cache = quorvane.Cache(16, blocks=[("alru", 0), ("cost_aware_lfu", 16)], on_evict=lambda *item: evicted.append(item),
                           **STILL)
    for key in range(16):
        cache.set(key, key, cost=5.0)
    cache.set("free", "value", cost=0.0)  # scores 0 against positive victims: refused
    assert "free" not in cache and evicted == [("free", "value")] and len(cache) == 16
    assert cache.stats().evictions == 1


def test_mutable_mapping_surface():
    cache = quorvane.Cache(64)
    cache.update({"a": 1, "b": 2}, c=3)
    assert cache.pop("a") == 1 and cache.pop("a", None) is None and "a" not in cache
    with pytest.raises(KeyError):
        cache.pop("a")
    with pytest.raises(KeyError):
        del cache["a"]
    assert cache.popitem() in {("b", 2), ("c", 3)} and len(cache) == 1 and list(cache.keys()) == list(cache)
    cache.popitem()
    with pytest.raises(KeyError, match="empty"):
        cache.popitem()
    # A deleted key can be stored again and read back.
    cache["b"] = 20
    assert cache["b"] == 20 and len(cache) == 1


def test_the_mapping_methods_have_dicts_signatures():
    # pop shows what help(dict.pop) shows, but one inspect can read.
    assert str(inspect.signature(quorvane.Cache.pop)) == "(self, key: 'K', default: 'object' = <unrepresentable>, /) -> 'object'"
    assert str(inspect.signature(quorvane.Cache.get)) == "(self, key, default=None, /)"
    assert str(inspect.signature(quorvane.Cache.update)) == "(self, other: 'Any' = (), /, **kwargs: 'V') -> 'None'"
    assert quorvane.Cache.update.__doc__.startswith("Stores each (key, value)")


@pytest.mark.parametrize("view", ["keys", "values", "items"])
@pytest.mark.parametrize("change", [
    lambda cache: cache.__setitem__(100, "new"),
    lambda cache: cache.pop(2),
    lambda cache: cache.popitem(),
    lambda cache: cache.clear(),
    lambda cache: [cache.__setitem__(key, "y" * 5) for key in range(10, 20)],  # evictions of a full cache
    lambda cache: cache.__setitem__(3, "x" * 9),  # a sized entry stored anew at its new size
], ids=["store", "pop", "popitem", "clear", "evict", "resize"])
def test_a_change_of_the_cache_while_it_is_iterated_raises_as_a_dict_would(view, change):
    cache = quorvane.Cache(30, getsizeof=len)
    cache.update({1: "a", 2: "b", 3: "c"})
    iterator = iter(getattr(cache, view)())
    next(iterator)
    change(cache)
    for _ in range(2):  # and at every later step, as a dict's iterator does
        with pytest.raises(RuntimeError, match="^Cache mutated during iteration$"):
            next(iterator)
    # A stored key's new value of the same size, or a lookup, is no change.
    cache = quorvane.Cache(30, getsizeof=len)
    cache.update({1: "a", 2: "b", 3: "c"})
    seen = []
    for key in getattr(cache, view)():
        seen.append(key)
        cache[1], cache[2] = "A", cache.get(3)
    assert len(seen) == 3


def test_drops_into_cachetools_cached():
    calls = []
    cache = quorvane.Cache(64)

    @cachetools.cached(cache=cache)
    def square(number):
        calls.append(number)
        return number * number

    assert [square(n % 5) for n in range(20)] == [(n % 5) ** 2 for n in range(20)]
    assert calls == [0, 1, 2, 3, 4] and len(cache) == 5


@pytest.mark.parametrize(
    "cost, weight, error",
    [
        (-1.0, 1, ValueError), (math.nan, 1, ValueError), (math.inf, 1, ValueError), ("1", 1, TypeError),
        (None, 1, TypeError), (1.0, -1, ValueError), (1.0, 2**64, ValueError), (1.0, 1.5, TypeError),
        (1e300, 2**63, ValueError),
    ],
)
def test_bad_cost_or_weight_stores_nothing(cost, weight, error):
    cache = quorvane.Cache(64)
    cache["kept"] = 1
    with pytest.raises(error):
        cache.set("new", 2, cost=cost, weight=weight)
    assert list(cache.items()) == [("kept", 1)] and cache.stats().miss_cost == 1.0


def test_unhashable_key_raises_type_error_as_a_dict_does():
    cache = quorvane.Cache(64)
    for operation in (lambda: cache.__setitem__([1], 1), lambda: cache[[1]], lambda: [1] in cache,
                      lambda: cache.get({}), lambda: cache.pop({}, None)):
        with pytest.raises(TypeError, match="unhashable"):
            operation()
    assert len(cache) == 0 and cache.stats().misses == 0


def test_extreme_costs_and_weights_are_stored():
    cache = quorvane.Cache(64)
    # Hash 0 with the largest weight is what the native cache reports as
    # "nothing evicted"; it must still be kept apart from real evictions.
    cache.set(0, "zero", cost=0.0, weight=2**64 - 1)
    cache.set(1, "one", cost=1e300, weight=1)
    assert sorted(cache._entries()) == [(0, "zero", 0.0, 2**64 - 1, None, 1), (1, "one", 1e300, 1, None, 1)]
    for key in range(2, 200):
        cache[key] = key
    # Exact: what costs nothing to lose is gone, and what costs most is kept.
    assert sorted(cache) == [1, *range(18, 64), 72, 80, 85, 87, 89, 122, 140, 146, 151, 157, 160, 166, 170, 188,
                             194, 196, 199]
    assert cache[1] == "one" and cache.stats() == (1, 0, 136, 1e300, 0)


@pytest.mark.parametrize(
    "maxsize, settings, error, message",
    [
        (-1, {}, ValueError, "maxsize"), (1.5, {}, TypeError, "maxsize"), ("8", {}, TypeError, "maxsize"),
        (-1.5, {}, ValueError, "maxsize"), (-math.inf, {}, ValueError, "maxsize"),
        (Fraction(-1, 2), {}, ValueError, "maxsize"), (math.nan, {}, TypeError, "maxsize"),
        (True, {}, TypeError, "maxsize"), (2**64, {}, ValueError, "maxsize"), (64, {"blocks": [("fifo", 16)]}, ValueError, "at least 2 blocks"),
        (64, {"blocks": [("lru", 8), ("alru", 8)]}, ValueError, "type 'lru'"),
        (64, {"blocks": [("fifo", 3), ("alru", 3)]}, ValueError, "power of two"),
        (64, {"sample_rate": 3}, ValueError, "sample_rate"), (64, {"sample_size": 0}, ValueError, "sample_size"),
        (64, {"sketch_error": 1e-9}, ValueError, "sketch_error"),
        (64, {"sketch_probability": 1.0}, ValueError, "sketch_probability"),
        (64, {"decision_window_multiplier": 2**60}, ValueError, "decision_window"),
        (64, {"seed": -1}, ValueError, "seed"), (64, {"colour": "red"}, TypeError, "unknown cache settings"),
        (64, {"blocks": [("fifo", 8), {"type": "alru", "initial_quanta": 8, "admission": "frequency"}]},
         ValueError, "only cost_aware_gd"),
        (64, {"blocks": [("fifo", 8), {"type": "cost_aware_gd", "initial_quanta": 8, "admission": "often"}]},
         ValueError, "admission 'often'"),
        (64, {"blocks": [("fifo", 8), {"type": "alru", "initial_quanta": 8, "colour": 1}]}, TypeError, "no other keys"),
        (64, {"blocks": [("fifo", 8), {"type": "alru"}]}, TypeError, "initial_quanta"),
        (64, {"blocks": [("fifo", 8, "frequency"), ("alru", 8)]}, TypeError, "pair or a block definition"),
        (64, {"sketch_counter_limit": 0}, ValueError, "sketch_counter_limit"),
        (64, {"sketch_counter_limit": 2**32}, ValueError, "sketch_counter_limit"),
        (64, {"sketch_counter_limit": 16}, ValueError,
         "^sketch_counter_limit must be from 1 to 15 in quorvane.Cache, whose counters have 4 bits"),
        (64, {"decision_window_multiplier": 0}, ValueError, "^decision_window_multiplier must be from 1 to "),
        (64, {"sketch_doorkeeper": 1}, TypeError, "sketch_doorkeeper"),
        (64, {"decision_baseline": "best"}, ValueError, "decision_baseline"),
        (64, {"largest_move": 0}, ValueError, "largest_move"),
    ],
)
def test_bad_settings_raise_instead_of_ending_the_process(maxsize, settings, error, message):
    with pytest.raises(error, match=message):
        quorvane.Cache(maxsize, **settings)


@pytest.mark.parametrize("maxsize", [1, 2, 3, 17, 100, 1000, 1024, 2**16 + 1])
def test_maxsize_is_held_exactly(maxsize):
    cache = quorvane.Cache(maxsize, sample_size=4)
    for key in range(maxsize + 10):
        cache[key] = key
        assert len(cache) <= maxsize
    assert cache.maxsize == len(cache) == maxsize


def test_callbacks_that_cannot_be_called_are_refused_at_construction():
    with pytest.raises(TypeError, match="on_evict must be callable or None, not int"):
        quorvane.Cache(1, on_evict=5)
    with pytest.raises(TypeError, match="timer must be callable, not float"):
        quorvane.Cache(1, ttl=1, timer=1.0)


def test_maxsize_zero_keeps_nothing_and_none_keeps_everything():
    evicted = []
    nothing = quorvane.Cache(0, on_evict=lambda key, value: evicted.append(key))
    nothing["a"] = 1
    assert "a" not in nothing and len(nothing) == 0 and evicted == ["a"] and nothing.stats().evictions == 1
    for unbounded in (None, math.inf):  # math.inf is cachetools' unbounded
        everything = quorvane.Cache(unbounded)
        for key in range(5000):
            everything[key] = key
        assert len(everything) == 5000 and everything.maxsize is None and everything[4999] == 4999


def test_deleting_frees_room_at_once():
    evicted = []
    cache = quorvane.Cache(16, on_evict=lambda key, value: evicted.append(key))
    for key in range(16):
        cache[key] = key
    for key in range(0, 16, 2):
        del cache[key]
    for key in range(100, 108):
        cache[key] = key
    assert len(cache) == 16 and evicted == []
    assert all(key in cache for key in [*range(1, 16, 2), *range(100, 108)])


def test_configuration_file(tmp_path):
    cache = quorvane.Cache(256, config="examples/cache.json")
    assert cache.maxsize == 256 and cache.shape == "FIFO: 4, ALRU: 8, CostAwareLFU: 4"
    with pytest.raises(TypeError, match="not both"):
        quorvane.Cache(256, config="examples/cache.json", seed=1)
    document = json.loads(Path("examples/cache.json").read_text())
    del document["cache"]["sample_size"]
    bad = {"missing.json": None, "garbage.json": b"\xff\xfe{", "incomplete.json": json.dumps(document).encode(),
           "deep.json": b"[" * 100_000, "huge.json": b" " * (2 << 20)}
    for name, content in bad.items():
        if content is not None:
            (tmp_path / name).write_bytes(content)
    with pytest.raises(FileNotFoundError):
        quorvane.Cache(256, config=tmp_path / "missing.json")
    for name in ("garbage.json", "incomplete.json", "deep.json", "huge.json"):
        with pytest.raises(ValueError, match=name):
            quorvane.Cache(256, config=tmp_path / name)


def test_settings_round_trip_through_a_configuration_file(tmp_path):
    from quorvane.library.settings import build_document, document_settings

    settings = {"blocks": [{"type": "cost_aware_gd", "initial_quanta": 2, "least_quanta": 1},
                           ("alru", 4), {"type": "cost_aware_gd", "initial_quanta": 10, "admission": "frequency"}],
                "sketch_counter_limit": 15, "sketch_doorkeeper": True, "decision_baseline": "shadow",
                "largest_move": 4}
    document = build_document(1024, settings)
    assert build_document(1024, document_settings(document)) == document
    path = tmp_path / "cache.json"
    path.write_text(json.dumps(document))
    assert quorvane.Cache(1024, config=path).shape == "CostAwareGD: 2, ALRU: 4, CostAwareGD: 10"
    # A cache too small for the quanta still gives the first block its least quanta.
    assert build_document(8, settings)["blocks"][0]["initial_quanta"] == 1


def test_the_cost_aware_example_holds_the_default_settings():
    from quorvane.library.settings import build_document

    document = json.loads(Path("examples/cost-aware.json").read_text())
    capacity = document["cache"]["capacity"]
    assert document == build_document(capacity, {})
    assert quorvane.Cache(capacity, config="examples/cost-aware.json").shape == quorvane.Cache(capacity).shape


class Subclass(quorvane.Cache):
    pass


class WithAttributes(quorvane.Cache):
    def __init__(self, maxsize):
        super().__init__(maxsize)
        self.stats_seen = {"hits": 0}


@pytest.mark.parametrize("operation", [copy.copy, copy.deepcopy, lambda cache: pickle.loads(pickle.dumps(cache))])
def test_copies_are_independent_caches_with_the_same_entries_settings_and_shape(operation):
    cache = Subclass(100, blocks=[("alru", 4), ("cost_aware_lfu", 4)], **STILL)
    for key in range(20):
        cache.set(key, [key], cost=key / 2, weight=3)
    cache._reshape([2, 6])
    copied = operation(cache)
    assert type(copied) is Subclass and copied is not cache
    assert dict(copied.items()) == dict(cache.items()) and copied.shape == "ALRU: 2, CostAwareLFU: 6"
    assert sorted(copied._entries(), key=lambda e: e[0]) == sorted(cache._entries(), key=lambda e: e[0])
    copied[0].append("changed")
    copied["new"] = 1
    assert "new" not in cache and len(cache) == 20
    assert (cache[0] == [0, "changed"]) is (operation is copy.copy)
    assert repr(copied).startswith("Subclass(maxsize=100, currsize=21")


@pytest.mark.parametrize("operation", [copy.copy, copy.deepcopy, lambda cache: pickle.loads(pickle.dumps(cache))])
def test_copies_keep_a_subclass_instance_attributes(operation):
    cache = WithAttributes(4)
    cache["key"] = "value"
    copied = operation(cache)
    assert type(copied) is WithAttributes and copied["key"] == "value"
    assert copied.stats_seen == {"hits": 0}
    assert (copied.stats_seen is cache.stats_seen) is (operation is copy.copy)


def test_popitem_of_an_empty_cache_has_no_context():
    try:
        raise RuntimeError("being handled")
    except RuntimeError:
        with pytest.raises(KeyError, match="cache is empty") as raised:
            quorvane.Cache(2).popitem()
    assert raised.value.__cause__ is None and raised.value.__suppress_context__


def test_a_subclass_missing_answers_missing_keys():
    class Defaulting(quorvane.Cache):
        def __missing__(self, key):
            return f"no {key}"

    cache = Defaulting(8)
    cache["a"] = 1
    assert cache["a"] == 1 and cache["b"] == "no b" and cache.get("b") is None and "b" not in cache


def test_threads_share_one_cache():
    cache = quorvane.Cache(128)
    lookups = [0]
    counted = threading.Lock()

    def work(thread):
        done = 0
        for step in range(3000):
            key = (step * 31 + thread) % 400
            if cache.get(key) is None:
                cache.set(key, f"value {key}", cost=1.0 + key % 7)
            done += 1
        with counted:
            lookups[0] += done

    threads = [threading.Thread(target=work, args=(thread,)) for thread in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stats = cache.stats()
    assert stats.hits + stats.misses == lookups[0] == 12000
    assert len(cache) <= 128 and all(cache.get(key) == f"value {key}" for key in list(cache))


class Token:
    """A value stored once: its size, and its identity to follow where it went."""

    def __init__(self, size):
        self.size = size


@pytest.mark.parametrize("ttl", [None, 3.0])
@pytest.mark.parametrize("sizing", ["getsizeof", "size="])
def test_threads_keep_a_sized_cache_whole_and_every_eviction_reported_once(sizing, ttl):
    # Four threads store sizes from 0 to past maxsize (some too large, some
    # bad), look up, pop and delete; between rounds, with the threads
    # waiting, the cache must be whole, and once the clock passes deadlines
    # its currsize must leave out what expired.
    maxsize, rounds, operations = 64, 30, 150
    now = [0.0]
    reported, counted = [], threading.local()

    def on_evict(key, value):
        reported.append(value)
        counted.evictions = getattr(counted, "evictions", 0) + 1

    cache = quorvane.Cache(maxsize, getsizeof=lambda token: token.size, ttl=ttl, timer=lambda: now[0],
                           on_evict=on_evict, blocks=[("cost_aware_gd", 1), ("alru", 3)], sample_rate=1)
    popped, refused, most_evictions = [], [], [0]
    barrier = threading.Barrier(5)

    def work(thread):
        rng = random.Random(thread)
        for _ in range(rounds):
            for _ in range(operations):
                key, action = rng.randrange(48), rng.random()
                if action < 0.6:
                    token = Token(rng.choice([rng.randrange(9), rng.randrange(maxsize + 2)]))
                    counted.evictions = 0
                    try:
                        if sizing == "size=":
                            size = token.size if rng.random() < 0.95 else rng.choice([-1, "8"])
                            cache.set(key, token, ttl=rng.choice([None, 2.0, 5.0]) if ttl else None, size=size)
                        else:
                            cache[key] = token
                    except (TypeError, ValueError):
                        refused.append(token)  # too large, or a bad size: stored nothing
                    most_evictions[0] = max(most_evictions[0], counted.evictions)
                elif action < 0.8:
                    cache.get(key)
                elif action < 0.95:
                    found = cache.pop(key, None)
                    if found is not None:
                        popped.append(found)
                else:
                    cache.setdefault(key, Token(1))
            barrier.wait()  # the round's checks
            barrier.wait()  # and the clock moved on

    threads = [threading.Thread(target=work, args=(thread,)) for thread in range(4)]
    for thread in threads:
        thread.start()
    steps = random.Random(0)
    for _ in range(rounds):
        barrier.wait()
        entries = cache._entries()
        assert cache.currsize == sum(entry[5] for entry in entries) <= maxsize
        assert all(entry[5] == entry[1].size for entry in entries)
        stats = cache.stats()
        assert len(reported) == stats.evictions + stats.expirations
        assert len({id(token) for token in reported}) == len(reported)
        held = {id(entry[1]) for entry in entries}
        gone = {id(token) for token in reported}
        assert not held & gone and not gone & {id(token) for token in popped}
        assert not {id(token) for token in refused} & (held | gone)
        now[0] += steps.choice([1.0, 2.0, 4.0])
        # Whatever passed its deadline is out of currsize at once, before any lookup.
        assert cache.currsize == sum(entry[5] for entry in entries if entry[4] is None or entry[4] > now[0])
        barrier.wait()
    for thread in threads:
        thread.join()
    assert most_evictions[0] >= 2 and refused  # stores that evicted several, and values refused, were met


class Meddler(Collider):
    """A colliding key whose comparison stores into, or deletes from, the
    cache it is compared in."""

    __hash__ = Collider.__hash__
    cache = None

    def __eq__(self, other):
        if Meddler.cache is not None:
            Meddler.cache[f"meddled {len(Meddler.cache)}"] = 1
            Meddler.cache.pop("victim", None)
        return super().__eq__(other)


class Haunting:
    """A value whose release stores into the cache."""

    def __init__(self, cache):
        self.cache = cache

    def __del__(self):
        self.cache["haunted"] = "back"


def test_hostile_keys_values_and_callbacks_leave_the_cache_whole(monkeypatch):
    import sys

    unraised = []
    monkeypatch.setattr(sys, "unraisablehook", unraised.append)  # on_evict's failures land here

    def noisy(key, value):
        cache["from callback"] = key
        raise ValueError("on_evict failed")

    cache = quorvane.Cache(8, on_evict=noisy)
    Meddler.cache = cache
    try:
        cache["victim"] = 0
        cache[Meddler("a")] = "a"
        cache[Meddler("b")] = "b"  # its comparison with "a" changes the cache
        assert cache[Meddler("b")] == "b" and cache.get(Meddler("c")) is None
    finally:
        Meddler.cache = None
    # With room in the cache the store evicts nothing, so no callback's store
    # pushes the newest key out of the cache's one-entry window first.
    cache.clear()
    cache["ghost"] = Haunting(cache)
    del cache["ghost"]
    assert cache["haunted"] == "back"

    class Unhashable:
        def __hash__(self):
            raise RuntimeError("no hash")

    with pytest.raises(RuntimeError, match="no hash"):
        cache[Unhashable()] = 1
    for key in range(30):
        cache[key] = key  # every eviction's callback raises and stores
    assert unraised and all(isinstance(item.exc_value, ValueError) for item in unraised)
    assert len(cache) <= 8 and all(cache[key] == value for key, value in cache.items())


def test_hostile_operations_at_random_leave_the_cache_whole():
    # The same run under the sanitizers is scripts/stress.sh.
    import subprocess
    import sys

    script = Path(__file__).resolve().parent.parent / "stress" / "hostile_cache.py"
    run = subprocess.run([sys.executable, str(script), "--operations", "4000"], capture_output=True, text=True,
                         timeout=300, check=False)
    assert run.returncode == 0, run.stderr
    assert "the cache stayed whole" in run.stdout


def _engine_settings(**changes):
    settings = native_settings(64, {})
    settings.update(changes)
    return {name: value for name, value in settings.items() if value is not None}


@pytest.mark.parametrize(("settings", "message"), [
    (_engine_settings(sample_rate=None), "the engine takes 12 settings, not 11"),
    (_engine_settings(sample_size=16), "the engine takes 12 settings, not 13"),
    ({**_engine_settings(sample_rate=None), "sample_size": 16}, "the engine's settings have no sample_rate"),
    (_engine_settings(blocks=[(0, 1), (3, 63)]), "the engine's blocks must be a tuple"),
    (_engine_settings(seed="42"), "an integer is required"),
    ([("sample_rate", 16)], "the engine's settings must be a dict"),
])
def test_the_native_cache_takes_its_settings_by_name_and_refuses_others(settings, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        _native.Cache(64, None, settings)


@pytest.mark.parametrize("maxsize", [None, 2**40, 64])
def test_the_table_keeps_the_order_keys_came_in_and_a_new_key_takes_a_removed_ones_place(maxsize):
    cache = quorvane.Cache(maxsize, **STILL)
    for key in (5, 3, 9, 1):
        cache[key] = key
    assert list(cache) == [5, 3, 9, 1]
    del cache[3]
    cache[7] = 7
    assert list(cache.items()) == [(5, 5), (7, 7), (9, 9), (1, 1)]
    assert cache.popitem() == (5, 5) and cache.popitem() == (7, 7)
    cache[2] = 2
    assert list(cache) == [2, 9, 1]
