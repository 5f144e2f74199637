"""The binding answers plain calls without pybind11's dispatch. Each call
here goes both ways, through the operator (which may take the fast path)
and through pybind11's own member, and must give the same result or the
same exception with the same message."""

import operator

import pytest
from conftest import SENTINEL

from _quorvane_impl import QuorvaneImpl


class Int(int):
    pass


class Index:
    def __index__(self):
        return 5


KEYS = [5, 6, 0, 2**64 - 1, True, Int(5), Index(), -1, 2**64, 1.5, "5", None]
VALUES = [(2.0, 3), (2, 3), [2.0, 3], (2.0, True), (2.0, Int(3)), (2.0,), (2.0, 3, 4), (2.0, -1), (2.0, 2**64),
          ("2", 3), (float("nan"), 1)]


def outcome(call, *args):
    try:
        return ("value", call(*args))
    except Exception as error:  # noqa: BLE001 - the point is to compare whatever is raised
        return (type(error), str(error))


@pytest.fixture
def cache(make_cache):
    cache = make_cache()
    cache[5] = (1.5, 2)
    return cache


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_reads_match_the_generic_members(cache, key):
    assert outcome(operator.getitem, cache, key) == outcome(QuorvaneImpl.__getitem__, cache, key)
    assert outcome(operator.contains, cache, key) == outcome(QuorvaneImpl.__contains__, cache, key)
    assert outcome(operator.delitem, cache, key) == outcome(QuorvaneImpl.__delitem__, cache, key)
    assert len(cache) == QuorvaneImpl.__len__(cache) == 1


@pytest.mark.parametrize("value", VALUES, ids=repr)
@pytest.mark.parametrize("key", [7, Int(7), -1], ids=repr)
def test_stores_match_the_generic_member(make_cache, key, value):
    fast, generic = make_cache(), make_cache()
    assert outcome(operator.setitem, fast, key, value) == outcome(QuorvaneImpl.__setitem__, generic, key, value)
    assert list(fast.values()) == list(generic.values()) or all(v != v for v, _ in fast.values())


def test_get_and_popitem_keep_their_meaning_and_messages(cache):
    assert cache.get(5) == cache.get(5, (0.5, 1)) == cache.get(key=5) == (1.5, 2)
    assert cache.get(6) == (0.0, 0) and cache.get(6, (1, 2)) == (1.0, 2) and cache.get(Int(6), [1.0, 2]) == (1.0, 2)
    for arguments in [(), (1, 2, 3), (-1,), (6, (1.0,)), (6, (1.0, -1))]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            cache.get(*arguments)
    assert cache.popitem() == SENTINEL
    with pytest.raises(TypeError):
        cache.popitem(1)
    uninitialized = QuorvaneImpl.__new__(QuorvaneImpl)
    for call in (lambda: uninitialized[5], lambda: len(uninitialized), lambda: uninitialized.get(5),
                 lambda: uninitialized.popitem(), lambda: 5 in uninitialized):
        with pytest.raises(TypeError, match="must be called before the cache is used"):
            call()
    assert "tuple[float, int]" in QuorvaneImpl.get.__doc__ and QuorvaneImpl.popitem.__doc__.startswith("popitem(")
