"""`RedisTier`: a second level behind `@cached`, shared by every process that
talks to the same Redis or Valkey server, or Redis Cluster.

Layout. A function's results are spread over `SHARDS` hash tags: a result,
its lock and its key's version live under the tag of the result's shard,
beside that shard's copy of the function's epoch, so that every script
touches keys of one hash slot, as Redis Cluster requires, and a function's
results still spread over the cluster.

A local miss reads the result, the key's version and the function's epoch
with one MGET. When there is no result it can use, a script takes a short
lock (`SET NX PX`) so that one process computes while the others poll for
its result, up to `lock_timeout`. The computing process stores the result
with another script that writes only if no invalidation came in between:
`invalidate` bumps the key's version and `invalidate_all` the function's
epoch in every shard, and the claim reads both. A payload records the epoch
and version it was computed under, signed with it, and a read refuses one
older than the current ones: an invalidation takes effect on the server when
it returns, and deleting the stored results is only cleanup.

Invalidations are published on one channel per namespace (Redis Cluster
carries it to every node); every process listens and drops its local copy.
An invalidation that cannot reach the server is kept, in order, and
delivered as soon as the server answers, before this process reads or
writes any result in the tier again. A process whose subscription is lost or
goes silent (it pings the server on it every `_HEARTBEAT` seconds) drops
every local result the tier covers, since it may miss messages, and drops
them again once subscribed anew.

Every fault of the server is a miss: the call computes locally and keeps its
result locally, one warning is logged per outage, and the tier rests for
`RETRY_INTERVAL` before trying the server again, so a dead server costs a
call at most one client timeout. A reply that says one key is unusable (a
value of the wrong type under it) is a miss for that key alone.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import inspect
import logging
import math
import os
import pickle
import random
import threading
import time
import weakref
from collections.abc import Awaitable, Callable, Generator, Hashable
from typing import Any, NamedTuple, cast

from quorvane.library.tier_payload import BadPayload, PayloadCodec, Serializer, key_digest

log = logging.getLogger("quorvane")

RETRY_INTERVAL = 0.5  # seconds the tier leaves a server alone after a fault
# Hash tags a function's results are spread over.
SHARDS = 16
# A waiting caller polls for another process's result every so often,
# doubling from the first interval up to the last.
_FIRST_POLL, _LAST_POLL = 0.001, 0.032
# How long a key's version outlives its invalidation, at least: a computation
# that began before an invalidation and ends after this may still store.
# With a ttl it lives until every payload of an older version has expired,
# and without one for ever, so that no old payload written back is taken.
_VERSION_LIFETIME_MS = 60_000
# The listener pings the server this often on its subscription, and takes
# one that says nothing for this long as lost: a server that stalls is
# noticed within a second.
_HEARTBEAT, _SILENCE = 0.25, 0.75
# A lost subscription is tried again this soon: results computed locally
# while it was down are dropped once it stands, and until then they may
# have missed an invalidation that the server, answering again, has taken.
_RESUBSCRIBE = 0.05
# The first call waits at most this long for the first subscription (or the
# client's socket timeout, if shorter) before it trusts the tier.
_FIRST_SUBSCRIPTION = 1.0
# Error replies that concern one key, not the server: a value of another type
# under it.
_KEY_FAULTS = ("WRONGTYPE", "value is not an integer")

# KEYS: result, lock, version, epoch. ARGV: token, lock ms, lock first ("1" or "0").
# Replies {1, payload, version, epoch} (found), {2, version, epoch} (locked) or {0} (busy).
_CLAIM = """
local version, epoch = redis.call('GET', KEYS[3]) or '0', redis.call('GET', KEYS[4]) or '0'
local function locked()
  if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return {2, version, epoch} end
end
local function found()
  local payload = redis.call('GET', KEYS[1])
  if payload then return {1, payload, version, epoch} end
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
if (redis.call('GET', KEYS[3]) or '0') ~= ARGV[2] or (redis.call('GET', KEYS[4]) or '0') ~= ARGV[3] then return 0 end
if ARGV[5] == '0' then redis.call('SET', KEYS[1], ARGV[4]) else redis.call('SET', KEYS[1], ARGV[4], 'PX', ARGV[5]) end
return 1
"""
# KEYS: lock. ARGV: token.
_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
"""
# KEYS: result, lock, version. ARGV: version ms (0: for ever), channel, message.
_INVALIDATE = """
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('INCR', KEYS[3])
if ARGV[1] == '0' then redis.call('PERSIST', KEYS[3]) else redis.call('PEXPIRE', KEYS[3], ARGV[1]) end
redis.call('PUBLISH', ARGV[2], ARGV[3])
return 0
"""

_FAULT: Any = object()  # what a call to a server that failed returns
_KEY_FAULT: Any = object()  # what a call returns whose key holds something unusable
_PAUSE: Any = object()  # a claim's request to wait before it asks again
# A request is a command (a client method or a script) and its arguments, or
# (_PAUSE, seconds); a driver carries it out and sends back the reply.
Request = tuple[Any, ...]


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
    """Results of `@cached` functions shared through a Redis or Valkey server,
    or a Redis Cluster.

    `client` is a `redis.Redis` (or `valkey.Valkey`, or a cluster client:
    `redis.cluster.RedisCluster`, `valkey.cluster.ValkeyCluster`) for plain
    functions, or its asyncio counterpart (`redis.asyncio.Redis`,
    `redis.asyncio.cluster.RedisCluster`) for `async def` functions, that
    returns bytes (not `decode_responses=True`). Its timeouts bound how long
    a call can wait for a dead server: give it `socket_timeout`,
    `socket_connect_timeout` and no retries with backoff (redis-py's
    default retries three times over about three seconds), or make the
    tier with `RedisTier.from_url`, which waits at most 0.25 s.

    Keys live under `namespace` (which holds no braces: they would choose
    the keys' hash slot). With `secret`, every payload is signed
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
      nothing. They return True when the server took the invalidation, and
      False when it could not be reached: the invalidation is then kept and
      delivered, in order, as soon as the server answers, before this
      process reads or writes the tier again. A process that exits with
      invalidations pending tries once more to deliver them, waiting at
      most the client's timeout (an asyncio client, whose loop has ended by
      then, cannot), and logs a warning of those the server never took.
      After True, no process returns an older result once it has read the
      tier or heard the message (within a second of a server that stalls);
      after False, the same holds from its delivery on.
    - A process whose subscription is lost or stalls drops every local
      result the tier covers, and again once it is subscribed anew.
    - Every fault of the server is a miss: the call computes locally and
      keeps its result locally until the tier answers again, one warning
      per outage goes to the ``quorvane`` logger, and the tier tries the
      server again after half a second. A key that holds something the tier
      cannot use (a value of the wrong type) is a miss of that key alone,
      counted in `key_faults` (a `collections.Counter` by kind: "WRONGTYPE"
      or "value is not an integer") and logged once per kind.
    - A payload written back after its expiry, or after an invalidation of
      its key or function, is a miss (with `secret`, it cannot be altered
      to pass).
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
        if _connection_options(client).get("decode_responses"):
            raise ValueError("the tier needs a client that returns bytes: make it without decode_responses=True")
        if not isinstance(namespace, str) or not namespace:
            raise TypeError("namespace must be a non-empty str")
        if "{" in namespace or "}" in namespace:
            raise ValueError(f"namespace must not hold braces, which choose a key's hash slot: {namespace!r}")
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
        self.is_cluster = callable(getattr(client, "get_nodes", None))
        self.codec = PayloadCodec(serializer if serializer is not None else _Pickle(), secret)
        # Replies that said a key holds something unusable, by kind.
        self.key_faults: collections.Counter[str] = collections.Counter()
        self._claim = client.register_script(_CLAIM)
        self._store = client.register_script(_STORE)
        self._release = client.register_script(_RELEASE)
        self._invalidate = client.register_script(_INVALIDATE)
        self._lock_ms = max(1, math.ceil(self.lock_timeout * 1000))
        self._channel = f"{namespace}:invalidations".encode()
        self._sender = os.urandom(8).hex().encode()  # tells this tier's own messages apart
        self._links: dict[str, weakref.WeakSet[SharedResults]] = {}
        self._state = threading.Lock()  # guards the links, the outage, the pending invalidations and the listener
        self._outage = False
        self._rest_until = 0.0
        self._warned: set[str] = set()
        # Invalidations the server has not taken yet, oldest first; the
        # delivery lock is held by the one caller delivering them.
        self._pending: collections.deque[_Invalidation] = collections.deque()
        self._delivery = threading.Lock()
        self._closed = threading.Event()
        self._subscribed = threading.Event()  # set while the listener is subscribed
        self._first_attempt = threading.Event()  # set once the first subscription stood or failed
        self._missed = False  # whether messages may have been missed since the last subscription
        self._listener: threading.Thread | asyncio.Task[None] | None = None
        self._turn = random.randrange(1 << 16)  # which cluster node the next subscription tries
        timeout = _connection_options(client).get("socket_timeout")
        self._first_wait = min(_FIRST_SUBSCRIPTION, timeout) if timeout else _FIRST_SUBSCRIPTION

    @classmethod
    def from_url(cls, url: str | list[str], *, timeout: float = 0.25, asynchronous: bool = False,
                 **options: Any) -> RedisTier:
        """A tier over a new redis-py client of `url` (``redis://host:port/db``),
        an asyncio one when `asynchronous`, whose connects and replies time
        out after `timeout` seconds and that does not retry: a call waits at
        most `timeout` for a server that is gone. A cluster URL
        (``redis+cluster://host:port``) or a list of ``host:port`` nodes
        makes a Redis Cluster client. The other options are the tier's.
        A timeout that is not a finite number of seconds above 0 raises
        TypeError or ValueError."""
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
        if not 0 < timeout < math.inf:
            raise ValueError(f"timeout must be a finite number of seconds above 0, not {timeout}")
        import redis
        import redis.asyncio
        import redis.asyncio.cluster
        import redis.cluster
        from redis.backoff import NoBackoff

        retry = (redis.asyncio.retry.Retry if asynchronous else redis.retry.Retry)(NoBackoff(), 0)
        connection: dict[str, Any] = {"socket_timeout": timeout, "socket_connect_timeout": timeout, "retry": retry}
        client: Any
        if isinstance(url, str) and not url.startswith("redis+cluster://"):
            factory = redis.asyncio.Redis if asynchronous else redis.Redis
            client = factory.from_url(url, **connection)
        else:
            cluster = redis.asyncio.cluster if asynchronous else redis.cluster
            if isinstance(url, str):
                client = cluster.RedisCluster.from_url("redis://" + url.removeprefix("redis+cluster://"),
                                                       **connection)
            else:
                nodes = [cluster.ClusterNode(*_host_and_port(node)) for node in url]
                client = cluster.RedisCluster(startup_nodes=nodes, **connection)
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

    def _link(self, function: str, cache: Any, flights: Any, keyword_mark: object, ttl: float | None,
              is_async: bool) -> SharedResults:
        """Shares the results of `function` (its qualified name, the same in
        every process) kept locally in `cache`."""
        if is_async != self.is_async:
            raise TypeError("an async def function needs a RedisTier over an asyncio client (redis.asyncio.Redis)"
                            if is_async else
                            "a plain function needs a RedisTier over a blocking client (redis.Redis)")
        results = SharedResults(self, function, cache, flights, keyword_mark, ttl)
        with self._state:
            self._links.setdefault(function, weakref.WeakSet()).add(results)
        return results

    def _linked(self, function: str | None) -> list[SharedResults]:
        with self._state:
            if function is None:
                return [results for links in self._links.values() for results in links]
            return list(self._links.get(function, ()))

    # Faults: a server that fails is left alone for a while, and one warning
    # tells of each outage. A reply that concerns one key is that key's miss.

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
                self._rest_until = 0.0
            if was_out:
                log.warning("the Redis tier %r answers again", self.namespace)

    def _key_fault(self, error: BaseException) -> None:
        kind = next(kind for kind in _KEY_FAULTS if kind in str(error))
        with self._state:
            self.key_faults[kind] += 1
            first = self.key_faults[kind] == 1
        if first:
            log.warning("the Redis tier %r holds a key it cannot use (%s); its result is computed locally",
                        self.namespace, error)

    def _warn_once(self, reason: str) -> None:
        with self._state:
            if reason in self._warned:
                return
            self._warned.add(reason)
        log.warning("the Redis tier %r held %s; it was computed again and overwritten",
                    self.namespace, reason)

    def _call(self, command: Any, *args: Any) -> Any:
        # The reply of a command (a client method or a script), _FAULT when
        # the server failed, or _KEY_FAULT when its key holds something unusable.
        if self._resting():
            return _FAULT
        try:
            reply = command(*args)
        except Exception as error:  # noqa: BLE001 - any fault of the server or the client is a miss
            return self._failed(error)
        self._answered()
        return reply

    async def _acall(self, command: Any, *args: Any) -> Any:
        if self._resting():
            return _FAULT
        try:
            reply = await command(*args)
        except Exception as error:  # noqa: BLE001 - any fault of the server or the client is a miss
            return self._failed(error)
        self._answered()
        return reply

    def _failed(self, error: Exception) -> Any:
        if _is_key_fault(error):
            self._answered()
            self._key_fault(error)
            return _KEY_FAULT
        self._fault(error)
        return _FAULT

    # Requests go through a driver, blocking or asyncio: the steps that make
    # them are written once.

    def _drive(self, steps: Generator[Request, Any, Any]) -> Any:
        try:
            request = next(steps)
            while True:
                if request[0] is _PAUSE:
                    time.sleep(request[1])
                    request = steps.send(None)
                else:
                    request = steps.send(self._call(*request))
        except StopIteration as done:
            return done.value

    async def _adrive(self, steps: Generator[Request, Any, Any]) -> Any:
        try:
            request = next(steps)
            while True:
                if request[0] is _PAUSE:
                    await asyncio.sleep(request[1])
                    request = steps.send(None)
                else:
                    request = steps.send(await self._acall(*request))
        except StopIteration as done:
            return done.value

    # Invalidations of this process: kept in order until the server takes them.

    def _invalidation(self, item: _Invalidation) -> Generator[Request, Any, bool]:
        """Delivers `item` after the invalidations still pending; returns
        whether the server took it. The listener delivers what is left as
        soon as the server answers."""
        self._start_listening()
        with self._state:
            self._pending.append(item)
        _UNDELIVERED.add(self)
        yield from self._delivering()
        with self._state:
            return not any(pending is item for pending in self._pending)

    def _delivering(self) -> Generator[Request, Any, bool]:
        """Delivers the pending invalidations, oldest first; returns whether
        none is left. One caller delivers at a time (an invalidation sent
        twice would drop, twice, results computed in between); the others
        wait for it, polling, since an asyncio caller must not block."""
        while self._pending:
            if not self._delivery.acquire(blocking=False):
                yield (_PAUSE, _FIRST_POLL)
                continue
            try:
                while self._pending:
                    item = self._pending[0]
                    for request in item.results.invalidation_requests(item.digest):
                        # A key that holds something unusable takes no
                        # invalidation: it is a miss for every process anyway.
                        if (yield request) is _FAULT:
                            return False
                    with self._state:
                        self._pending.popleft()
            finally:
                self._delivery.release()
        return True

    def _deliver_at_exit(self) -> None:
        """One last try, with the client's timeout, at what is pending. An
        asyncio client cannot be driven once its loop has ended: what it
        leaves pending is only told of."""
        if not self._pending:
            return
        if not self.is_async:
            self._rest_until = 0.0
            self._drive(self._delivering())
        if self._pending:
            log.warning("the Redis tier %r exits with %d invalidations the server never took; other processes "
                        "may return those results until they expire", self.namespace, len(self._pending))

    # Invalidations from other processes.

    def _ready(self) -> bool:
        """Starts listening; whether the tier may be used now. The first
        calls wait for the first subscription (or its failure), at most the
        client's socket timeout: one that is not there by then computes
        locally, and results taken before it are dropped when it stands."""
        self._start_listening()
        if self._first_attempt.is_set() or self._first_attempt.wait(self._first_wait):
            return True
        self._missed = True
        return False

    async def _aready(self) -> bool:
        self._start_listening()
        waited_until = time.monotonic() + self._first_wait
        while not self._first_attempt.is_set():
            if time.monotonic() > waited_until:
                self._missed = True
                return False
            await asyncio.sleep(_FIRST_POLL)
        return True

    def _start_listening(self) -> None:
        """Starts listening, once: a thread for a blocking client, a task on
        the running loop for an asyncio one (again on a new loop if the
        earlier one has ended)."""
        if isinstance(self._listener, threading.Thread) or self._closed.is_set():
            return  # a thread listens for as long as the tier lives
        with self._state:
            listener = self._listener
            if isinstance(listener, threading.Thread):
                return
            if self.is_async:
                loop = asyncio.get_running_loop()
                if listener is not None and not listener.done() and listener.get_loop() is loop:
                    return
                self._listener = loop.create_task(self._listen_async())
            else:
                self._listener = threading.Thread(target=self._listen, name=f"quorvane tier {self.namespace}",
                                                  daemon=True)
                self._listener.start()

    def _new_pubsub(self) -> Any:
        """A pub/sub connection; on a cluster each attempt tries the next
        node, so that one node down does not keep the tier from listening
        (a message published on any node reaches every node)."""
        if not self.is_cluster:
            return self.client.pubsub()
        nodes = sorted(self.client.get_nodes(), key=lambda node: node.name)
        self._turn += 1
        return self.client.pubsub(node=nodes[self._turn % len(nodes)])

    def _listen(self) -> None:
        while not self._closed.is_set():
            pubsub = None
            try:
                pubsub = self._new_pubsub()
                pubsub.subscribe(self._channel)
                heard = pinged = time.monotonic()
                while not self._closed.is_set():
                    message = pubsub.get_message(timeout=_HEARTBEAT)
                    now = time.monotonic()
                    if message is not None:
                        heard = now
                        self._heard(message)
                    if self._pending and self._subscribed.is_set():
                        self._drive(self._delivering())
                    if now - pinged >= _HEARTBEAT:
                        pubsub.ping()
                        pinged = now
                    if now - heard > _SILENCE:
                        raise TimeoutError(f"the subscription said nothing for {_SILENCE} s")
            except Exception as error:  # noqa: BLE001 - a lost subscription, whatever the cause
                self._lost(error)
            finally:
                try:
                    if pubsub is not None:
                        pubsub.close()
                except Exception:  # noqa: BLE001, S110 - closing what is already broken
                    pass
            self._closed.wait(_RESUBSCRIBE)

    async def _listen_async(self) -> None:
        while not self._closed.is_set():
            pubsub = None
            try:
                if self.is_cluster and not self.client.get_nodes():
                    await self.client.initialize()  # an asyncio cluster client learns its nodes on first use
                pubsub = self._new_pubsub()
                await pubsub.subscribe(self._channel)
                heard = pinged = time.monotonic()
                while not self._closed.is_set():
                    message = await pubsub.get_message(timeout=_HEARTBEAT)
                    now = time.monotonic()
                    if message is not None:
                        heard = now
                        self._heard(message)
                    if self._pending and self._subscribed.is_set():
                        await self._adrive(self._delivering())
                    if now - pinged >= _HEARTBEAT:
                        await pubsub.ping()
                        pinged = now
                    if now - heard > _SILENCE:
                        raise TimeoutError(f"the subscription said nothing for {_SILENCE} s")
            except asyncio.CancelledError:
                self._drop(None, None)
                raise
            except Exception as error:  # noqa: BLE001 - a lost subscription, whatever the cause
                self._lost(error)
            finally:
                try:
                    if pubsub is not None:
                        await cast(Callable[[], Awaitable[None]], pubsub.aclose)()
                except Exception:  # noqa: BLE001, S110 - closing what is already broken
                    pass
            await asyncio.sleep(_RESUBSCRIBE)

    def _lost(self, error: BaseException) -> None:
        # Results kept while the subscription stood may miss invalidations
        # from now on; those computed while it is down are dropped when it
        # stands again.
        was_subscribed = self._subscribed.is_set()
        self._subscribed.clear()
        self._missed = True
        if was_subscribed:
            self._drop(None, None)
        self._first_attempt.set()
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
            self._first_attempt.set()
            self._answered()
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


# Tiers that have had invalidations pending: the last try at exit finds them.
_UNDELIVERED: weakref.WeakSet[RedisTier] = weakref.WeakSet()


@atexit.register
def _deliver_pending_at_exit() -> None:
    for tier in list(_UNDELIVERED):
        tier._deliver_at_exit()


class _Invalidation(NamedTuple):
    """One invalidation on its way to the server: of one result, or of all
    (digest None)."""

    results: SharedResults
    digest: str | None


class SharedResults:
    """One memoized function's results in a tier: the names of its keys, and
    which local keys stand for which shared results, so that an invalidation
    that names a digest finds the local copy."""

    def __init__(self, tier: RedisTier, function: str, cache: Any, flights: Any, keyword_mark: object,
                 ttl: float | None) -> None:
        self.tier = tier
        self.function = function
        self.cache = cache
        self.flights = flights  # the function's single flight
        self.lock = threading.Lock()  # guards local_keys
        self.keyword_mark = keyword_mark
        self.ttl = ttl
        self.ttl_ms = max(1, math.ceil(ttl * 1000)) if ttl else 0
        # A key's version outlives every payload of an older one (0: for ever).
        self.version_ms = max(_VERSION_LIFETIME_MS, self.ttl_ms + 1000) if ttl else 0
        # Braces would end the hash tag early.
        self.tag = f"{tier.namespace}:{{{function.replace('{', '(').replace('}', ')')}/"
        self.local_keys: dict[str, Hashable] = {}  # digest -> local key, for results that may be in the tier
        # digest -> the thread (its ident) or asyncio task here that holds
        # its lock: a computation that asks for its own key again (a
        # refresh's, which no local flight knows) computes it again
        # directly instead of waiting for itself until the lock times out.
        self.holders: dict[str, object] = {}

    def digest(self, key: Hashable) -> str | None:
        """The key's shared name, remembered; None keeps the result local."""
        digest = key_digest(key, self.keyword_mark)
        if digest is not None:
            with self.lock:
                self.local_keys[digest] = key
                # Forget keys the cache has let go, once they outnumber what it holds.
                if len(self.local_keys) > 2 * len(self.cache) + 1024:
                    self.local_keys = {name: kept for name, kept in self.local_keys.items()
                                       if self.flights.is_computing(kept) or kept in self.cache}
                    self.local_keys[digest] = key
        return digest

    def drop(self, digest: str | None) -> None:
        """Drops the local copy of one shared result (digest None: of all),
        and keeps a computation of it in flight here from storing."""
        # The names stay known: a result of the same key may come again.
        with self.lock:
            if digest is None:
                keys = list(self.local_keys.values())
            else:
                key = self.local_keys.get(digest, _FAULT)
                keys = [] if key is _FAULT else [key]
        self.flights.invalidated(keys)
        for key in keys:
            self.cache.pop(key, None)

    def names(self, digest: str) -> list[bytes]:
        """The result, its lock, its key's version and its shard's epoch."""
        shard = self.tag + f"{int(digest[:4], 16) % SHARDS:x}}}"
        name = f"{shard}:r:{digest}".encode()
        return [name, name + b":lock", name + b":version", f"{shard}:epoch".encode()]

    def epoch_names(self) -> list[bytes]:
        return [f"{self.tag}{shard:x}}}:epoch".encode() for shard in range(SHARDS)]

    def cleanup_pattern(self) -> bytes:
        """A SCAN pattern of every result, lock and version (not the epochs)."""
        return _glob_escaped(self.tag.encode()) + b"*" + _glob_escaped(b"}:r:") + b"*"

    # Finding a result or its lock is a series of requests that a driver
    # carries out.

    def _claiming(self, digest: str, fresher_than: float | None) -> Generator[Request, Any, Claim]:
        if not (yield from self.tier._delivering()):
            return ALONE
        names = self.names(digest)
        # The result, its key's version and the function's epoch, in one
        # command: they share a hash slot, and MGET costs less than a script
        # (sent as it is: the client's mget wrapper costs a fifth of a round trip).
        reply = yield (self.tier.client.execute_command, "MGET", names[0], names[2], names[3])
        if reply is _FAULT or reply is _KEY_FAULT:
            return ALONE
        payload, version, epoch = reply
        found = self._found(names[0], payload, version, epoch) if payload is not None else None
        if found is not None and _fresh(found, fresher_than):
            return found
        # Nobody has stored it: the result or the lock, whichever comes. A
        # stale or unusable one is there: the lock, to store over it.
        token = os.urandom(8).hex().encode()
        arguments = [token, self.tier._lock_ms, int(payload is not None)]
        deadline = time.monotonic() + self.tier.lock_timeout
        pause = _FIRST_POLL
        while True:
            reply = yield (self.tier._claim, names, arguments)
            if reply is _FAULT or reply is _KEY_FAULT:
                return ALONE
            if reply[0] == 2:
                return Claim(locked=True, token=token, version=reply[1], epoch=reply[2])
            if reply[0] == 1:
                found = self._found(names[0], reply[1], reply[2], reply[3])
                if found is not None and _fresh(found, fresher_than):
                    return found
                arguments[2] = 1
            if time.monotonic() + pause > deadline:
                return ALONE
            yield (_PAUSE, pause)
            pause = min(2 * pause, _LAST_POLL)

    def _found(self, name: bytes, payload: bytes, version: bytes | None, epoch: bytes | None) -> Claim | None:
        """The result in a payload, or None for one nobody may read: one that
        cannot be trusted, or that an invalidation or its expiry made old."""
        try:
            decoded = self.tier.codec.decode(name, payload)
        except BadPayload as error:
            self.tier._warn_once(str(error))
            return None
        now = time.time()
        if decoded.epoch != int(epoch or 0) or decoded.version != int(version or 0) or 0 < decoded.expires <= now:
            return None
        ttl_left = decoded.expires - now if decoded.expires else 0.0
        return Claim(found=True, value=decoded.value, cost=decoded.cost, ttl_left=ttl_left)

    def _payload(self, name: bytes, claim: Claim, value: object, cost: float) -> bytes | None:
        """A computed result's payload, or None when the serializer refuses
        it: such a result stays local."""
        try:
            return self.tier.codec.encode(name, value, cost, time.time() + self.ttl if self.ttl else 0.0,
                                          int(claim.epoch), int(claim.version))
        except Exception:  # noqa: BLE001 - whatever the serializer raises
            return None

    def _storing(self, digest: str, claim: Claim, value: object, cost: float) -> Generator[Request, Any, None]:
        """Stores a computed result under the claim's lock once no invalidation
        is pending; a result the serializer refuses stays local, and the
        lock is released."""
        if not (yield from self.tier._delivering()):
            return
        names = self.names(digest)
        payload = self._payload(names[0], claim, value, cost)
        if payload is None:
            yield self._release_request(digest, claim)
        else:
            yield (self.tier._store, names, [claim.token, claim.version, claim.epoch, payload, self.ttl_ms])

    def _release_request(self, digest: str, claim: Claim) -> Request:
        return (self.tier._release, self.names(digest)[1:2], [claim.token])

    def invalidation_requests(self, digest: str | None) -> list[Request]:
        """What an invalidation of one result (digest None: of all) asks of
        the server: the key's version or every shard's epoch bumped, then
        the message to the other processes."""
        message = self.tier._message(self.function, "*" if digest is None else digest)
        if digest is not None:
            return [(self.tier._invalidate, self.names(digest)[:3],
                     [self.version_ms, self.tier._channel, message])]
        client = self.tier.client
        return [*((client.incr, name) for name in self.epoch_names()), (client.publish, self.tier._channel, message)]

    # Blocking client.

    def _held_by(self, digest: str, owner: object) -> bool:
        with self.lock:
            return owner is not None and self.holders.get(digest) == owner

    def _claimed(self, digest: str, owner: object, claim: Claim) -> Claim:
        if claim.locked:
            with self.lock:
                self.holders[digest] = owner
        return claim

    def _let_go(self, digest: str) -> None:
        with self.lock:
            self.holders.pop(digest, None)

    def claim(self, digest: str, fresher_than: float | None = None) -> Claim:
        """Finds the result or the lock, waiting for another process's
        computation up to the lock timeout. With `fresher_than` (a refresh),
        takes only a result with more than that many seconds left. A thread
        that holds the lock already gets ALONE."""
        owner = threading.get_ident()
        if self._held_by(digest, owner) or not self.tier._ready():
            return ALONE
        return self._claimed(digest, owner, cast(Claim, self.tier._drive(self._claiming(digest, fresher_than))))

    def store(self, digest: str, claim: Claim, value: object, cost: float) -> None:
        try:
            self.tier._drive(self._storing(digest, claim, value, cost))
        finally:
            self._let_go(digest)

    def release(self, digest: str, claim: Claim) -> None:
        """Lets the others compute: this caller's computation failed."""
        try:
            self.tier._call(*self._release_request(digest, claim))
        finally:
            self._let_go(digest)

    def invalidate(self, digest: str) -> bool:
        """Drops a result from every process's local cache (this one's other
        copies of the function included) and from the tier; whether the
        server took it (else it is pending)."""
        self.tier._drop(self.function, digest)
        return cast(bool, self.tier._drive(self.tier._invalidation(_Invalidation(self, digest))))

    def invalidate_all(self) -> bool:
        self.tier._drop(self.function, None)
        if not self.tier._drive(self.tier._invalidation(_Invalidation(self, None))):
            return False
        try:  # the results are unusable already: this only frees their memory
            names = list(self.tier.client.scan_iter(match=self.cleanup_pattern(), count=1000))
            for start in range(0, len(names), 1000):
                self.tier.client.unlink(*names[start:start + 1000])
        except Exception as error:  # noqa: BLE001 - any fault of the server is logged, never raised
            self.tier._fault(error)
        return True

    # asyncio client: the same steps, awaited.

    async def aclaim(self, digest: str, fresher_than: float | None = None) -> Claim:
        owner = asyncio.current_task()
        if self._held_by(digest, owner) or not await self.tier._aready():
            return ALONE
        return self._claimed(digest, owner, cast(Claim, await self.tier._adrive(self._claiming(digest, fresher_than))))

    async def astore(self, digest: str, claim: Claim, value: object, cost: float) -> None:
        try:
            await self.tier._adrive(self._storing(digest, claim, value, cost))
        finally:
            self._let_go(digest)

    async def arelease(self, digest: str, claim: Claim) -> None:
        try:
            await self.tier._acall(*self._release_request(digest, claim))
        finally:
            self._let_go(digest)

    async def ainvalidate(self, digest: str) -> bool:
        self.tier._drop(self.function, digest)
        return cast(bool, await self.tier._adrive(self.tier._invalidation(_Invalidation(self, digest))))

    async def ainvalidate_all(self) -> bool:
        self.tier._drop(self.function, None)
        if not await self.tier._adrive(self.tier._invalidation(_Invalidation(self, None))):
            return False
        try:
            names = [name async for name in self.tier.client.scan_iter(match=self.cleanup_pattern(), count=1000)]
            for start in range(0, len(names), 1000):
                await self.tier.client.unlink(*names[start:start + 1000])
        except Exception as error:  # noqa: BLE001 - any fault of the server is logged, never raised
            self.tier._fault(error)
        return True


def _connection_options(client: Any) -> dict[str, Any]:
    """The options a client makes its connections with, a cluster's too."""
    pool = getattr(client, "connection_pool", None)
    if pool is not None:
        return cast(dict[str, Any], getattr(pool, "connection_kwargs", {}))
    manager = getattr(client, "nodes_manager", None)
    return cast(dict[str, Any], getattr(manager, "connection_kwargs", None) or getattr(client, "connection_kwargs", {}))


def _host_and_port(node: str) -> tuple[str, int]:
    host, _, port = node.rpartition(":")
    return host, int(port)


def _is_key_fault(error: Exception) -> bool:
    """Whether an error reply concerns one key (a value of another type under
    it), not the server."""
    return (any(kind.__name__ == "ResponseError" for kind in type(error).__mro__)
            and any(kind in str(error) for kind in _KEY_FAULTS))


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
