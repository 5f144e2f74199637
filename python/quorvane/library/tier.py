"""`RedisTier`: a second level behind `@cached`, shared by every process that
talks to the same Redis or Valkey server.

A local miss reads the result with one GET. When there is none, a Lua
script takes a short lock (`SET NX PX`) so that one process computes while
the others poll for its result, up to `lock_timeout`. The computing process
stores the result with another script that writes only if no invalidation
came in between: each key has a version that `invalidate` bumps and each
function an epoch that `invalidate_all` bumps, and the claim reads both.
Invalidations are published on one channel per namespace; every process
listens and drops its local copy. A process whose subscription is lost,
or that has just (re)subscribed, drops every local result the tier covers,
since it may have missed a message.

Every fault of the server is a miss: the call computes locally, one warning
is logged per outage, and the tier rests for `RETRY_INTERVAL` before trying
the server again, so a dead server costs a call at most one client timeout.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import math
import os
import pickle
import threading
import time
import weakref
from collections.abc import Generator, Hashable
from typing import Any, NamedTuple, cast

from quorvane.library.tier_payload import BadPayload, PayloadCodec, Serializer, key_digest

log = logging.getLogger("quorvane")

RETRY_INTERVAL = 0.5  # seconds the tier leaves a server alone after a fault
# A waiting caller polls for another process's result every so often,
# doubling from the first interval up to the last.
_FIRST_POLL, _LAST_POLL = 0.001, 0.032
# How long a key's version outlives its invalidation, at least: a computation
# that began before an invalidation and ends after this may still store.
_VERSION_LIFETIME_MS = 60_000
# The first miss waits this long at most for the subscription to invalidations,
# so that no result is taken from the tier before they can reach it.
_FIRST_SUBSCRIPTION = 1.0

# KEYS: result, lock, version, epoch. ARGV: token, lock ms, lock first ("1" or "0").
# Replies {1, payload} (found), {2, version, epoch} (locked) or {0} (busy).
_CLAIM = """
local function locked()
  if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then
    return {2, redis.call('GET', KEYS[3]) or '', redis.call('GET', KEYS[4]) or ''}
  end
end
local function found()
  local payload = redis.call('GET', KEYS[1])
  if payload then return {1, payload} end
end
if ARGV[3] == '1' then return locked() or found() or {0} end
return found() or locked() or {0}
"""
# KEYS: result, lock, version, epoch. ARGV: token, version, epoch, payload, ttl ms (0: none).
# Stores unless another caller holds the lock or an invalidation came since
# the claim; releases the lock either way. Replies 1 when stored.
_STORE = """
local holder = redis.call('GET', KEYS[2])
if holder and holder ~= ARGV[1] then return 0 end
if holder then redis.call('DEL', KEYS[2]) end
if (redis.call('GET', KEYS[3]) or '') ~= ARGV[2] or (redis.call('GET', KEYS[4]) or '') ~= ARGV[3] then return 0 end
if ARGV[5] == '0' then redis.call('SET', KEYS[1], ARGV[4]) else redis.call('SET', KEYS[1], ARGV[4], 'PX', ARGV[5]) end
return 1
"""
# KEYS: lock. ARGV: token.
_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
"""
# KEYS: result, lock, version. ARGV: version ms, channel, message.
_INVALIDATE = """
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('INCR', KEYS[3])
redis.call('PEXPIRE', KEYS[3], ARGV[1])
redis.call('PUBLISH', ARGV[2], ARGV[3])
return 0
"""
# KEYS: epoch. ARGV: channel, message.
_INVALIDATE_ALL = """
redis.call('INCR', KEYS[1])
redis.call('PUBLISH', ARGV[1], ARGV[2])
return 0
"""

_FAULT: Any = object()  # what a call to a server that failed returns
_PAUSE: Any = object()  # a claim's request to wait before it asks again


class Claim(NamedTuple):
    """What the tier says of a missing result: `found` (with the result, its
    recorded cost and the seconds it has left, 0 for no expiry), or `locked`
    (this caller computes, and stores with `store`), or neither (compute and
    keep it local: the server is down, or the wait for another process ran
    out)."""

    found: bool = False
    value: Any = None
    cost: float = 0.0
    ttl_left: float = 0.0
    locked: bool = False
    token: bytes = b""
    version: bytes = b""
    epoch: bytes = b""


ALONE = Claim()


class RedisTier:
    """Results of `@cached` functions shared through a Redis or Valkey server.

    `client` is a `redis.Redis` (or `valkey.Valkey`) for plain functions, or
    a `redis.asyncio.Redis` for `async def` functions, that returns bytes
    (not `decode_responses=True`). Its timeouts bound how long a call can
    wait for a dead server: give it `socket_timeout`,
    `socket_connect_timeout` and no retries with backoff (redis-py's
    default retries three times over about three seconds), or make the
    tier with `RedisTier.from_url`, which waits at most 0.25 s.

    Keys live under `namespace`. With `secret`, every payload is signed
    (HMAC-SHA256) and one with a bad signature is a miss; without one, any
    client that can write to the database can make every process unpickle
    what it wrote. `serializer` (default: pickle) is anything with
    `dumps` and `loads`, `json` for example. A caller that misses while
    another process computes the same result waits for it up to
    `lock_timeout` seconds, then computes it itself. An argument it cannot
    use raises TypeError or ValueError.

    What it promises:

    - A local hit never touches the network. A local miss reads the server;
      a miss in both is computed by one process while the others wait for
      its result, and the result is stored in both levels (the server's
      copy expires with the function's ttl).
    - `f.invalidate(...)` and `f.invalidate_all()` drop results here, on the
      server and, through a pub/sub channel of the namespace, in every
      other process; a computation that an invalidation overtakes stores
      nothing. A process that loses its subscription drops every local
      result the tier covers.
    - Every fault of the server is a miss: the call computes locally and
      returns its result, one warning per outage goes to the ``quorvane``
      logger, and the tier tries the server again after half a second.
    - Only keys whose equality is their content are shared (None, bools,
      ints, floats, str, bytes, tuples and frozensets of them, types, enum
      members, dates, times, decimals and UUIDs); other keys stay local.

    Example (the client comes with ``pip install "quorvane[redis]"``)::

        tier = quorvane.RedisTier.from_url("redis://localhost:6379/0", secret=b"a key of your own")

        @quorvane.cached(maxsize=4096, ttl=300, shared=tier)
        def report(customer_id: int) -> str: ...
    """

    def __init__(self, client: Any, *, namespace: str = "quorvane", secret: bytes | str | None = None,
                 serializer: Serializer | None = None, lock_timeout: float = 5.0) -> None:
        if not callable(getattr(client, "register_script", None)) or not callable(getattr(client, "pubsub", None)):
            raise TypeError(f"client must be a redis-py or valkey-py client, not {type(client).__name__}")
        pool = getattr(client, "connection_pool", None)
        if pool is not None and getattr(pool, "connection_kwargs", {}).get("decode_responses"):
            raise ValueError("the tier needs a client that returns bytes: make it without decode_responses=True")
        if not isinstance(namespace, str) or not namespace:
            raise TypeError("namespace must be a non-empty str")
        if isinstance(secret, str):
            secret = secret.encode()
        if secret is not None and (not isinstance(secret, bytes) or not secret):
            raise TypeError("secret must be a non-empty bytes or str, or None")
        if serializer is not None and not (callable(getattr(serializer, "dumps", None))
                                           and callable(getattr(serializer, "loads", None))):
            raise TypeError("serializer must have dumps and loads, as pickle and json do")
        if isinstance(lock_timeout, bool) or not isinstance(lock_timeout, (int, float)):
            raise TypeError(f"lock_timeout must be a number of seconds, not {type(lock_timeout).__name__}")
        if not 0 < lock_timeout < math.inf:
            raise ValueError(f"lock_timeout must be a finite number of seconds above 0, not {lock_timeout}")
        self.client = client
        self.namespace = namespace
        self.lock_timeout = float(lock_timeout)
        self.is_async = inspect.iscoroutinefunction(client.execute_command)
        self.codec = PayloadCodec(serializer if serializer is not None else _Pickle(), secret)
        self._claim = client.register_script(_CLAIM)
        self._store = client.register_script(_STORE)
        self._release = client.register_script(_RELEASE)
        self._invalidate = client.register_script(_INVALIDATE)
        self._invalidate_all = client.register_script(_INVALIDATE_ALL)
        self._lock_ms = max(1, math.ceil(self.lock_timeout * 1000))
        self._channel = f"{namespace}:invalidations".encode()
        self._sender = os.urandom(8).hex().encode()  # tells this tier's own messages apart
        self._links: dict[str, weakref.WeakSet[SharedResults]] = {}
        self._state = threading.Lock()  # guards the links, the outage and the listener
        self._outage = False
        self._rest_until = 0.0
        self._warned: set[str] = set()
        self._closed = threading.Event()
        self._subscribed = threading.Event()  # set while the listener is subscribed
        self._missed = False  # whether messages may have been missed since the last subscription
        self._listener: threading.Thread | asyncio.Task[None] | None = None

    @classmethod
    def from_url(cls, url: str, *, timeout: float = 0.25, asynchronous: bool = False, **options: Any) -> RedisTier:
        """A tier over a new redis-py client of `url` (`redis://host:port/db`),
        an asyncio one when `asynchronous`, whose connects and replies time
        out after `timeout` seconds and that does not retry: a call waits at
        most `timeout` for a server that is gone. The other options are the
        tier's."""
        import redis
        import redis.asyncio
        from redis.backoff import NoBackoff

        factory = redis.asyncio.Redis if asynchronous else redis.Redis
        retry = (redis.asyncio.retry.Retry if asynchronous else redis.retry.Retry)(NoBackoff(), 0)
        client = factory.from_url(url, socket_timeout=timeout, socket_connect_timeout=timeout, retry=retry)
        return cls(client, **options)

    def __repr__(self) -> str:
        return f"RedisTier({self.client!r}, namespace={self.namespace!r})"

    def close(self) -> None:
        """Stops listening for invalidations (the listener thread ends within
        a second); local copies are no longer dropped when others invalidate."""
        self._closed.set()
        with self._state:
            listener, self._listener = self._listener, None
        if isinstance(listener, asyncio.Task):
            listener.cancel()

    # The results of one memoized function.

    def _link(self, function: str, cache: Any, misses: Any, keyword_mark: object, ttl: float | None,
             is_async: bool) -> SharedResults:
        """Shares the results of `function` (its qualified name, the same in
        every process) kept locally in `cache`."""
        if is_async != self.is_async:
            raise TypeError("an async def function needs a RedisTier over an asyncio client (redis.asyncio.Redis)"
                            if is_async else
                            "a plain function needs a RedisTier over a blocking client (redis.Redis)")
        results = SharedResults(self, function, cache, misses, keyword_mark, ttl)
        with self._state:
            self._links.setdefault(function, weakref.WeakSet()).add(results)
        return results

    def _linked(self, function: str | None) -> list[SharedResults]:
        with self._state:
            if function is None:
                return [results for links in self._links.values() for results in links]
            return list(self._links.get(function, ()))

    # Faults: a server that fails is left alone for a while, and one warning
    # tells of each outage.

    def _resting(self) -> bool:
        return time.monotonic() < self._rest_until

    def _fault(self, error: BaseException) -> None:
        with self._state:
            self._rest_until = time.monotonic() + RETRY_INTERVAL
            if self._outage:
                return
            self._outage = True
        log.warning("the Redis tier %r failed (%s: %s); results are computed locally until it answers",
                    self.namespace, type(error).__name__, error)

    def _answered(self) -> None:
        if self._outage:
            with self._state:
                was_out, self._outage = self._outage, False
            if was_out:
                log.warning("the Redis tier %r answers again", self.namespace)

    def _warn_once(self, reason: str) -> None:
        with self._state:
            if reason in self._warned:
                return
            self._warned.add(reason)
        log.warning("the Redis tier %r held %s; it was computed again and overwritten",
                    self.namespace, reason)

    def _call(self, command: Any, *args: Any, **kwargs: Any) -> Any:
        # The reply of a command (a client method or a script), or _FAULT
        # when the server failed.
        if self._resting():
            return _FAULT
        try:
            reply = command(*args, **kwargs)
        except Exception as error:  # noqa: BLE001 - any fault of the server or the client is a miss
            self._fault(error)
            return _FAULT
        self._answered()
        return reply

    async def _acall(self, command: Any, *args: Any, **kwargs: Any) -> Any:
        if self._resting():
            return _FAULT
        try:
            reply = await command(*args, **kwargs)
        except Exception as error:  # noqa: BLE001 - any fault of the server or the client is a miss
            self._fault(error)
            return _FAULT
        self._answered()
        return reply

    # Invalidations from other processes.

    def _start_listening(self) -> bool:
        """Starts listening, once: a thread for a blocking client, a task on
        the running loop for an asyncio one (again on a new loop if the
        earlier one has ended). Returns whether it started now: the caller
        then waits for the subscription before it trusts the tier."""
        if isinstance(self._listener, threading.Thread) or self._closed.is_set():
            return False  # a thread listens for as long as the tier lives
        with self._state:
            listener = self._listener
            if isinstance(listener, threading.Thread):
                return False
            if self.is_async:
                loop = asyncio.get_running_loop()
                if listener is not None and not listener.done() and listener.get_loop() is loop:
                    return False
                self._listener = loop.create_task(self._listen_async())
            else:
                self._listener = threading.Thread(target=self._listen, name=f"quorvane tier {self.namespace}",
                                                  daemon=True)
                self._listener.start()
            return True

    def _listen(self) -> None:
        while not self._closed.is_set():
            pubsub = self.client.pubsub()
            try:
                pubsub.subscribe(self._channel)
                while not self._closed.is_set():
                    message = pubsub.get_message(timeout=1.0)
                    if message is not None:
                        self._heard(message)
            except Exception as error:  # noqa: BLE001 - a lost subscription, whatever the cause
                self._lost(error)
            finally:
                self._subscribed.clear()
                try:
                    pubsub.close()
                except Exception:  # noqa: BLE001, S110 - closing what is already broken
                    pass
            self._closed.wait(RETRY_INTERVAL)

    async def _listen_async(self) -> None:
        while not self._closed.is_set():
            pubsub = self.client.pubsub()
            try:
                await pubsub.subscribe(self._channel)
                while not self._closed.is_set():
                    message = await pubsub.get_message(timeout=1.0)
                    if message is not None:
                        self._heard(message)
            except asyncio.CancelledError:
                self._drop(None, None)
                raise
            except Exception as error:  # noqa: BLE001 - a lost subscription, whatever the cause
                self._lost(error)
            finally:
                self._subscribed.clear()
                try:
                    await pubsub.aclose()
                except Exception:  # noqa: BLE001, S110 - closing what is already broken
                    pass
            await asyncio.sleep(RETRY_INTERVAL)

    def _lost(self, error: BaseException) -> None:
        self._missed = True
        self._drop(None, None)
        if not self._closed.is_set():
            self._fault(error)

    def _heard(self, message: dict[str, Any]) -> None:
        kind = message.get("type")
        if kind == "subscribe":
            # Results taken from the tier while no subscription stood may
            # have missed their invalidation. The client may also have
            # reconnected by itself: a second confirmation tells of that.
            if self._missed or self._subscribed.is_set():
                self._missed = False
                self._drop(None, None)
            self._subscribed.set()
        elif kind == "message":
            sender, _, rest = message["data"].partition(b"\n")
            function, _, digest = rest.partition(b"\n")
            if sender != self._sender:
                self._drop(function.decode(), None if digest == b"*" else digest.decode())

    def _drop(self, function: str | None, digest: str | None) -> None:
        """Drops the local copies of one result, or of every result of a
        function, or (function None) of every shared result."""
        for results in self._linked(function):
            results.drop(digest)

    def _message(self, function: str, digest: str) -> bytes:
        return b"\n".join((self._sender, function.encode(), digest.encode()))


class SharedResults:
    """One memoized function's results in a tier: the names of its keys, and
    which local keys stand for which shared results, so that an invalidation
    that names a digest finds the local copy."""

    def __init__(self, tier: RedisTier, function: str, cache: Any, misses: Any, keyword_mark: object,
                 ttl: float | None) -> None:
        self.tier = tier
        self.function = function
        self.cache = cache
        self.misses = misses  # its lock guards local_keys
        self.keyword_mark = keyword_mark
        self.ttl = ttl
        self.ttl_ms = max(1, math.ceil(ttl * 1000)) if ttl else 0
        self.prefix = f"{tier.namespace}:r:{function}:".encode()
        self.epoch_key = f"{tier.namespace}:epoch:{function}".encode()
        self.local_keys: dict[str, Hashable] = {}  # digest -> local key, for results that may be in the tier

    def digest(self, key: Hashable) -> str | None:
        """The key's shared name, remembered; None keeps the result local."""
        digest = key_digest(key, self.keyword_mark)
        if digest is not None:
            with self.misses.lock:
                self.local_keys[digest] = key
                # Forget keys the cache has let go, once they outnumber what it holds.
                if len(self.local_keys) > 2 * len(self.cache) + 1024:
                    in_flight = self.misses.in_flight
                    self.local_keys = {name: kept for name, kept in self.local_keys.items()
                                       if kept in in_flight or kept in self.cache}
                    self.local_keys[digest] = key
        return digest

    def drop(self, digest: str | None) -> None:
        """Drops the local copy of one shared result (digest None: of all),
        and keeps a computation of it in flight here from storing."""
        # The names stay known: a result of the same key may come again.
        with self.misses.lock:
            if digest is None:
                keys = list(self.local_keys.values())
            else:
                key = self.local_keys.get(digest, _FAULT)
                keys = [] if key is _FAULT else [key]
        self.misses.invalidated(keys)
        for key in keys:
            self.cache.pop(key, None)

    def names(self, digest: str) -> list[bytes]:
        name = self.prefix + digest.encode()
        return [name, name + b":lock", name + b":version", self.epoch_key]

    # Finding a result or its lock is a series of requests, a command with
    # its arguments or a pause, that a driver carries out: the blocking and
    # the asyncio drivers differ in nothing else.

    def _claiming(self, digest: str, fresher_than: float | None) -> Generator[tuple[Any, ...], Any, Claim]:
        name = self.prefix + digest.encode()
        payload = yield (self.tier.client.get, name)
        if payload is _FAULT:
            return ALONE
        found = self._found(name, payload) if payload is not None else None
        if found is not None and _fresh(found, fresher_than):
            return found
        names = self.names(digest)
        # Nobody has stored it: the result or the lock, whichever comes. A
        # stale or unreadable one is there: the lock, to store over it.
        token = os.urandom(8).hex().encode()
        arguments = [token, self.tier._lock_ms, int(payload is not None)]
        deadline = time.monotonic() + self.tier.lock_timeout
        pause = _FIRST_POLL
        while True:
            reply = yield (self.tier._claim, names, arguments)
            if reply is _FAULT:
                return ALONE
            if reply[0] == 2:
                return Claim(locked=True, token=token, version=reply[1], epoch=reply[2])
            if reply[0] == 1:
                found = self._found(names[0], reply[1])
                if found is not None and _fresh(found, fresher_than):
                    return found
                arguments[2] = 1
            if time.monotonic() + pause > deadline:
                return ALONE
            yield (_PAUSE, pause)
            pause = min(2 * pause, _LAST_POLL)

    def _found(self, name: bytes, payload: bytes) -> Claim | None:
        """The result in a payload, or None for one nobody may read."""
        try:
            value, cost, expires = self.tier.codec.decode(name, payload)
        except BadPayload as error:
            self.tier._warn_once(str(error))
            return None
        ttl_left = max(expires - time.time(), 0.001) if expires else 0.0
        return Claim(found=True, value=value, cost=cost, ttl_left=ttl_left)

    def _payload(self, name: bytes, value: object, cost: float) -> bytes | None:
        """A computed result's payload, or None when the serializer refuses
        it: such a result stays local."""
        try:
            return self.tier.codec.encode(name, value, cost, time.time() + self.ttl if self.ttl else 0.0)
        except Exception:  # noqa: BLE001 - whatever the serializer raises
            return None

    # The other requests, each carried out by either driver.

    def _store_request(self, digest: str, claim: Claim, value: object, cost: float) -> tuple[Any, ...]:
        """Stores a computed result under the claim's lock; a result the
        serializer refuses stays local, and the lock is released."""
        names = self.names(digest)
        payload = self._payload(names[0], value, cost)
        if payload is None:
            return self._release_request(digest, claim)
        return (self.tier._store, names, [claim.token, claim.version, claim.epoch, payload, self.ttl_ms])

    def _release_request(self, digest: str, claim: Claim) -> tuple[Any, ...]:
        return (self.tier._release, self.names(digest)[1:2], [claim.token])

    def _invalidate_request(self, digest: str) -> tuple[Any, ...]:
        return (self.tier._invalidate, self.names(digest)[:3],
                [_VERSION_LIFETIME_MS, self.tier._channel, self.tier._message(self.function, digest)])

    def _invalidate_all_request(self) -> tuple[Any, ...]:
        return (self.tier._invalidate_all, [self.epoch_key],
                [self.tier._channel, self.tier._message(self.function, "*")])

    # Blocking client.

    def claim(self, digest: str, fresher_than: float | None = None) -> Claim:
        """Finds the result or the lock, waiting for another process's
        computation up to the lock timeout. With `fresher_than` (a refresh),
        takes only a result with more than that many seconds left."""
        if self.tier._start_listening() and not self.tier._subscribed.wait(_FIRST_SUBSCRIPTION):
            self.tier._missed = True
        steps = self._claiming(digest, fresher_than)
        try:
            request = next(steps)
            while True:
                if request[0] is _PAUSE:
                    time.sleep(request[1])
                    request = steps.send(None)
                else:
                    request = steps.send(self.tier._call(*request))
        except StopIteration as done:
            return cast(Claim, done.value)

    def store(self, digest: str, claim: Claim, value: object, cost: float) -> None:
        self.tier._call(*self._store_request(digest, claim, value, cost))

    def release(self, digest: str, claim: Claim) -> None:
        """Lets the others compute: this caller's computation failed."""
        self.tier._call(*self._release_request(digest, claim))

    def invalidate(self, digest: str) -> None:
        """Drops a result from the tier, and from every process's local
        cache (this one's other copies of the function included)."""
        self.tier._drop(self.function, digest)
        self.tier._call(*self._invalidate_request(digest))

    def invalidate_all(self) -> None:
        self.tier._drop(self.function, None)
        if self.tier._call(*self._invalidate_all_request()) is _FAULT:
            return
        try:
            names = list(self.tier.client.scan_iter(match=_glob_escaped(self.prefix) + b"*", count=1000))
            for start in range(0, len(names), 1000):
                self.tier.client.unlink(*names[start:start + 1000])
        except Exception as error:  # noqa: BLE001 - any fault of the server is logged, never raised
            self.tier._fault(error)

    # asyncio client: the same steps, awaited.

    async def aclaim(self, digest: str, fresher_than: float | None = None) -> Claim:
        if self.tier._start_listening():
            waited_until = time.monotonic() + _FIRST_SUBSCRIPTION
            while not self.tier._subscribed.is_set():
                if time.monotonic() > waited_until:
                    self.tier._missed = True
                    break
                await asyncio.sleep(_FIRST_POLL)
        steps = self._claiming(digest, fresher_than)
        try:
            request = next(steps)
            while True:
                if request[0] is _PAUSE:
                    await asyncio.sleep(request[1])
                    request = steps.send(None)
                else:
                    request = steps.send(await self.tier._acall(*request))
        except StopIteration as done:
            return cast(Claim, done.value)

    async def astore(self, digest: str, claim: Claim, value: object, cost: float) -> None:
        await self.tier._acall(*self._store_request(digest, claim, value, cost))

    async def arelease(self, digest: str, claim: Claim) -> None:
        await self.tier._acall(*self._release_request(digest, claim))

    async def ainvalidate(self, digest: str) -> None:
        self.tier._drop(self.function, digest)
        await self.tier._acall(*self._invalidate_request(digest))

    async def ainvalidate_all(self) -> None:
        self.tier._drop(self.function, None)
        if await self.tier._acall(*self._invalidate_all_request()) is _FAULT:
            return
        try:
            names = [name async for name in self.tier.client.scan_iter(match=_glob_escaped(self.prefix) + b"*",
                                                                       count=1000)]
            for start in range(0, len(names), 1000):
                await self.tier.client.unlink(*names[start:start + 1000])
        except Exception as error:  # noqa: BLE001 - any fault of the server is logged, never raised
            self.tier._fault(error)


def _fresh(found: Claim, fresher_than: float | None) -> bool:
    """Whether a result found will do: a refresh needs one with more time left than its own."""
    return fresher_than is None or not found.ttl_left or found.ttl_left > fresher_than


class _Pickle:
    """pickle at its highest protocol."""

    @staticmethod
    def dumps(value: Any) -> bytes:
        return pickle.dumps(value, pickle.HIGHEST_PROTOCOL)

    @staticmethod
    def loads(data: bytes) -> Any:
        return pickle.loads(data)


def _glob_escaped(text: bytes) -> bytes:
    for special in (b"\\", b"*", b"?", b"[", b"]"):
        text = text.replace(special, b"\\" + special)
    return text


__all__ = ["ALONE", "RETRY_INTERVAL", "Claim", "RedisTier", "SharedResults"]
