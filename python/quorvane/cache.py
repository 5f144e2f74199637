"""`Cache`: a bounded mapping from any hashable key to any value, evicted by
the native adaptive, cost-aware policy.

The native cache keeps only a (cost, weight) pair under a 64-bit key. This
class files each entry under its key's hash and keeps the key and the value
beside it in a dict, the slots:

- Every slot's hash is resident in the native cache. A store drains what the
  native cache evicted and drops those slots at once, so the slots never
  outgrow maxsize and `len` and `in` never report a value that is gone.
- A slot holds the one key stored under its hash. A lookup compares the
  key with the slot's key as a dict does (identity, then ==), so a key whose
  hash collides with a stored one misses and never sees its value; storing
  it replaces the older entry, which leaves as an eviction.
- The native cache cannot delete. `del` and `pop` drop the slot only; the
  hash stays in the native cache, unseen, until the policy evicts it or the
  key is stored again, so deleted keys take room until then.

One reentrant lock serializes every operation on a cache; callbacks to
`on_evict` run after it is released, so they may use the cache.
"""

from __future__ import annotations

import math
import operator
import os
import threading
from collections.abc import Callable, Hashable, ItemsView, Iterator, KeysView, MutableMapping, ValuesView
from typing import Any, Final, NamedTuple, NoReturn, SupportsIndex, TypeGuard, TypeVar, Unpack, cast, overload

from quorvane.configs import build_cache
from quorvane.settings import MAX_U64, CacheSettings, build_document, effective_capacity, read_config_file

K = TypeVar("K", bound=Hashable)
V = TypeVar("V")
T = TypeVar("T")

# What the native popitem returns when nothing was evicted. Weights go to the
# native cache capped at 2^64 - 2, so a real eviction never looks like it
# (both weights are the same double, so the policy sees no difference).
_NOTHING_EVICTED: Final = (0, (0.0, MAX_U64))
_LARGEST_NATIVE_WEIGHT: Final = MAX_U64 - 1
_MISSING: Final[Any] = object()


def _code(key: object) -> int:
    """The native key a key is filed under: its hash as 64 unsigned bits."""
    return hash(key) & MAX_U64


def _holds(slot: tuple[Any, Any] | None, key: object) -> TypeGuard[tuple[Any, Any]]:
    """Whether a slot holds `key`, compared as a dict compares keys."""
    return slot is not None and (slot[0] is key or slot[0] == key)


class CacheStats(NamedTuple):
    """Counts since the cache was made. A hit or a miss is a lookup
    (`cache[key]`, `get`, `setdefault`) that found a value or did not; an
    eviction is a value the policy let go (admission refusals and hash
    collisions included); `miss_cost` adds up cost × weight of every value
    stored under a key that held none, what the misses cost to fill."""

    hits: int
    misses: int
    evictions: int
    miss_cost: float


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


class Cache(MutableMapping[K, V]):
    """A bounded mapping that keeps what is expensive to lose.

    `maxsize` is rounded down to a power of two (`cache.maxsize` tells the
    capacity in effect). The policy comes from the keyword settings (see
    `quorvane.settings.CacheSettings`) or from a configuration file given as
    `config`, whose capacity is replaced by maxsize. `on_evict(key, value)`
    is called for every value the policy lets go.

    Differences from a dict: a value can leave at any store, the new one
    included (the policy may decline to admit it); a deleted key keeps its room until the policy
    evicts it. A cache cannot be copied or pickled.
    """

    def __init__(
        self,
        maxsize: int,
        *,
        config: str | os.PathLike[str] | None = None,
        on_evict: Callable[[K, V], object] | None = None,
        **settings: Unpack[CacheSettings],
    ) -> None:
        if config is not None:
            if settings:
                raise TypeError("give either a configuration file or keyword settings, not both")
            settings = read_config_file(config)
        capacity = effective_capacity(maxsize)
        self._native = build_cache(build_document(capacity, settings))
        self._slots: dict[int, tuple[K, V]] = {}  # hash -> (key, value); see the module's notes
        self._lock = threading.RLock()
        self._on_evict = on_evict
        self._maxsize = capacity
        self._hits = 0
        self._misses = 0
        self._evictions = 0
        self._miss_cost = 0.0

    # Lookups: a hit is a request to the native policy; a miss is not.

    def _lookup(self, key: K, record_miss: bool = True) -> Any:
        """The value stored under `key`, or _MISSING."""
        return self._lookup_code(_code(key), key, record_miss)

    def _lookup_code(self, code: int, key: K, record_miss: bool) -> Any:
        # acquire/release rather than `with`: this is every hit's path, and
        # the context-manager protocol costs more than the rest of the lookup.
        self._lock.acquire()
        try:
            slot = self._slots.get(code)
            if _holds(slot, key):
                self._native[code]
                self._hits += 1
                return slot[1]
            if record_miss:
                self._misses += 1
            return _MISSING
        finally:
            self._lock.release()

    def __getitem__(self, key: K) -> V:
        value = self._lookup(key)
        if value is _MISSING:
            raise KeyError(key)
        return cast(V, value)

    @overload
    def get(self, key: K, default: None = None) -> V | None: ...
    @overload
    def get(self, key: K, default: V | T) -> V | T: ...
    def get(self, key: K, default: object = None) -> object:
        value = self._lookup(key)
        return default if value is _MISSING else value

    def _peek(self, key: object) -> Any:
        """The value stored under `key`, or _MISSING; not a request."""
        with self._lock:
            slot = self._slots.get(_code(key))
            if _holds(slot, key):
                return slot[1]
        return _MISSING

    def __contains__(self, key: object) -> bool:
        return self._peek(key) is not _MISSING

    # Stores.

    def __setitem__(self, key: K, value: V) -> None:
        self._store(key, value, 1.0, 1)

    def set(self, key: K, value: V, *, cost: float = 1.0, weight: int = 1) -> None:
        """Stores `value` under `key`. Losing it is taken to cost cost × weight
        (cost: for example seconds to recompute it; weight: for example its
        size). Raises TypeError or ValueError, storing nothing, on a cost
        that is not a finite number from 0 or a weight that is not an int
        from 0 to 2**64 - 1."""
        cost, weight = _checked_cost(cost, weight)
        self._store(key, value, cost, weight)

    def _store(self, key: K, value: V, cost: float, weight: int) -> None:
        code = _code(key)
        self._lock.acquire()
        try:
            departed = self._store_locked(code, key, value, cost, weight)
        finally:
            self._lock.release()
        if departed:
            self._report(departed)

    def _store_locked(self, code: int, key: K, value: V, cost: float, weight: int) -> list[tuple[K, V]]:
        """Stores under the lock; returns the entries that left, for on_evict.
        What can fail (comparing keys, the native store) comes before any
        change here."""
        slot = self._slots.get(code)
        same_key = _holds(slot, key)
        native = self._native
        native[code] = (cost, min(weight, _LARGEST_NATIVE_WEIGHT))
        # A store hands out at most one evicted entry, and every store drains
        # it, so one call empties the native list.
        evicted = native.popitem()
        departed = []
        if same_key:
            assert slot is not None
            self._slots[code] = (slot[0], value)  # the first key stays, as in a dict
        else:
            if slot is not None:
                departed.append(slot)  # a colliding key takes the hash over
            self._miss_cost += cost * weight
            self._slots[code] = (key, value)
        if evicted != _NOTHING_EVICTED:
            gone = self._slots.pop(evicted[0], None)
            if gone is not None:  # else it was deleted before the policy evicted it
                departed.append(gone)
        elif code not in native:
            departed.append(self._slots.pop(code))  # the policy declined the newcomer
        self._evictions += len(departed)
        return departed

    def _report(self, departed: list[tuple[K, V]]) -> None:
        if self._on_evict is not None:
            for key, value in departed:
                self._on_evict(key, value)

    def setdefault(self, key: K, default: V = None) -> V:  # type: ignore[assignment]
        """`cache[key]` when stored, else stores `default` (cost 1, weight 1)
        and returns it; `key in cache` may be False afterwards if the policy
        declined it."""
        code = _code(key)
        with self._lock:
            value = self._lookup_code(code, key, record_miss=True)
            if value is not _MISSING:
                return cast(V, value)
            departed = self._store_locked(code, key, default, 1.0, 1)
        self._report(departed)
        return default

    # Removals: the native cache keeps the hash until its policy evicts it.

    def __delitem__(self, key: K) -> None:
        if self._remove(key) is _MISSING:
            raise KeyError(key)

    def _remove(self, key: object) -> Any:
        code = _code(key)
        with self._lock:
            slot = self._slots.get(code)
            if _holds(slot, key):
                del self._slots[code]
                return slot[1]
        return _MISSING

    @overload
    def pop(self, key: K) -> V: ...
    @overload
    def pop(self, key: K, default: V | T) -> V | T: ...
    def pop(self, key: K, default: object = _MISSING) -> object:
        value = self._remove(key)
        if value is not _MISSING:
            return value
        if default is _MISSING:
            raise KeyError(key)
        return default

    def popitem(self) -> tuple[K, V]:
        """Removes and returns the entry whose key was added last, as
        dict.popitem does (the native policy cannot name its next victim);
        KeyError when empty."""
        with self._lock:
            if not self._slots:
                raise KeyError("popitem(): cache is empty")
            return self._slots.popitem()[1]

    def clear(self) -> None:
        """Removes every entry; the policy's shape and the statistics stay."""
        with self._lock:
            self._native.clear()
            self._slots.clear()

    # Views and sizes: none of them is a request.

    def __len__(self) -> int:
        return len(self._slots)

    def __iter__(self) -> Iterator[K]:
        with self._lock:
            keys = [key for key, _ in self._slots.values()]
        return iter(keys)

    def keys(self) -> KeysView[K]:
        return KeysView(self)

    def values(self) -> ValuesView[V]:
        return _Values(self)

    def items(self) -> ItemsView[K, V]:
        return _Items(self)

    def _entries(self) -> list[tuple[K, V]]:
        with self._lock:
            return list(self._slots.values())

    @property
    def maxsize(self) -> int:
        return self._maxsize

    @property
    def currsize(self) -> int:
        return len(self._slots)

    @property
    def shape(self) -> str:
        """The quanta each block holds now, e.g. "ALRU: 4, CostAwareLFU: 12"."""
        return repr(self._native).rstrip("\n")

    def stats(self) -> CacheStats:
        with self._lock:
            return CacheStats(self._hits, self._misses, self._evictions, self._miss_cost)

    def reset_stats(self) -> None:
        with self._lock:
            self._hits = self._misses = self._evictions = 0
            self._miss_cost = 0.0

    def __repr__(self) -> str:
        return f"quorvane.Cache(maxsize={self._maxsize}, currsize={len(self._slots)}, shape={self.shape!r})"

    def _refuse_copy(self, *args: object) -> NoReturn:
        raise TypeError("a quorvane.Cache cannot be copied or pickled: its native policy state cannot be; "
                        "make a new Cache and update() it")

    __copy__ = __deepcopy__ = __reduce__ = __reduce_ex__ = _refuse_copy


class _Values(ValuesView[V]):
    _mapping: Cache[Any, V]

    def __iter__(self) -> Iterator[V]:
        return iter([value for _, value in self._mapping._entries()])

    def __contains__(self, value: object) -> bool:
        return any(item is value or item == value for _, item in self._mapping._entries())


class _Items(ItemsView[K, V]):
    _mapping: Cache[K, V]

    def __iter__(self) -> Iterator[tuple[K, V]]:
        return iter(self._mapping._entries())

    def __contains__(self, item: object) -> bool:
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        value = self._mapping._peek(item[0])
        return value is not _MISSING and (value is item[1] or value == item[1])
