"""`QuorvaneCache`: a backend for Django's cache framework, holding entries in
a `quorvane.Cache` in this process. In the settings::

    CACHES = {
        "default": {
            "BACKEND": "quorvane.contrib.django.QuorvaneCache",
            "OPTIONS": {"MAX_ENTRIES": 10000},
        }
    }

It keeps the semantics of Django's local-memory backend (LocMemCache):
values are pickled, so a caller's later changes never reach the cache, and
keys are checked as every backend checks them. Its options:

====================  ==============  ============================================
Option                Default         Meaning
====================  ==============  ============================================
``LOCATION``          ``""``          Backends with the same location share one
                                      store.
``MAX_ENTRIES``       300             (in ``OPTIONS``) The store's maxsize, an int
                                      from 0 (a negative one raises
                                      ImproperlyConfigured; one that is not a
                                      number is Django's 300, as for every
                                      backend). Backends that share a ``LOCATION``
                                      share its bound too, so a second one whose
                                      bound differs raises ImproperlyConfigured.
``CULL_FREQUENCY``    3               (in ``OPTIONS``) Accepted and unused: where
                                      LocMemCache, when full, deletes a fraction
                                      of its entries at once, the cost-aware
                                      policy lets go of one entry per store (as
                                      many as a value's room needs, with
                                      MAX_BYTES), the one it would lose least by.
``MAX_BYTES``         None            (in ``OPTIONS``) A bound in bytes instead:
                                      the pickled values' lengths added up,
                                      weighed by the policy per byte. A value
                                      larger than it is not stored (and one stored
                                      before under its key is dropped). Give it or
                                      MAX_ENTRIES, not both.
policy settings       the package's   (in ``OPTIONS``) Any keyword setting of
                                      ``quorvane.Cache``
                                      (``quorvane.CacheSettings``: ``blocks``,
                                      ``sample_rate``, ...), checked as the cache
                                      checks them; a bad one raises
                                      ImproperlyConfigured. Backends that share a
                                      ``LOCATION`` must give the same.
``TIMEOUT``           300             Seconds an entry lives; None stores for
                                      ever, 0 or less stores nothing. A per-call
                                      timeout that is not a number or None raises
                                      TypeError.
``KEY_PREFIX``        ``""``          As for every backend.
``VERSION``           1               As for every backend.
``KEY_FUNCTION``      Django's        As for every backend.
====================  ==============  ============================================

Any other key in ``OPTIONS`` raises ImproperlyConfigured, so that a
misspelt one is not silently ignored. `set` and `add` take ``cost=``, what
losing the value would cost (default 1), as an extension.
"""

from __future__ import annotations

import math
import numbers
import pickle
import threading
import time
from typing import Any, NamedTuple

from django.core.cache.backends.base import DEFAULT_TIMEOUT, BaseCache
from django.core.exceptions import ImproperlyConfigured

from quorvane import _native
from quorvane.library.cache import _MISSING, Cache
from quorvane.library.settings import CacheSettings

# The keys of OPTIONS: Django's own, the bound in bytes, and the policy's settings.
_OPTIONS = frozenset({"MAX_ENTRIES", "CULL_FREQUENCY", "MAX_BYTES", *CacheSettings.__annotations__})


class _Entry(NamedTuple):
    """What the store holds for a key. incr stores a value again and must
    keep what it costs and when it expires; touch keeps the cost."""

    pickled: bytes
    cost: float
    deadline: float | None  # by time.monotonic, the cache's own timer; None: never expires


# One store and one lock per LOCATION, as LocMemCache shares its own. One
# store has one bound: LocMemCache lets each alias cull the shared store to
# its own MAX_ENTRIES, which a single policy cannot, so backends of one
# location must agree on it.
_stores: dict[str, tuple[Cache[str, _Entry], threading.Lock]] = {}
_stores_lock = threading.Lock()


def _pickled_length(entry: _Entry) -> int:
    """An entry's size in a store bounded by MAX_BYTES."""
    return len(entry.pickled)


class QuorvaneCache(BaseCache):
    """A Django cache backend that keeps a process's entries in a
    `quorvane.Cache`, with the semantics of Django's local-memory backend
    and the options in the table above. Django makes it from the settings;
    its methods are every backend's, and `set` and `add` take ``cost=``,
    what losing the value would cost (default 1.0).
    """

    _pickle_protocol = pickle.HIGHEST_PROTOCOL

    def __init__(self, name: str, params: dict[str, Any]) -> None:
        super().__init__(params)
        options = params.get("OPTIONS", {})
        unknown = sorted(str(key) for key in set(options) - _OPTIONS)
        if unknown:
            raise ImproperlyConfigured(f"QuorvaneCache's OPTIONS has no {', '.join(unknown)}: it takes MAX_ENTRIES, "
                                       f"MAX_BYTES, CULL_FREQUENCY and the keyword settings of quorvane.Cache")
        if self._max_entries < 0:
            raise ImproperlyConfigured(f"MAX_ENTRIES must be an int from 0, not {options.get('MAX_ENTRIES')!r}")
        settings = {key: value for key, value in options.items() if key in CacheSettings.__annotations__}
        max_bytes = options.get("MAX_BYTES")
        if max_bytes is not None and "MAX_ENTRIES" in options:
            raise ImproperlyConfigured("give QuorvaneCache's OPTIONS MAX_ENTRIES or MAX_BYTES, not both")
        if max_bytes is not None and (isinstance(max_bytes, bool) or not isinstance(max_bytes, int)
                                      or max_bytes < 0):
            raise ImproperlyConfigured(f"MAX_BYTES must be an int from 0, not {max_bytes!r}")
        bound = ("MAX_BYTES", max_bytes) if max_bytes is not None else ("MAX_ENTRIES", self._max_entries)
        with _stores_lock:
            if name not in _stores:
                try:
                    store: Cache[str, _Entry] = Cache(
                        bound[1], getsizeof=_pickled_length if max_bytes is not None else None, **settings)
                except (TypeError, ValueError) as error:
                    raise ImproperlyConfigured(f"QuorvaneCache's OPTIONS: {error}") from error
                _stores[name] = (store, threading.Lock())
            self._cache, self._lock = _stores[name]
        held = ("MAX_BYTES" if self._cache._getsizeof is not None else "MAX_ENTRIES", self._cache.maxsize)
        if held != bound:
            raise ImproperlyConfigured(
                f"QuorvaneCache backends with LOCATION {name!r} share one store of {held[0]} {held[1]}, and this "
                f"one asks for {bound[0]} {bound[1]}: give them the same bound, or each a LOCATION of its own")
        if self._cache._settings != settings:
            raise ImproperlyConfigured(
                f"QuorvaneCache backends with LOCATION {name!r} share one store, made with other policy settings "
                f"than this one's: give them the same, or each a LOCATION of its own")

    def _ttl(self, timeout: Any) -> float | None:
        """The entry's lifetime in seconds, None for ever, or 0 or less:
        expired at once."""
        if timeout is DEFAULT_TIMEOUT:
            timeout = self.default_timeout
        if timeout is None:
            return None
        if isinstance(timeout, str) or not isinstance(timeout, numbers.Real):
            raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
        return None if timeout == math.inf else float(timeout)

    def _store(self, key: str, pickled: bytes, cost: float, ttl: float | None) -> None:
        # Called with the lock held. A lifetime of 0 or less stores nothing
        # and drops what was there, as an entry that expired at once would.
        if ttl is not None and ttl <= 0:
            self._cache.pop(key, None)
            return
        deadline = None if ttl is None else time.monotonic() + ttl
        try:
            self._cache.set(key, _Entry(pickled, cost, deadline), cost=cost, ttl=ttl)
        except _native.ValueTooLarge:
            self._cache.pop(key, None)  # larger than MAX_BYTES: not stored, and the old value is stale

    def add(self, key: Any, value: Any, timeout: Any = DEFAULT_TIMEOUT, version: int | None = None,
            cost: float = 1.0) -> bool:
        key = self.make_and_validate_key(key, version=version)
        pickled = pickle.dumps(value, self._pickle_protocol)
        with self._lock:
            if key in self._cache:
                return False
            self._store(key, pickled, cost, self._ttl(timeout))
            return True

    def get(self, key: Any, default: Any = None, version: int | None = None) -> Any:
        key = self.make_and_validate_key(key, version=version)
        entry = self._cache.get(key, _MISSING)
        return default if entry is _MISSING else pickle.loads(entry.pickled)

    def set(self, key: Any, value: Any, timeout: Any = DEFAULT_TIMEOUT, version: int | None = None,
            cost: float = 1.0) -> None:
        key = self.make_and_validate_key(key, version=version)
        pickled = pickle.dumps(value, self._pickle_protocol)
        with self._lock:
            self._store(key, pickled, cost, self._ttl(timeout))

    def touch(self, key: Any, timeout: Any = DEFAULT_TIMEOUT, version: int | None = None) -> bool:
        key = self.make_and_validate_key(key, version=version)
        with self._lock:
            entry = self._cache.get(key, _MISSING)
            if entry is _MISSING:
                return False
            self._store(key, entry.pickled, entry.cost, self._ttl(timeout))
            return True

    def incr(self, key: Any, delta: int = 1, version: int | None = None) -> Any:
        key = self.make_and_validate_key(key, version=version)
        with self._lock:
            entry = self._cache.get(key, _MISSING)
            if entry is _MISSING:
                raise ValueError(f"Key '{key}' not found")
            new_value = pickle.loads(entry.pickled) + delta
            pickled = pickle.dumps(new_value, self._pickle_protocol)
            # The entry keeps what is left of its lifetime.
            ttl = None if entry.deadline is None else entry.deadline - time.monotonic()
            self._store(key, pickled, entry.cost, ttl)
        return new_value

    def has_key(self, key: Any, version: int | None = None) -> bool:
        key = self.make_and_validate_key(key, version=version)
        return key in self._cache

    def delete(self, key: Any, version: int | None = None) -> bool:
        key = self.make_and_validate_key(key, version=version)
        with self._lock:
            return self._cache.pop(key, _MISSING) is not _MISSING

    def clear(self) -> None:
        with self._lock:
            self._cache.clear()
