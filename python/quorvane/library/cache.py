"""`Cache`: a bounded mapping from any hashable key to any value, evicted by
the native adaptive, cost-aware policy.

The table and the policy are native (`quorvane._native.Cache`): one table
holds every key and value, found by the key's hash and compared as a dict
compares keys, and the policy pipeline knows each entry by a 64-bit id. This
class adds the settings, the mapping mixins, the views and copying.
"""

from __future__ import annotations

import copy
import math
import operator
import os
import time
from collections.abc import Callable, Hashable, ItemsView, Iterator, KeysView, MutableMapping, ValuesView
from typing import TYPE_CHECKING, Any, Final, Literal, NamedTuple, SupportsIndex, TypeVar, cast, overload

from quorvane import _native
from quorvane.library.settings import MAX_U64, CacheSettings, checked_maxsize, native_settings, read_config_file

if TYPE_CHECKING:
    from typing import Self, Unpack  # Python 3.11

K = TypeVar("K", bound=Hashable)
V = TypeVar("V")
T = TypeVar("T")

_MISSING: Final[Any] = object()


class _NoDefault:
    """The default of `pop`'s `default`, which stands for none given; shown
    as CPython shows dict.pop's."""

    def __repr__(self) -> str:
        return "<unrepresentable>"


_NO_DEFAULT: Final[Any] = _NoDefault()


class CacheStats(NamedTuple):
    """Counts since the cache was made. A hit or a miss is a lookup
    (`cache[key]`, `get`, `setdefault`) that found a value or did not; an
    eviction is a value the policy let go (admission refusals included);
    `miss_cost` adds up cost × weight of every value stored under a key that
    held none, what the misses cost to fill; an expiration is a value
    removed because its ttl had passed. A cache made with getsizeof counts
    the sizes of its evictions too (`SizedCacheStats`)."""

    hits: int
    misses: int
    evictions: int
    miss_cost: float
    expirations: int = 0


class SizedCacheStats(NamedTuple):
    """`CacheStats` of a cache made with getsizeof, with `evicted_size`: the
    sizes of the evictions added up, in getsizeof's units."""

    hits: int
    misses: int
    evictions: int
    miss_cost: float
    expirations: int
    evicted_size: int


def _checked_ttl(ttl: object) -> float | None:
    """A ttl in seconds as the native cache takes it, or TypeError/ValueError."""
    if ttl is None:
        return None
    if isinstance(ttl, bool) or not isinstance(ttl, (int, float)):
        raise TypeError(f"ttl must be a number of seconds or None, not {type(ttl).__name__}")
    if not 0 < ttl < math.inf:
        raise ValueError(f"ttl must be a finite number of seconds above 0, not {ttl}")
    return float(ttl)


def _checked_cost(cost: object, weight: object) -> tuple[float, int]:
    """(cost, weight) as the native cache takes them, or TypeError/ValueError."""
    if type(cost) is not float:
        if isinstance(cost, bool) or not isinstance(cost, (int, float)):
            raise TypeError(f"cost must be a number, not {type(cost).__name__}")
        cost = float(cost)
    if not 0.0 <= cost < math.inf:
        raise ValueError(f"cost must be a finite number not below 0, not {cost}")
    if type(weight) is not int:
        try:
            weight = operator.index(cast(SupportsIndex, weight))
        except TypeError:
            raise TypeError(f"weight must be an int, not {type(weight).__name__}") from None
    if not 0 <= weight <= MAX_U64:
        raise ValueError(f"weight must be from 0 to 2**64 - 1, not {weight}")
    if not math.isfinite(cost * weight):
        raise ValueError(f"cost × weight must be finite, not {cost} × {weight}")
    return cost, weight


def _size_one(value: object) -> int:
    """The size of every value of a cache made without getsizeof."""
    return 1


class Cache(_native.Cache, MutableMapping[K, V]):
    """A bounded mapping that keeps what is expensive to lose.

    ``Cache(maxsize, *, getsizeof=None, config=None, on_evict=None,
    ttl=None, timer=time.monotonic, **settings)``

    - `maxsize`: the most entries it holds (with getsizeof, the most their
      sizes add up to), an int from 0 (keep nothing) to
      2**64 - 1, or None or math.inf (unbounded: nothing is evicted).
    - `getsizeof(value)`: the size of a value, a non-negative int in any unit
      (bytes, say), or "auto": `quorvane.sizeof` of the key and value
      together, in bytes. With it, maxsize bounds the sizes of the entries
      held, added up (`currsize`), and the policy weighs each entry by its
      size: a store may evict several entries to make room, and a large
      value worth little does not push out many small ones worth more. A
      value larger than maxsize raises ValueError("value too large") and is
      not stored.
    - `settings`: the policy's keyword settings (`quorvane.CacheSettings`,
      every one optional), or `config`, the path of a configuration file of
      the native module, whose capacity is replaced by maxsize.
    - `on_evict(key, value)`: called for every value the policy lets go or
      that expires, after the operation; its exceptions go to
      `sys.unraisablehook`. Deletions and `clear()` do not call it.
    - `ttl`: seconds after which an entry expires (default: never), read from
      `timer`, any callable that returns seconds.

    Raises TypeError or ValueError, naming the argument, on anything it
    cannot use. It is a `collections.abc.MutableMapping`: `[]`, `get`, `in`,
    `len`, `del`, `pop`, `popitem`, `setdefault`, `update`, `clear` and the
    views work as a dict's, with two differences: a value can leave at any
    store, the new one included (the policy may decline to admit it), and
    `popitem` removes some entry, not the newest. Every operation is atomic,
    so threads may share a cache.

    >>> import quorvane
    >>> cache = quorvane.Cache(4096)
    >>> cache["config"] = {"retries": 3}
    >>> cache.set(("user", 7), {"name": "Ada"}, cost=0.75, weight=12)
    >>> cache.get(("user", 7))
    {'name': 'Ada'}
    >>> len(cache), cache.maxsize, cache.shape
    (2, 4096, 'CostAwareGD: 1, CostAwareGD: 63')
    """

    __slots__ = ("_getsizeof", "_on_evict", "_settings", "_timer", "_ttl")

    def __init__(
        self,
        maxsize: int | None,
        *,
        getsizeof: Callable[[V], int] | Literal["auto"] | None = None,
        config: str | os.PathLike[str] | None = None,
        on_evict: Callable[[K, V], object] | None = None,
        ttl: float | None = None,
        timer: Callable[[], float] = time.monotonic,
        **settings: Unpack[CacheSettings],
    ) -> None:
        if config is not None:
            if settings:
                raise TypeError("give either a configuration file or keyword settings, not both")
            settings = read_config_file(config)
        capacity = checked_maxsize(maxsize)
        # Settings are checked whatever the capacity; without a policy to
        # build (maxsize 0 or None) they shape nothing.
        engine_settings = native_settings(capacity or 1, settings)
        checked_ttl = _checked_ttl(ttl)
        if on_evict is not None and not callable(on_evict):
            raise TypeError(f"on_evict must be callable or None, not {type(on_evict).__name__}")
        if not callable(timer):
            raise TypeError(f"timer must be callable, not {type(timer).__name__}")
        if getsizeof is None and type(self).getsizeof is not Cache.getsizeof:
            getsizeof = self.getsizeof  # a subclass's own, as in cachetools
        if getsizeof is not None and not callable(getsizeof) and getsizeof != "auto":
            raise TypeError(f"getsizeof must be callable, 'auto' or None, not {type(getsizeof).__name__}")
        # The native cache reads the monotonic clock itself, without a call.
        super().__init__(capacity, on_evict, engine_settings, checked_ttl or 0.0,
                         None if timer is time.monotonic else timer, getsizeof)
        self._getsizeof = getsizeof
        self._settings = settings
        self._on_evict = on_evict
        self._ttl = checked_ttl
        self._timer = timer

    @property
    def getsizeof(self) -> Callable[[V], int]:
        """The function that sizes a value: the cache's getsizeof
        (`quorvane.sizeof` for "auto", which sizes key and value together),
        or one that gives every value size 1."""
        if self._getsizeof == "auto":
            return _native.sizeof
        return self._getsizeof or _size_one

    if TYPE_CHECKING:
        # The native methods serve at run time; these give them their types.
        @overload
        def get(self, key: K, default: None = None) -> V | None: ...
        @overload
        def get(self, key: K, default: V | T) -> V | T: ...
        def get(self, key: K, default: object = None) -> object: ...

        def setdefault(self, key: K, default: V = ...) -> V:
            """`cache[key]` when stored, else stores `default` (cost 1, weight
            1) and returns it; `key in cache` may be False afterwards if the
            policy declined it."""

    def set(self, key: K, value: V, *, cost: float = 1.0, weight: int = 1, ttl: float | None = None,
            size: int | None = None) -> None:
        """Stores `value` under `key`, as `cache[key] = value` does with the
        defaults. Losing it is taken to cost cost × weight (cost: for example
        seconds to recompute it; weight: a multiplier, for example a number
        of users waiting on it); it expires `ttl` seconds from now (default:
        the cache's ttl). The store may evict entries, or the new one. In a
        cache made with getsizeof, `size` gives the entry's size instead of
        getsizeof(value).

        Raises TypeError or ValueError, storing nothing, on a cost that is not
        a finite number from 0, a weight that is not an int from 0 to
        2**64 - 1, a ttl that is not a finite number above 0, a size that is
        not an int from 0 (or any size, in a cache made without getsizeof),
        or a size above maxsize ("value too large").

        >>> cache = quorvane.Cache(16)
        >>> cache.set("report", "<html>...", cost=2.5)
        >>> cache.set("token", "abc", ttl=30)
        """
        cost, weight = _checked_cost(cost, weight)
        checked_ttl = _checked_ttl(ttl)
        self._set(key, value, cost, weight, checked_ttl or 0.0, size)

    @overload  # type: ignore[override]
    def pop(self, key: K, /) -> V: ...
    @overload
    def pop(self, key: K, default: V | T, /) -> V | T: ...
    def pop(self, key: K, default: object = _NO_DEFAULT, /) -> object:
        """Removes key and returns its value. When key is absent, returns
        default, or raises KeyError when none is given. The room is freed at
        once; on_evict is not called.

        >>> cache = quorvane.Cache(16)
        >>> cache["a"] = 1
        >>> cache.pop("a"), cache.pop("a", None)
        (1, None)
        """
        if default is _NO_DEFAULT:
            return _native.Cache.pop(self, key)
        return _native.Cache.pop(self, key, default)

    def update(self, other: Any = (), /, **kwargs: V) -> None:
        """Stores each (key, value) of `other`, a mapping or an iterable of
        pairs, then of the keywords, as `dict.update` does: each one a store
        with the defaults, as `cache[key] = value`.

        >>> cache = quorvane.Cache(16)
        >>> cache.update({"a": 1}, b=2)
        >>> sorted(cache.items())
        [('a', 1), ('b', 2)]
        """
        MutableMapping.update(self, other, **kwargs)

    def keys(self) -> KeysView[K]:
        """A view of the keys, in the table's order. Iterating is not a
        request to the policy and counts no hit."""
        return _Keys(self)

    def values(self) -> ValuesView[V]:
        """A view of the values, in the table's order (not requests)."""
        return _Values(self)

    def items(self) -> ItemsView[K, V]:
        """A view of the (key, value) pairs, in the table's order (not
        requests)."""
        return _Items(self)

    def stats(self) -> CacheStats | SizedCacheStats:
        """The counts since the cache was made or `reset_stats()`: hits and
        misses of lookups, evictions, the miss cost and expirations
        (`quorvane.CacheStats`), and with getsizeof the evictions' sizes
        (`quorvane.SizedCacheStats`).

        >>> cache = quorvane.Cache(16)
        >>> cache.set("a", 1, cost=2.0)
        >>> cache.get("a"), cache.get("b")
        (1, None)
        >>> cache.stats()
        CacheStats(hits=1, misses=1, evictions=0, miss_cost=2.0, expirations=0)
        """
        counts = self._stats()
        return SizedCacheStats(*counts) if self._getsizeof is not None else CacheStats(*counts[:5])

    def __repr__(self) -> str:
        return f"{type(self).__name__}(maxsize={self.maxsize}, currsize={self.currsize}, shape={self.shape!r})"

    # Copies: the same entries (keys, values, costs and weights), settings
    # and shape in an independent cache; the policy's history starts anew. A
    # subclass's instance attributes come along, shared by a copy and
    # deep-copied by a deep copy, as copy and pickle treat any object's.

    def __reduce__(self) -> tuple[Any, ...]:
        options = {"on_evict": self._on_evict, "ttl": self._ttl, "timer": self._timer, "getsizeof": self._getsizeof}
        return (_restore, (type(self), self.maxsize, self._settings, options, self._entries(), self._quanta()),
                getattr(self, "__dict__", None) or None)

    def __copy__(self) -> Self:
        restore, arguments, attributes = self.__reduce__()
        clone = restore(*arguments)
        if attributes:
            clone.__dict__.update(attributes)
        return cast("Self", clone)

    def __deepcopy__(self, memo: dict[int, Any]) -> Self:
        # The keys, values and attributes are copied; the callbacks and the
        # timer, which the copy shares with the world, are not.
        _, (cls, maxsize, settings, options, entries, quanta), attributes = self.__reduce__()
        clone = _restore(cls, maxsize, copy.deepcopy(settings, memo), options, copy.deepcopy(entries, memo), quanta)
        if attributes:
            clone.__dict__.update(copy.deepcopy(attributes, memo))
        return cast("Self", clone)


C = TypeVar("C", bound=Cache[Any, Any])


def _restore(cls: type[C], maxsize: int | None, settings: CacheSettings, options: dict[str, Any],
             entries: list[tuple[Any, ...]], quanta: list[int]) -> C:
    cache = cls.__new__(cls)
    Cache.__init__(cache, maxsize, **options, **settings)
    cache._reshape(quanta)
    now = options["timer"]()
    sized = options.get("getsizeof") is not None
    # (key, value, cost, weight, deadline[, size]): pickles made before sizes have no size.
    for key, value, cost, weight, deadline, *size in entries:
        given = size[0] if sized and size else None
        if deadline is None:
            cache._set(key, value, cost, weight, 0.0, given)
        elif deadline > now:  # what is left of its lifetime (by the timer of this process)
            cache._set(key, value, cost, weight, deadline - now, given)
    cache.reset_stats()
    return cache


# The views iterate natively: each step raises once the cache has changed,
# as a dict's view does (a generator would end at the second).
class _Keys(KeysView[K]):
    _mapping: Cache[K, Any]

    def __iter__(self) -> Iterator[K]:
        return iter(self._mapping)


class _Values(ValuesView[V]):
    _mapping: Cache[Any, V]

    def __iter__(self) -> Iterator[V]:
        return self._mapping._values()

    def __contains__(self, value: object) -> bool:
        return any(item is value or item == value for item in self._mapping._values())


class _Items(ItemsView[K, V]):
    _mapping: Cache[K, V]

    def __iter__(self) -> Iterator[tuple[K, V]]:
        return self._mapping._items()

    def __contains__(self, item: object) -> bool:
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        value = self._mapping._peek(item[0], _MISSING)
        return value is not _MISSING and (value is item[1] or value == item[1])
