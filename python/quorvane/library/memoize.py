"""`@cached`: memoization that keeps the results that were expensive to
compute. A miss times the call and stores the result with that cost, so the
cost-aware policy lets cheap results go before slow ones."""

from __future__ import annotations

import asyncio
import contextvars
import functools
import inspect
import os
import sys
import threading
import time
import types
from collections.abc import Awaitable, Callable, Hashable
from typing import Any, NamedTuple, ParamSpec, Protocol, TypeVar, Unpack, cast, overload

from quorvane import _native
from quorvane.library.cache import _MISSING, Cache, _checked_cost
from quorvane.library.settings import CacheSettings

P = ParamSpec("P")
R = TypeVar("R")

Cost = float | str | Callable[[Any], float]


class CacheInfo(NamedTuple):
    """As functools' cache_info, with the wall-clock seconds the misses spent
    computing. A caller that waited for another caller's computation of the
    same arguments counts as a hit."""

    hits: int
    misses: int
    maxsize: int | None
    currsize: int
    compute_time: float


class CachedFunction(Protocol[P, R]):
    """What `@cached` returns: the function, with its cache."""

    __wrapped__: Callable[P, R]
    cache: Cache[Hashable, Any]

    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R: ...
    def cache_info(self) -> CacheInfo: ...
    def cache_clear(self) -> None: ...
    def cache_parameters(self) -> dict[str, Any]: ...
    def __get__(self, instance: object, owner: type | None = None) -> Callable[..., R]: ...


class _KeywordMark:
    """Separates positional from keyword arguments in a key."""


_KEYWORDS = _KeywordMark()
# A lone argument of these types stands for itself: none equals a tuple.
_FAST_TYPES = frozenset((int, float, str))


def make_key(args: tuple[Any, ...], kwargs: dict[str, Any], typed: bool) -> Hashable:
    """The cache key of a call, as functools builds it: keyword arguments in
    the order given, and the types too when `typed`."""
    key: tuple[Any, ...] = args
    if kwargs:
        key += (_KEYWORDS,)
        for item in kwargs.items():
            key += item
    if typed:
        key += tuple(type(value) for value in args)
        if kwargs:
            key += tuple(type(value) for value in kwargs.values())
    elif len(key) == 1 and type(key[0]) in _FAST_TYPES:
        return cast(Hashable, key[0])
    return key


class _Call:
    """One computation in flight. Callers that want the same key wait on
    `done`, an event the first of them makes under the misses' lock; the
    computing caller sets it, when one was made, once it has an outcome. A
    computation nobody waits for makes no event."""

    __slots__ = ("done", "error", "result")

    def __init__(self) -> None:
        self.done: threading.Event | None = None
        self.result: Any = None
        self.error: BaseException | None = None

    def wait(self) -> Any:
        assert self.done is not None
        self.done.wait()
        if self.error is not None:
            raise self.error
        return self.result


class _Misses:
    """The computations in flight, by key, and the counts of one cached
    function; one lock guards them all."""

    def __init__(self, cost: Cost) -> None:
        self.lock = threading.Lock()
        self.in_flight: dict[Hashable, Any] = {}  # key -> _Call, or asyncio.Task for async functions
        self.cost = cost
        self.computed = 0  # calls that computed, whether they returned or raised
        self.waited = 0  # calls that waited for another caller's computation
        self.compute_time = 0.0  # seconds of the computations that returned, each second once
        # Whether this thread or task is inside a computation of this function
        # already: a nested computation's seconds are part of the outer one's.
        self.computing: contextvars.ContextVar[bool] = contextvars.ContextVar("computing", default=False)

    def begin(self) -> tuple[bool, contextvars.Token[bool]]:
        """Marks a computation; returns whether it is the outermost."""
        outermost = not self.computing.get()
        return outermost, self.computing.set(True)

    def cost_of(self, result: object, seconds: float) -> float:
        if self.cost == "time":
            return seconds
        if callable(self.cost):
            return _checked_cost(self.cost(result), 1)[0]
        return cast(float, self.cost)

    def store(self, cache: Cache[Hashable, Any], key: Hashable, result: object, seconds: float,
              outermost: bool) -> None:
        """Stores a result with its cost; the result's own wall time counts
        toward compute_time only for the outermost computation."""
        cost = self.cost_of(result, seconds)
        if outermost:
            self.lock.acquire()
            try:
                self.compute_time += seconds
            finally:
                self.lock.release()
        cache._set(key, result, cost, 1)


@overload
def cached[**Params, Result](maxsize: Callable[Params, Result], /) -> CachedFunction[Params, Result]: ...
@overload
def cached(
    maxsize: int | None = 1024,
    *,
    cost: Cost = "time",
    key: Callable[..., Hashable] | None = None,
    typed: bool = False,
    config: str | os.PathLike[str] | None = None,
    ttl: float | None = None,
    refresh: float | None = None,
    timer: Callable[[], float] = time.monotonic,
    **settings: Unpack[CacheSettings],
) -> Callable[[Callable[P, R]], CachedFunction[P, R]]: ...
def cached(
    maxsize: Any = 1024,
    *,
    cost: Cost = "time",
    key: Callable[..., Hashable] | None = None,
    typed: bool = False,
    config: str | os.PathLike[str] | None = None,
    ttl: float | None = None,
    refresh: float | None = None,
    timer: Callable[[], float] = time.monotonic,
    **settings: Unpack[CacheSettings],
) -> Any:
    """Memoizes a function, a method or an `async def` function in a
    `quorvane.Cache(maxsize, config=config, **settings)`; `@cached` alone
    uses maxsize 1024 and the defaults.

    `cost` is what losing a result costs: "time" (the wall-clock seconds
    the call took, the default), a number, or a function of the result.
    `key(*args, **kwargs)` makes the cache key (default: the arguments, as
    functools.lru_cache does; `typed` keeps 1 and 1.0 apart). Concurrent
    callers of the same missing key, threads or tasks, compute it once and
    all get its result or its exception; exceptions are not cached.

    With `ttl` (seconds, by `timer`), a result is computed again once it is
    older than that. With `refresh` as well (0 < refresh < ttl), a call that
    finds a result older than `refresh` returns it at once and starts one
    recomputation in the background (a thread, or a task on the caller's
    event loop for `async def` functions) whose result replaces it; one that
    raises leaves the stored result until its ttl and goes to
    `sys.unraisablehook`.
    """
    if cost != "time" and not callable(cost):
        cost = _checked_cost(cost, 1)[0]
    if refresh is not None:
        if ttl is None:
            raise ValueError("refresh needs a ttl")
        if isinstance(refresh, bool) or not isinstance(refresh, (int, float)):
            raise TypeError(f"refresh must be a number of seconds, not {type(refresh).__name__}")
        if not 0 < refresh < ttl:
            raise ValueError(f"refresh must be above 0 and below the ttl ({ttl}), not {refresh}")
    make = key

    def decorate(function: Callable[P, R]) -> CachedFunction[P, R]:
        cache: Cache[Hashable, Any] = Cache(maxsize, config=config, ttl=ttl, timer=timer, **settings)
        misses = _Misses(cost)
        refresher = _Refresher(function, cache, misses, timer, ttl, refresh) if ttl and refresh else None

        def key_of(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Hashable:
            return make(*args, **kwargs) if make is not None else make_key(args, kwargs, typed)

        wrapper: Callable[..., Any]
        if inspect.iscoroutinefunction(function):
            wrapper = _async_wrapper(function, cache, misses, key_of, refresher)
        else:
            in_flight = misses.in_flight
            acquire, release = misses.lock.acquire, misses.lock.release
            perf_counter = time.perf_counter
            peek = cache._peek

            # A call makes its key and looks it up natively (_native.Memo,
            # the same key as make_key); a miss comes here.
            def miss(cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
                acquire()
                try:
                    call = in_flight.get(cache_key)
                    if call is not None:
                        misses.waited += 1
                        if call.done is None:
                            call.done = threading.Event()
                    else:
                        # Another caller may have stored it since the lookup.
                        value = peek(cache_key, _MISSING)
                        if value is not _MISSING:
                            return value
                        computing = in_flight[cache_key] = _Call()
                        misses.computed += 1
                finally:
                    release()
                if call is not None:
                    return call.wait()
                outermost, token = misses.begin()
                try:
                    started = perf_counter()
                    computing.result = function(*args, **kwargs)
                    misses.store(cache, cache_key, computing.result, perf_counter() - started, outermost)
                    return computing.result
                except BaseException as error:
                    computing.error = error
                    raise
                finally:
                    misses.computing.reset(token)
                    acquire()
                    try:
                        del in_flight[cache_key]
                    finally:
                        waiters = computing.done  # no caller can make one once it is out of in_flight
                        release()
                    if waiters is not None:
                        waiters.set()

            if refresher is None:
                wrapper = _native.Memo(cache, typed, make, miss, _KEYWORDS)
            else:
                # A hit must look at the result's age: the Python call does.
                def wrapper(*args: Any, **kwargs: Any) -> Any:
                    cache_key = key_of(args, kwargs)
                    value = cache.get(cache_key, _MISSING)
                    if value is _MISSING:
                        return miss(cache_key, args, kwargs)
                    if refresher.due(cache_key):
                        refresher.start_thread(cache_key, args, kwargs)
                    return value

        return _finish(wrapper, function, cache, misses, typed)

    if callable(maxsize):  # used bare, as @cached
        function, maxsize = maxsize, 1024
        return decorate(function)
    return decorate


class _Refresher:
    """Recomputes results that are older than `refresh` in the background,
    one recomputation per key at a time."""

    def __init__(self, function: Callable[..., Any], cache: Cache[Hashable, Any], misses: _Misses,
                 timer: Callable[[], float], ttl: float, refresh: float) -> None:
        self.function = function
        self.cache = cache
        self.misses = misses
        self.timer = timer
        self.age_limit = refresh - ttl  # a result is due once now >= its deadline + this
        self.running: set[Hashable] = set()  # keys being recomputed; guarded by misses.lock
        self.tasks: set[asyncio.Task[Any]] = set()  # kept referenced until done

    def due(self, cache_key: Hashable) -> bool:
        deadline = self.cache._deadline(cache_key)
        return deadline is not None and self.timer() >= deadline + self.age_limit

    def claim(self, cache_key: Hashable) -> bool:
        with self.misses.lock:
            if cache_key in self.running:
                return False
            self.running.add(cache_key)
            return True

    def release(self, cache_key: Hashable) -> None:
        with self.misses.lock:
            self.running.discard(cache_key)

    def report(self, error: BaseException) -> None:
        sys.unraisablehook(types.SimpleNamespace(
            exc_type=type(error), exc_value=error, exc_traceback=error.__traceback__,
            err_msg=f"Exception ignored in a refresh of {getattr(self.function, '__qualname__', self.function)}",
            object=self.function))

    def start_thread(self, cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        if not self.claim(cache_key):
            return

        def recompute() -> None:
            try:
                started = time.perf_counter()
                result = self.function(*args, **kwargs)
                self.misses.store(self.cache, cache_key, result, time.perf_counter() - started, True)
            except Exception as error:  # noqa: BLE001 - every failure of a refresh is reported
                self.report(error)
            finally:
                self.release(cache_key)

        threading.Thread(target=recompute, name=f"quorvane refresh {cache_key!r:.60}", daemon=True).start()

    def start_task(self, cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        if not self.claim(cache_key):
            return

        async def recompute() -> None:
            try:
                started = time.perf_counter()
                result = await self.function(*args, **kwargs)
                self.misses.store(self.cache, cache_key, result, time.perf_counter() - started, True)
            except Exception as error:  # noqa: BLE001 - every failure of a refresh is reported
                self.report(error)
            finally:
                self.release(cache_key)

        task = asyncio.get_running_loop().create_task(recompute())
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)


def _async_wrapper(
    function: Callable[..., Awaitable[Any]],
    cache: Cache[Hashable, Any],
    misses: _Misses,
    key_of: Callable[[tuple[Any, ...], dict[str, Any]], Hashable],
    refresher: _Refresher | None,
) -> Callable[..., Awaitable[Any]]:
    async def compute(cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any],
                      outermost: bool) -> Any:
        misses.computing.set(True)  # the task runs in a copy of the caller's context
        started = time.perf_counter()
        result = await function(*args, **kwargs)
        misses.store(cache, cache_key, result, time.perf_counter() - started, outermost)
        return result

    def forget(cache_key: Hashable, task: asyncio.Task[Any]) -> None:
        with misses.lock:
            if misses.in_flight.get(cache_key) is task:
                del misses.in_flight[cache_key]
        if not task.cancelled():
            task.exception()  # retrieved here too, in case every caller was cancelled

    async def wrapper(*args: Any, **kwargs: Any) -> Any:
        cache_key = key_of(args, kwargs)
        value = cache.get(cache_key, _MISSING)
        if value is not _MISSING:
            if refresher is not None and refresher.due(cache_key):
                refresher.start_task(cache_key, args, kwargs)
            return value
        loop = asyncio.get_running_loop()
        with misses.lock:
            task = misses.in_flight.get(cache_key)
            # A task of another thread's event loop cannot be awaited here.
            if task is None or task.get_loop() is not loop:
                value = cache._peek(cache_key, _MISSING)
                if value is not _MISSING:
                    return value
                outermost = not misses.computing.get()
                task = loop.create_task(compute(cache_key, args, kwargs, outermost))
                misses.in_flight[cache_key] = task
                misses.computed += 1
                task.add_done_callback(functools.partial(forget, cache_key))
            else:
                misses.waited += 1
        # One caller's cancellation leaves the computation to the others.
        return await asyncio.shield(task)

    return wrapper


def _finish[**Params, Result](wrapper: Callable[..., Any], function: Callable[Params, Result],
                              cache: Cache[Hashable, Any], misses: _Misses,
                              typed: bool) -> CachedFunction[Params, Result]:
    def cache_info() -> CacheInfo:
        stats = cache.stats()
        with misses.lock:
            return CacheInfo(stats.hits + misses.waited, misses.computed, cache.maxsize, len(cache),
                             misses.compute_time)

    def cache_clear() -> None:
        cache.clear()
        with misses.lock:
            misses.computed = misses.waited = 0
            misses.compute_time = 0.0
        cache.reset_stats()

    def cache_parameters() -> dict[str, Any]:
        return {"maxsize": cache.maxsize, "typed": typed}

    functools.update_wrapper(wrapper, function)
    result = cast(Any, wrapper)
    result.cache_parameters = cache_parameters
    result.cache = cache
    result.cache_info = cache_info
    result.cache_clear = cache_clear
    return cast(CachedFunction[Params, Result], result)


__all__ = ["CacheInfo", "CachedFunction", "cached", "make_key"]
