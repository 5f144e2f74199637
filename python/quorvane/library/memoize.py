"""`@cached`: memoization that keeps the results that were expensive to
compute. A miss times the call and stores the result with that cost, so the
cost-aware policy lets cheap results go before slow ones."""

from __future__ import annotations

import asyncio
import functools
import inspect
import os
import sys
import threading
import time
import types
from collections.abc import Awaitable, Callable, Hashable
from typing import (
    TYPE_CHECKING,
    Any,
    Literal,
    NamedTuple,
    ParamSpec,
    Protocol,
    TypeVar,
    cast,
    overload,
    runtime_checkable,
)

from quorvane import _native
from quorvane.library.cache import _MISSING, Cache, _checked_cost
from quorvane.library.settings import CacheSettings
from quorvane.library.tier import ALONE, Claim, RedisTier, SharedResults

if TYPE_CHECKING:
    from typing import Unpack  # Python 3.11

P = ParamSpec("P")
R = TypeVar("R")

Cost = float | str | Callable[[Any], float]


class CacheInfo(NamedTuple):
    """As functools' cache_info, with the wall-clock seconds the misses spent
    computing; a computation nested in another of the same function (a
    recursive call, in the same thread or task) counts within that one's
    seconds, not again. A caller that waited for another caller's
    computation of the same arguments counts as a hit. With a shared tier,
    `tier_hits` counts the misses the tier answered and `tier_misses` those
    it did not (the server was down, or nobody had stored the result).
    `currsize` is the cache's: the results' sizes added up with getsizeof,
    their number otherwise."""

    hits: int
    misses: int
    maxsize: int | None
    currsize: int
    compute_time: float
    tier_hits: int = 0
    tier_misses: int = 0


@runtime_checkable
class CachedFunction(Protocol[P, R]):
    """What `@cached` returns: the function, called as before, with its
    cache. `__wrapped__` is the function itself and `cache` the
    `quorvane.Cache` that holds its results.

    It is a protocol, not the type of what `@cached` returns: use it in
    annotations. `isinstance(f, quorvane.CachedFunction)` is True of what
    `@cached` returns, and of anything else with all it lists."""

    __wrapped__: Callable[P, R]
    cache: Cache[Hashable, Any]

    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R: ...

    def cache_info(self) -> CacheInfo:
        """The counts since the function was decorated or `cache_clear()`:
        hits, misses, maxsize, currsize, the seconds spent computing and,
        with a shared tier, its hits and misses (`quorvane.CacheInfo`)."""
        ...

    def cache_clear(self) -> None:
        """Drops every local result and sets the counts to 0. A computation
        in flight still stores its result when it ends, as with
        `functools.lru_cache`; `invalidate_all()` keeps it from being stored.
        A shared tier keeps its results: use `invalidate_all()` to drop them
        everywhere."""
        ...

    def cache_parameters(self) -> dict[str, Any]:
        """``{"maxsize": ..., "typed": ...}``, as functools' `cache_parameters`."""
        ...

    def invalidate(self, *args: P.args, **kwargs: P.kwargs) -> Any:
        """Drops the result of these arguments, here and, with a shared tier,
        on the server and in every other process. A computation of it in
        flight still answers its callers but stores nothing. Called on a
        method looked up on an instance (`repo.lookup.invalidate(1)`), it
        drops that instance's result. Awaited for an `async def` function.

        Returns True once no result of these arguments is left here, nor,
        with a shared tier, on the server (which took the invalidation):
        whether or not one was stored, as `dict.pop(key, None)` does not
        say. False when a shared tier's server could not be reached: the
        invalidation is then pending, and delivered, in order, as soon as
        the server answers (it never raises for a server's fault).

        >>> @quorvane.cached
        ... def square(n):
        ...     return n * n
        >>> square(3), square(3), square.cache_info().hits
        (9, 9, 1)
        >>> square.invalidate(3)
        True
        >>> square(3), square.cache_info().misses
        (9, 2)
        """
        ...

    def invalidate_all(self) -> Any:
        """Drops every result of the function, as `invalidate` drops one, and
        returns the same (awaited for an `async def` function); the counts
        stay."""
        ...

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


# What Flights.claim answers, with the value stored meanwhile, the Call
# another caller computes, or the Call filed for this caller; or that this
# caller's thread (or task) computes the key already, further down its
# stack, so that it computes it again, directly, and stores nothing: it
# would wait for itself.
_FOUND, _WAIT, _COMPUTE, _REENTER = 0, 1, 2, 3


class _Fill:
    """Gets a missing result and stores it locally: computed, timed and
    weighed by its cost, or with a tier, found there with the cost it was
    stored with, or computed under the tier's lock and stored there too."""

    def __init__(self, function: Callable[..., Any], cache: Cache[Hashable, Any], flights: _native.Flights, cost: Cost,
                 shared: SharedResults | None) -> None:
        self.function = function
        self.cache = cache
        self.flights = flights  # the function's _native.Flights: its single flight and counts
        self.cost = cost
        self.shared = shared

    @property
    def native(self) -> bool:
        """Whether the misses can be computed natively: no tier, and a cost
        of "time" or a number."""
        return self.shared is None and not callable(self.cost)

    @property
    def fixed_cost(self) -> float | None:
        """The number every result costs, or None: the seconds it took."""
        return self.cost if isinstance(self.cost, float) else None

    def cost_of(self, result: object, seconds: float) -> float:
        if self.cost == "time":
            return seconds
        if callable(self.cost):
            return _checked_cost(self.cost(result), 1)[0]
        return cast(float, self.cost)

    def store(self, key: Hashable, result: object, seconds: float, outermost: bool) -> float:
        """Stores a result with its cost, unless it was invalidated while it
        was computed; returns the cost. Its wall time counts toward
        compute_time only for the outermost computation."""
        cost = self.cost_of(result, seconds)
        self.flights.store(self.cache, key, result, cost, seconds if outermost else None)
        return cost

    def __call__(self, key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any], outermost: bool,
                 fresher_than: float | None = None) -> Any:
        """The result of the call; `fresher_than` (a refresh's) takes only a
        shared result with more seconds left than that."""
        shared, digest = self._shared(key)
        claim = shared.claim(digest, fresher_than) if shared is not None and digest is not None else ALONE
        if claim.found:
            return self._found(key, claim, fresher_than)
        self._count_miss(digest, fresher_than)
        started = time.perf_counter()
        try:
            result = self.function(*args, **kwargs)
            cost = self.store(key, result, time.perf_counter() - started, outermost)
        except BaseException:
            self.flights.was_dropped(key)
            if claim.locked and shared is not None and digest is not None:
                shared.release(digest, claim)
            raise
        if claim.locked and shared is not None and digest is not None:
            shared.store(digest, claim, result, cost)
        return result

    async def fill_async(self, key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any], outermost: bool,
                         fresher_than: float | None = None) -> Any:
        shared, digest = self._shared(key)
        claim = await shared.aclaim(digest, fresher_than) if shared is not None and digest is not None else ALONE
        if claim.found:
            return self._found(key, claim, fresher_than)
        self._count_miss(digest, fresher_than)
        started = time.perf_counter()
        try:
            result = await self.function(*args, **kwargs)
            cost = self.store(key, result, time.perf_counter() - started, outermost)
        except BaseException:
            self.flights.was_dropped(key)
            if claim.locked and shared is not None and digest is not None:
                await shared.arelease(digest, claim)
            raise
        if claim.locked and shared is not None and digest is not None:
            await shared.astore(digest, claim, result, cost)
        return result

    def _shared(self, key: Hashable) -> tuple[SharedResults | None, str | None]:
        """The tier's results, and the key's name there (None: it stays local)."""
        return self.shared, self.shared.digest(key) if self.shared is not None else None

    def _count_miss(self, digest: str | None, fresher_than: float | None) -> None:
        if digest is not None and fresher_than is None:
            self.flights.counted(False)

    def _found(self, key: Hashable, claim: Claim, fresher_than: float | None) -> Any:
        # Stored with the cost its computation recorded, and what is left of its ttl.
        if fresher_than is None:
            self.flights.counted(True)
        if not self.flights.was_dropped(key):
            try:
                self.cache._set(key, claim.value, claim.cost, 1, claim.ttl_left)
            except _native.ValueTooLarge:
                pass  # a result too large for the cache is returned, not kept
        return claim.value


@overload
def cached(function: Callable[P, R], /) -> CachedFunction[P, R]: ...
@overload
def cached(
    maxsize: int | None = 1024,
    *,
    cost: Cost = "time",
    getsizeof: Callable[[Any], int] | Literal["auto"] | None = None,
    key: Callable[..., Hashable] | None = None,
    typed: bool = False,
    config: str | os.PathLike[str] | None = None,
    ttl: float | None = None,
    refresh: float | None = None,
    timer: Callable[[], float] = time.monotonic,
    shared: RedisTier | None = None,
    name: str | None = None,
    **settings: Unpack[CacheSettings],
) -> Callable[[Callable[P, R]], CachedFunction[P, R]]: ...
def cached(
    maxsize: Any = 1024,
    *,
    cost: Cost = "time",
    getsizeof: Callable[[Any], int] | Literal["auto"] | None = None,
    key: Callable[..., Hashable] | None = None,
    typed: bool = False,
    config: str | os.PathLike[str] | None = None,
    ttl: float | None = None,
    refresh: float | None = None,
    timer: Callable[[], float] = time.monotonic,
    shared: RedisTier | None = None,
    name: str | None = None,
    **settings: Unpack[CacheSettings],
) -> Any:
    """Memoizes a function, a method or an `async def` function in a
    `quorvane.Cache(maxsize, config=config, **settings)`; `@cached` alone
    uses maxsize 1024 and the defaults.

    `cost` is what losing a result costs: "time" (the wall-clock seconds
    the call took, the default), a number, or a function of the result.
    `key(*args, **kwargs)` makes the cache key (default: the arguments, as
    functools.lru_cache does; `typed` keeps 1 and 1.0 apart). With
    `getsizeof` (a function of the result, or "auto"), maxsize bounds the
    results' sizes added up, as in `quorvane.Cache`; a result too large for
    the cache is returned and not kept. Concurrent
    callers of the same missing key, threads or tasks, compute it once and
    all get its result or its exception; exceptions are not cached.

    With `ttl` (seconds, by `timer`), a result is computed again once it is
    older than that. With `refresh` as well (0 < refresh < ttl), a call that
    finds a result older than `refresh` returns it at once and starts one
    recomputation in the background (a thread, or a task on the caller's
    event loop for `async def` functions) whose result replaces it; one that
    raises leaves the stored result until its ttl and goes to
    `sys.unraisablehook`.

    With `shared` (a `quorvane.RedisTier`), the results are shared with
    every process that uses the same tier: a miss asks the tier before
    computing, one process computes what all of them miss, and
    `f.invalidate(*args, **kwargs)` or `f.invalidate_all()` drops results
    here, in the tier and in every other process. The function's results
    are known on the server by its name: `name`, or by default its module
    and qualified name (`reports.monthly_total`), the same in every process.
    A closure, a lambda or any function defined inside another has no
    name of its own there (every function a factory makes would share one
    set of results), so it needs `name`. Two programs must not share a tier
    under one name for different functions (`__main__.compute` in two
    scripts): a name says what the results are.

    Returns a `quorvane.CachedFunction`. A setting it cannot use raises
    TypeError or ValueError when decorating, and so does a generator
    function (a generator runs once, so a cached one would come back empty).

    >>> @quorvane.cached(maxsize=256)
    ... def square(n):
    ...     return n * n
    >>> square(4), square(4)
    (16, 16)
    >>> info = square.cache_info()
    >>> info.hits, info.misses, info.maxsize, info.currsize
    (1, 1, 256, 1)
    """
    if shared is not None and not isinstance(shared, RedisTier):
        raise TypeError(f"shared must be a quorvane.RedisTier, not {type(shared).__name__}")
    if name is not None:
        if shared is None:
            raise TypeError("name names a function's results in a shared tier: it needs shared=")
        if not isinstance(name, str) or not name:
            raise TypeError(f"name must be a non-empty str, not {name!r}")
    if not (isinstance(cost, str) and cost == "time") and not callable(cost):
        try:
            cost = _checked_cost(cost, 1)[0]
        except TypeError:
            raise TypeError(f'cost must be "time", a number or a function of the result, '
                            f'not {type(cost).__name__}') from None
    if refresh is not None:
        if ttl is None:
            raise ValueError("refresh needs a ttl")
        if isinstance(refresh, bool) or not isinstance(refresh, (int, float)):
            raise TypeError(f"refresh must be a number of seconds, not {type(refresh).__name__}")
        if not 0 < refresh < ttl:
            raise ValueError(f"refresh must be above 0 and below the ttl ({ttl}), not {refresh}")
    make = key

    def decorate(function: Callable[P, R]) -> CachedFunction[P, R]:
        # A generator runs once: a cached one would come back exhausted on
        # the next call. Refusing is clearer than caching a list in its
        # place, which would change what the function returns.
        if inspect.isgeneratorfunction(function) or inspect.isasyncgenfunction(function):
            raise TypeError(f"@cached cannot memoize the generator function "
                            f"{getattr(function, '__qualname__', function)!s}: a generator runs once; "
                            f"memoize a function that returns a list of its items instead")
        cache: Cache[Hashable, Any] = Cache(maxsize, getsizeof=getsizeof, config=config, ttl=ttl, timer=timer,
                                            **settings)
        flights = _native.Flights()
        is_async = inspect.iscoroutinefunction(function)
        link = None
        if shared is not None:
            link = shared._link(name or _shared_name(function), cache, flights, _KEYWORDS, ttl, is_async)
        fill = _Fill(function, cache, flights, cost, link)
        refresher = _Refresher(function, cache, fill, flights, timer, ttl, refresh) if ttl and refresh else None

        def key_of(args: tuple[Any, ...], kwargs: dict[str, Any]) -> Hashable:
            return make(*args, **kwargs) if make is not None else make_key(args, kwargs, typed)

        wrapper: Callable[..., Any]
        if is_async:
            wrapper = _async_wrapper(fill, cache, flights, key_of, refresher, typed, make)
        else:
            computing = flights.computing

            # A call makes its key and looks it up natively (_native.Memo,
            # the same key as make_key); a miss comes here.
            def miss(cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
                kind, found = flights.claim(cache_key, cache)
                if kind == _FOUND:
                    return found
                if kind == _WAIT:
                    return found.wait()
                if kind == _REENTER:
                    return function(*args, **kwargs)
                outermost = not computing.get()
                token = computing.set(True)
                try:
                    result = fill(cache_key, args, kwargs, outermost)
                except BaseException as error:
                    computing.reset(token)
                    flights.settle(cache_key, found, None, error, None)
                    raise
                computing.reset(token)
                flights.settle(cache_key, found, result, None, None)
                return result

            if refresher is None:
                # A plain function's misses are computed natively, unless
                # another caller computes the same key.
                native = fill.native
                wrapper = _native.Memo(cache, typed, make, miss, _KEYWORDS, function if native else None,
                                       flights if native else None, fill.fixed_cost)
            else:
                # A hit must look at the result's age: the Python call does.
                def refreshing(*args: Any, **kwargs: Any) -> Any:
                    cache_key = key_of(args, kwargs)
                    value = cache.get(cache_key, _MISSING)
                    if value is _MISSING:
                        return miss(cache_key, args, kwargs)
                    if refresher.due(cache_key):
                        refresher.start_thread(cache_key, args, kwargs)
                    return value

                wrapper = _Bindable(refreshing)

        return _finish(wrapper, function, cache, flights, typed, key_of, link)

    if callable(maxsize):  # used bare, as @cached
        function, maxsize = maxsize, 1024
        return decorate(function)
    return decorate


def _shared_name(function: Callable[..., Any]) -> str:
    """What a function's results are known by in a tier: its module and
    qualified name, which must name it alone in every process; TypeError
    for one they do not name so (see cached's `name`)."""
    module = getattr(function, "__module__", None)
    qualname = getattr(function, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(qualname, str) or "<" in qualname:
        shown = qualname if isinstance(qualname, str) else repr(function)
        raise TypeError(f"@cached(shared=...) cannot name the results of {shown} on the server: a closure, a lambda "
                        f"or a function without a module and qualified name of its own would share them with every "
                        f"function of the same name; give it one, unique to what it computes: "
                        f"@cached(shared=tier, name='...')")
    return f"{module}.{qualname}"


class _Refresher:
    """Recomputes results that are older than `refresh` in the background,
    one recomputation per key at a time."""

    def __init__(self, function: Callable[..., Any], cache: Cache[Hashable, Any], fill: _Fill, flights: _native.Flights,
                 timer: Callable[[], float], ttl: float, refresh: float) -> None:
        self.function = function
        self.cache = cache
        self.fill = fill
        self.flights = flights
        self.timer = timer
        self.age_limit = refresh - ttl  # a result is due once now >= its deadline + this
        # A shared result with more seconds left than this is not due: another
        # process has refreshed it.
        self.fresh_for = ttl - refresh
        self.tasks: set[asyncio.Task[Any]] = set()  # kept referenced until done

    def due(self, cache_key: Hashable) -> bool:
        deadline = self.cache._deadline(cache_key)
        return deadline is not None and self.timer() >= deadline + self.age_limit

    def claim(self, cache_key: Hashable) -> bool:
        return self.flights.claim_refresh(cache_key)

    def release(self, cache_key: Hashable) -> None:
        self.flights.release_refresh(cache_key)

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
                self.fill(cache_key, args, kwargs, True, self.fresh_for)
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
                await self.fill.fill_async(cache_key, args, kwargs, True, self.fresh_for)
            except Exception as error:  # noqa: BLE001 - every failure of a refresh is reported
                self.report(error)
            finally:
                self.release(cache_key)

        task = asyncio.get_running_loop().create_task(recompute())
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)


def _retrieve(future: asyncio.Future[Any]) -> None:
    if not future.cancelled():
        future.exception()  # retrieved, in case every waiter was cancelled


def _async_wrapper(
    fill: _Fill,
    cache: Cache[Hashable, Any],
    flights: _native.Flights,
    key_of: Callable[[tuple[Any, ...], dict[str, Any]], Hashable],
    refresher: _Refresher | None,
    typed: bool,
    make: Callable[..., Hashable] | None,
) -> Callable[..., Awaitable[Any]]:
    computing = flights.computing
    function = fill.function

    # The first caller of a missing key computes it in its own task; callers
    # that come meanwhile wait on a future the first of them puts in the
    # Call's `task`, which the computing caller completes. A plain
    # function's computation is native (_native.Computation); these serve
    # the others (a tier, a cost function, refreshes) and every waiter.
    async def miss(cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        kind, call = flights.claim(cache_key, cache, asyncio.get_running_loop())
        if kind == _FOUND:
            return call
        if kind == _WAIT:
            return await wait(cache_key, args, kwargs, call)
        if kind == _REENTER:
            return await function(*args, **kwargs)
        return await compute(cache_key, args, kwargs, call)

    async def wait(cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any], call: _native.Call) -> Any:
        loop = asyncio.get_running_loop()
        while True:
            # Nothing else runs on this loop between the claim and this.
            if call.task is None:
                call.task = loop.create_future()
                call.task.add_done_callback(_retrieve)
            try:
                # One waiter's cancellation leaves the future to the others.
                return await asyncio.shield(call.task)
            except _native.Abandoned:
                pass
            kind, call = flights.claim(cache_key, cache, loop)
            if kind == _FOUND:
                return call
            if kind == _COMPUTE:
                return await compute(cache_key, args, kwargs, call)

    async def compute(cache_key: Hashable, args: tuple[Any, ...], kwargs: dict[str, Any], call: _native.Call) -> Any:
        call.owner = asyncio.current_task()  # a claim of its key from this task computes it again (reenter)
        outermost = not computing.get()
        token = computing.set(True)
        try:
            result = await fill.fill_async(cache_key, args, kwargs, outermost)
        except BaseException as error:
            computing.reset(token)
            # A cancelled caller's waiters are not cancelled: they compute again.
            outcome = _native.Abandoned() if isinstance(error, asyncio.CancelledError) else error
            flights.settle(cache_key, call, None, outcome, None)
            if call.task is not None and not call.task.done():
                call.task.set_exception(outcome)
            raise
        computing.reset(token)
        flights.settle(cache_key, call, result, None, None)
        if call.task is not None and not call.task.done():
            call.task.set_result(result)
        return result

    if refresher is not None:
        # A hit must look at the result's age: the Python call does.
        async def refreshing(*args: Any, **kwargs: Any) -> Any:
            cache_key = key_of(args, kwargs)
            value = cache.get(cache_key, _MISSING)
            if value is _MISSING:
                return await miss(cache_key, args, kwargs)
            if refresher.due(cache_key):
                refresher.start_task(cache_key, args, kwargs)
            return value

        return _Bindable(refreshing)

    # What a call gives is a real coroutine, named as the function's own
    # are, so that asyncio, inspect and the never-awaited warning treat it as
    # any other: on a hit one that returns the value at once, on a plain
    # function's miss one that awaits the native computation.
    async def hit(value: Any) -> Any:
        return value

    async def computed(computation: _native.Computation) -> Any:
        await computation
        return computation.result

    for coroutine_function in (hit, computed):
        coroutine_function.__name__ = getattr(function, "__name__", coroutine_function.__name__)
        coroutine_function.__qualname__ = getattr(function, "__qualname__", coroutine_function.__qualname__)

    # The key is made and looked up natively (_native.Memo), which _finish
    # marks as a coroutine function.
    if fill.native:
        return _native.Memo(cache, typed, make, computed, _KEYWORDS, function, flights, fill.fixed_cost, hit=hit,
                            wait=wait)
    return _native.Memo(cache, typed, make, miss, _KEYWORDS, hit=hit)


class _Bindable:
    """A memoized function that Python answers (a refreshing one: a hit
    must look at the result's age), looked up on an instance as the native
    Memo is: bound by `_native.Bound`, whose `invalidate` is bound too."""

    def __init__(self, call: Callable[..., Any]) -> None:
        self._call = call

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._call(*args, **kwargs)

    def __get__(self, instance: object, owner: type | None = None) -> Any:
        return self if instance is None else _native.Bound(self, instance)

    def __reduce__(self) -> str:
        return cast(str, vars(self)["__qualname__"])  # by reference, as functions are pickled (update_wrapper's)

    def __copy__(self) -> _Bindable:
        return self  # as the native Memo's copies are

    def __deepcopy__(self, memo: dict[int, Any]) -> _Bindable:
        return self


def _finish(wrapper: Callable[..., Any], function: Callable[P, R], cache: Cache[Hashable, Any],
            flights: _native.Flights, typed: bool, key_of: Callable[[tuple[Any, ...], dict[str, Any]], Hashable],
            shared: SharedResults | None) -> CachedFunction[P, R]:
    def cache_info() -> CacheInfo:
        stats = cache.stats()
        computed, waited, compute_time, tier_hits, tier_misses = flights.counts()
        return CacheInfo(stats.hits + waited, computed, cache.maxsize, cache.currsize, compute_time, tier_hits,
                         tier_misses)

    def cache_clear() -> None:
        cache.clear()
        flights.reset()
        cache.reset_stats()

    # Invalidation drops the local result first, then the shared one, and
    # keeps a computation of it in flight from storing what it computed
    # from the data as it was.
    def drop_local(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
        cache_key = key_of(args, kwargs)
        flights.invalidated((cache_key,))
        cache.pop(cache_key, None)
        return shared.digest(cache_key) if shared is not None else None

    def drop_all_local() -> None:
        flights.invalidated(None)
        cache.clear()

    invalidate: Callable[..., Any]
    invalidate_all: Callable[[], Any]
    if inspect.iscoroutinefunction(function):
        async def invalidate_async(*args: Any, **kwargs: Any) -> bool:
            digest = drop_local(args, kwargs)
            return await shared.ainvalidate(digest) if shared is not None and digest is not None else True

        async def invalidate_all_async() -> bool:
            drop_all_local()
            return await shared.ainvalidate_all() if shared is not None else True

        invalidate, invalidate_all = invalidate_async, invalidate_all_async
    else:
        def invalidate_blocking(*args: Any, **kwargs: Any) -> bool:
            digest = drop_local(args, kwargs)
            return shared.invalidate(digest) if shared is not None and digest is not None else True

        def invalidate_all_blocking() -> bool:
            drop_all_local()
            return shared.invalidate_all() if shared is not None else True

        invalidate, invalidate_all = invalidate_blocking, invalidate_all_blocking

    def cache_parameters() -> dict[str, Any]:
        return {"maxsize": cache.maxsize, "typed": typed}

    for method in (cache_info, cache_clear, cache_parameters, invalidate, invalidate_all):
        method.__doc__ = getattr(CachedFunction, method.__name__.removesuffix("_async").removesuffix("_blocking")).__doc__
    for method in (cache_info, cache_clear, cache_parameters):
        method.__annotations__ = {}  # signatures of (), as lru_cache's
    functools.update_wrapper(wrapper, function)
    if inspect.iscoroutinefunction(function):
        if sys.version_info >= (3, 12):
            inspect.markcoroutinefunction(wrapper)
        else:
            # Before 3.12 inspect knows a coroutine function by its code
            # only, and takes an object with a function's attributes for
            # one, as it takes Cython's functions.
            for name in ("__code__", "__defaults__", "__kwdefaults__"):
                setattr(wrapper, name, getattr(function, name, None))
    result = cast(Any, wrapper)
    result.cache_parameters = cache_parameters
    result.cache = cache
    result.cache_info = cache_info
    result.cache_clear = cache_clear
    result.invalidate = invalidate
    result.invalidate_all = invalidate_all
    return cast(CachedFunction[P, R], result)


__all__ = ["CacheInfo", "CachedFunction", "cached", "make_key"]
