"""quorvane.Cache bounded by size: getsizeof, size=, currsize and the
policy's room for sized entries."""

import copy
import pickle
import sys

import pytest

import quorvane
from quorvane.library.settings import DEFAULT_BLOCKS

# A window of 25 units before a greedy dual main block of 75.
BLOCKS = [("alru", 1), ("cost_aware_gd", 3)]


def sized(maxsize=100, **options):
    return quorvane.Cache(maxsize, getsizeof=len, blocks=BLOCKS, **options)


def test_a_store_lets_go_of_as_many_entries_as_it_needs_room_for():
    # Int keys, here and below: a str's hash, and with it what the sketch
    # counts for the key, changes from run to run.
    big, cold = 100, 101
    evicted = []
    cache = sized(on_evict=lambda key, value: evicted.append(key))
    for key in range(1, 9):
        cache.set(key, str(key) * 10)
    assert cache.currsize == 80 and len(cache) == 8
    # Worth 100^(45/64) per unit of room against 1 of each small one.
    cache.set(big, "B" * 60, cost=100.0)  # 40 units more than the room left
    assert evicted == [1, 2, 3, 4]
    assert sorted(cache) == [5, 6, 7, 8, big] and cache.currsize == 100
    # A large value worth little does not push out the small ones.
    cache.set(cold, "C" * 60, cost=0.01)
    assert evicted[-1] == cold and cold not in cache
    assert sorted(cache) == [5, 6, 7, 8, big] and cache.currsize == 100
    assert cache.stats() == quorvane.SizedCacheStats(hits=0, misses=0, evictions=5, miss_cost=108.01, expirations=0,
                                                     evicted_size=100)


def test_a_large_entry_requested_more_outranks_small_ones_whatever_its_size():
    # Misses are weighed by size, so per unit of room the large entry
    # requested three times is worth more than each small one requested once
    # (GreedyDual-Size, which divides by size, would let it go first).
    big = 100
    evicted = []
    cache = sized(on_evict=lambda key, value: evicted.append(key))
    cache[big] = "B" * 50  # larger than the window: straight to the main block
    cache[big], cache[big]
    for key in range(1, 7):
        cache[key] = "x" * 10  # through the window into the main block; the sixth needs room
    assert evicted == [1]
    assert sorted(cache) == [2, 3, 4, 5, 6, big] and cache.currsize == 100


# The default blocks, and the same blocks admitting every newcomer.
ADMITTING_ALL = [{**block, "admission": "always"} for block in DEFAULT_BLOCKS]
ADMISSIONS = {"default": {}, "always": {"blocks": ADMITTING_ALL}}


@pytest.mark.parametrize("admission", ADMISSIONS)
@pytest.mark.parametrize("maxsize", [100, 1000, 10**6])
def test_maxsize_is_the_one_bound_of_the_sizes_held(maxsize, admission):
    evicted = []
    unit = maxsize // 100

    def cache():
        return quorvane.Cache(maxsize, getsizeof=len, on_evict=lambda key, value: evicted.append(key),
                              **ADMISSIONS[admission])

    for size in (99 * unit, maxsize):  # values that fit an empty cache
        alone = cache()
        alone[1] = "x" * size
        assert list(alone) == [1] and alone.currsize == size
    shares = cache()
    for key, part in enumerate((30, 20, 40, 10)):
        shares[key] = "x" * (part * unit)
    assert sorted(shares) == [0, 1, 2, 3] and shares.currsize == maxsize
    grown = cache()
    grown[1] = ""
    grown[2] = "x" * (20 * unit)
    grown[1] = "x" * (80 * unit)  # replaces a value of size 0 beside one of 20
    assert sorted(grown) == [1, 2] and grown.currsize == maxsize
    del grown[2]  # its room is usable at once
    grown[3] = "x" * (20 * unit)
    assert sorted(grown) == [1, 3] and evicted == []


@pytest.mark.parametrize("maxsize", [100, 1000, 10**6])
def test_room_the_cache_lacks_is_made_by_the_policys_victims(maxsize):
    # Admitting every newcomer, a store evicts as many entries as it needs
    # room for, the lowest first (the entries of least worth per unit of
    # room), and keeps the rest. By default, a newcomer worth more than
    # what it would push out gets in the same way; one worth less is
    # declined, and nothing leaves for it.
    unit = maxsize // 100
    for admission, cost, kept in [("always", 1.0, True), ("default", 100.0, True), ("default", 0.01, False)]:
        evicted = []
        cache = quorvane.Cache(maxsize, getsizeof=len, on_evict=lambda key, value: evicted.append(key),
                               **ADMISSIONS[admission])
        for key in range(10):
            cache.set(key, "x" * (10 * unit), cost=1.0 + key)
        cache.set(100, "y" * (35 * unit), cost=cost)
        if kept:
            assert evicted == [0, 1, 2, 3] and sorted(cache) == [4, 5, 6, 7, 8, 9, 100]
            assert cache.currsize == 95 * unit
        else:
            assert evicted == [100] and sorted(cache) == list(range(10)) and cache.currsize == maxsize


def test_sizes_of_zero_take_no_room_and_unbounded_caches_add_sizes_up():
    cache = quorvane.Cache(None, getsizeof=len)
    cache["a"] = "x" * 7
    cache["b"] = ""
    cache["c"] = "y" * 5
    assert cache.currsize == 12
    del cache["a"]
    cache["c"] = "z"  # stored anew at its new size
    assert cache.currsize == 1 and len(cache) == 2
    cache.clear()
    assert cache.currsize == 0


def test_a_value_larger_than_maxsize_is_refused_and_changes_nothing():
    cache = sized()
    cache["a"] = "a" * 10
    with pytest.raises(quorvane.ValueTooLarge, match="^value too large$"):  # a ValueError
        cache["big"] = "x" * 101
    with pytest.raises(ValueError, match="^value too large$"):
        cache.set("a", "small", size=101)
    assert dict(cache.items()) == {"a": "a" * 10} and cache.currsize == 10
    assert cache.stats() == (0, 0, 0, 1.0, 0, 0)


class Unsizable(Exception):
    pass


def fails(value):
    raise Unsizable(value)


@pytest.mark.parametrize(("getsizeof", "size", "error", "message"), [
    (lambda value: -1, None, ValueError, "a size must be from 0 to 2\\*\\*64 - 1, not -1"),
    (lambda value: 2**64, None, ValueError, "a size must be from 0 to 2\\*\\*64 - 1, not 18446744073709551616"),
    (lambda value: 1.5, None, TypeError, "a size must be an int, not float"),
    (fails, None, Unsizable, "v"),
    (len, "3", TypeError, "a size must be an int, not str"),
    (len, -2, ValueError, "not -2"),
])
def test_a_bad_size_raises_and_stores_nothing(getsizeof, size, error, message):
    cache = quorvane.Cache(100, getsizeof=getsizeof)
    cache.set("kept", "k", size=4)
    with pytest.raises(error, match=message):
        if size is None:
            cache["new"] = "v"
        else:
            cache.set("new", "v", size=size)
    assert list(cache) == ["kept"] and cache.currsize == 4


def test_setdefault_returns_a_stored_value_without_sizing_the_default():
    def size(value):
        if value == "raises":
            raise Unsizable(value)
        return -1 if value == "negative" else len(value)

    cache = quorvane.Cache(100, getsizeof=size)
    cache["a"] = "x" * 10
    for default in ("raises", "negative", "y" * 101):
        assert cache.setdefault("a", default) == "x" * 10
    assert cache.stats()[:2] == (3, 0)
    with pytest.raises(ValueError, match="not -1"):
        cache.setdefault("b", "negative")  # a default to store is sized as any value
    assert list(cache) == ["a"] and cache.setdefault("b", "z") == "z" and cache.stats()[:2] == (3, 1)


def test_repr_of_a_sized_cache_shows_the_sizes_held():
    cache = sized()
    cache["a"] = "x" * 30
    cache["b"] = "y" * 5
    assert repr(cache) == "Cache(maxsize=100, currsize=35, shape='ALRU: 1, CostAwareGD: 3')"


def test_size_overrides_getsizeof_and_needs_a_sized_cache():
    cache = sized()
    cache.set("a", "tiny", size=30)
    assert cache.currsize == 30
    with pytest.raises(TypeError, match="^a cache made without getsizeof counts entries: it takes no size$"):
        quorvane.Cache(10).set("a", 1, size=1)
    with pytest.raises(TypeError, match="getsizeof must be callable, 'auto' or None, not int"):
        quorvane.Cache(10, getsizeof=3)


def test_an_entry_of_a_new_size_keeps_its_key_object():
    cache = sized()
    first = "".join(["ke", "y"])
    cache[first] = "x" * 10
    cache["key"] = "y" * 40
    assert cache.currsize == 40 and next(iter(cache)) is first and cache["key"] == "y" * 40


def test_expired_entries_give_their_room_before_a_live_one_goes():
    now = [1000.0]
    evicted = []
    cache = sized(60, timer=lambda: now[0], on_evict=lambda key, value: evicted.append(key))
    cache.set("a", "a" * 20, ttl=1)
    cache["b"] = "b" * 20
    now[0] += 2
    cache.set("c", "c" * 25, cost=50.0)  # into the main block's 45 units, where a was
    assert evicted == ["a"] and sorted(cache) == ["b", "c"] and cache.currsize == 45
    assert cache.stats().expirations == 1 and cache.stats().evictions == 0


def test_copies_and_pickles_keep_sizes():
    cache = sized()
    cache["a"] = "a" * 10
    cache.set("b", "b", size=20)
    for clone in (copy.copy(cache), copy.deepcopy(cache), pickle.loads(pickle.dumps(cache))):
        assert dict(clone.items()) == {"a": "a" * 10, "b": "b"} and clone.currsize == 30
        clone["c"] = "c" * 5
        assert clone.currsize == 35
    assert cache.currsize == 30


def getsizeof_over_all_it_reaches(root):
    """What sizeof estimates, by Python: sys.getsizeof over every object
    reached through containers, each once."""
    seen, stack, total = set(), [root], 0
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        total += sys.getsizeof(item)
        if isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, (list, tuple, set, frozenset)):
            stack.extend(item)
    return total


shared = "shared text"
cyclic = [1, 2]
cyclic.append(cyclic)


@pytest.mark.parametrize("structure", [
    {str(i): "value %d" % i for i in range(1000)},
    [b"x" * 100, bytearray(50), "é" * 10, "\U0001f600" * 3, 10**30, -(10**60), 0, 1.5, None, True],
    ((1, 2), [3, [4, [5]]], {6, 7}, frozenset({"a"}), {"k": (8, 9)}),
    [shared, shared, (shared,)],
    cyclic,
], ids=["dict of strings", "scalars", "nested", "shared", "cyclic"])
def test_sizeof_adds_up_getsizeof_over_what_an_object_reaches(structure):
    assert quorvane.sizeof(structure) == getsizeof_over_all_it_reaches(structure)


class Point:
    def __init__(self):
        self.x = "x" * 100
        self.y = [1, 2, 3]


class Tensor:
    nbytes = 4096


def test_sizeof_counts_attributes_and_exposed_data():
    point = Point()
    assert quorvane.sizeof(point) == (sys.getsizeof(point) + getsizeof_over_all_it_reaches(vars(point)))
    view = memoryview(b"y" * 1000)
    assert quorvane.sizeof(view) == sys.getsizeof(view) + 1000
    tensor = Tensor()
    assert quorvane.sizeof(tensor) == sys.getsizeof(tensor) + sys.getsizeof(vars(tensor)) + 4096


def test_sizeof_stops_at_its_depth_and_object_limits():
    deep = []
    for _ in range(200):
        deep = [deep]
    # The outer list and 64 levels below it: 65 lists of one item.
    assert quorvane.sizeof(deep) == 65 * sys.getsizeof([None])
    many = list(range(1000, 201000))
    assert quorvane.sizeof(many) == sys.getsizeof(many) + 99999 * sys.getsizeof(1000)


def test_auto_sizes_key_and_value_together():
    cache = quorvane.Cache(10**6, getsizeof="auto")
    value = {"rows": [1.5] * 10, "name": "report"}
    cache["report"] = value
    assert cache.currsize == quorvane.sizeof(("report", value)) - sys.getsizeof(("report", value))
    assert cache.getsizeof(value) == quorvane.sizeof(value)
    assert pickle.loads(pickle.dumps(cache)).currsize == cache.currsize


def test_cached_bounds_results_by_size_and_returns_one_too_large():
    calls = []

    @quorvane.cached(maxsize=100, getsizeof=len)
    def text(n):
        calls.append(n)
        return "x" * n

    assert [len(text(n)) for n in (10, 10, 150, 150, 60)] == [10, 10, 150, 150, 60]
    assert calls == [10, 150, 150, 60]  # the one too large is computed at every call
    info = text.cache_info()
    assert (info.hits, info.misses, info.currsize) == (1, 4, 70)
