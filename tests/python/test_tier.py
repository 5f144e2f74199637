"""@cached(shared=RedisTier(...)) against a real redis-server that the tests
start on a free loopback port. Two tiers over two clients in one process
stand for two processes (each hears the other's invalidations, not its
own); the worker tests use real processes."""

import asyncio
import collections
import functools
import gc
import json
import math
import operator
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
import uuid
import warnings
from pathlib import Path

import pytest
import redis
import redis.asyncio

import quorvane
from bounded import finishes
from quorvane.library.memoize import _KEYWORDS
from quorvane.library.tier_payload import BadPayload, PayloadCodec, key_digest
from redis_server import RedisCluster, RedisServer

HERE = Path(__file__).parent


@pytest.fixture(scope="module")
def server():
    running = RedisServer().start()
    yield running
    running.close()


@pytest.fixture(scope="module")
def cluster():
    running = RedisCluster().start()
    yield running
    running.close()


@pytest.fixture(params=["server", "cluster"])
def backend(request):
    """A test that takes this runs on one server and on a three-node cluster."""
    return request.getfixturevalue(request.param)


@pytest.fixture
def make_tier(server, request):
    """Makes tiers in one fresh namespace, on the test's backend (one server
    unless it takes `backend`), and closes them with their clients."""
    namespace = f"test-{uuid.uuid4().hex[:8]}"
    made = []
    default = request.getfixturevalue("backend") if "backend" in request.fixturenames else server

    def make(on=None, **options):
        client = (on or default).client()
        tier = quorvane.RedisTier(client, namespace=namespace, **options)
        made.append(tier)
        return tier

    yield make
    for tier in made:
        tier.close()
        tier.client.close()


def eventually(condition, seconds=2.0):
    """Whether `condition()` holds within `seconds` (messages and threads
    take their time)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def memoized(tier, computed, **options):
    """A function of the same name in every call, memoized through `tier`;
    each computation appends its argument to `computed`."""

    def square(x):
        computed.append(x)
        return x * x

    return quorvane.cached(maxsize=100, shared=tier, name=f"{__name__}.square", **options)(square)


def keys_in(tier):
    everywhere = {"target_nodes": tier.client.PRIMARIES} if tier.is_cluster else {}
    return sorted(tier.client.keys(f"{tier.namespace}:*", **everywhere))


def names_of(tier, key, function=f"{__name__}.square"):
    """The names of a result in the tier: the result, its lock, its version
    and its shard's epoch."""
    (results,) = tier._linked(function)
    return results.names(key_digest(key, _KEYWORDS))


# Keys and payloads.

@pytest.mark.parametrize("left, right, same", [
    ((1, "a", b"b", None, True, 2.5), (1, "a", b"b", None, True, 2.5), True),
    (frozenset({"x", "y", "z"}), frozenset({"z", "y", "x"}), True),
    ((1,), (1.0,), False),
    ((1,), (True,), False),
    (("ab", "c"), ("a", "bc"), False),
    (((1, 2), 3), (1, (2, 3)), False),
    ((1, _KEYWORDS, "x", 2), (1, "x", 2), False),
    ((10**5000,), (10**5000,), True),  # past the int-to-decimal digit limit
    ((-255,), (255,), False),
])
def test_key_digests_follow_content_not_identity(left, right, same):
    assert (key_digest(left, _KEYWORDS) == key_digest(right, _KEYWORDS)) is same


@pytest.mark.parametrize("key", [object(), (1, object()), 1.5j, type("Local", (), {})()])
def test_keys_whose_equality_a_process_cannot_show_stay_local(key):
    assert key_digest(key, _KEYWORDS) is None


def test_a_key_digest_is_the_same_in_another_process_with_other_string_hashes():
    expression = "(frozenset({'alpha', 'beta', 'gamma', 'delta'}), 'x', 3.5, int)"
    script = f"from quorvane.library.tier_payload import key_digest; print(key_digest({expression}, None))"
    digests = {
        subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                       env={**os.environ, "PYTHONHASHSEED": seed}).stdout.strip()
        for seed in ("1", "2", "3")
    }
    assert digests == {key_digest(eval(expression), None)}


@pytest.mark.parametrize("tamper, reason", [
    (lambda payload: payload[:-1] + bytes([payload[-1] ^ 1]), "bad signature"),
    (lambda payload: bytes([9]) + payload[1:], "unknown format version 9"),
    (lambda payload: payload[:5], "corrupt"),
    # The epoch and the version it was computed under are signed: an old
    # payload cannot be made to pass for a current one.
    (lambda payload: payload[:18] + (4).to_bytes(8, "little") + payload[26:], "bad signature"),
    (lambda payload: payload[:26] + (8).to_bytes(8, "little") + payload[34:], "bad signature"),
])
def test_payloads_that_cannot_be_trusted_or_read_are_refused(tamper, reason):
    codec = PayloadCodec(pickle, b"secret")
    payload = codec.encode(b"name", {"a": 1}, 2.5, 1e9, 3, 7)
    assert codec.decode(b"name", payload) == ({"a": 1}, 2.5, 1e9, 3, 7)
    with pytest.raises(BadPayload, match=reason):
        codec.decode(b"name", tamper(payload))
    with pytest.raises(BadPayload, match="bad signature"):  # replayed under another key
        codec.decode(b"other", payload)
    with pytest.raises(BadPayload, match="unsigned"):
        codec.decode(b"name", PayloadCodec(pickle, None).encode(b"name", 1, 1.0, 0.0, 0, 0))


@pytest.mark.parametrize("options, error, message", [
    ({"lock_timeout": 0}, ValueError, "lock_timeout must be"),
    ({"lock_timeout": "1"}, TypeError, "lock_timeout must be"),
    ({"secret": 5}, TypeError, "secret must be"),
    ({"serializer": object()}, TypeError, "serializer must have dumps and loads"),
    ({"namespace": ""}, TypeError, "namespace must be"),
    ({"namespace": "a{b}"}, ValueError, "namespace must not hold braces"),
])
def test_bad_tier_settings_are_refused(server, options, error, message):
    client = server.client()
    with pytest.raises(error, match=message):
        quorvane.RedisTier(client, **options)
    client.close()


@pytest.mark.parametrize("timeout, error, message", [
    (0, ValueError, "^timeout must be a finite number of seconds above 0, not 0$"),
    (-1, ValueError, "^timeout must be a finite number of seconds above 0, not -1$"),
    (math.inf, ValueError, "^timeout must be a finite number of seconds above 0, not inf$"),
    ("1", TypeError, "^timeout must be a number of seconds, not str$"),
    (True, TypeError, "^timeout must be a number of seconds, not bool$"),
])
def test_a_tier_from_a_url_refuses_a_timeout_it_cannot_use(server, timeout, error, message):
    with pytest.raises(error, match=message):
        quorvane.RedisTier.from_url(server.url, timeout=timeout)


def test_a_function_without_a_name_of_its_own_must_be_named_to_share(make_tier):
    tier = make_tier()

    def make(factor, **named):
        def scaled(x):
            return factor * x

        return quorvane.cached(shared=tier, **named)(scaled)

    for unnamed in (make, lambda factor: quorvane.cached(shared=tier)(lambda x: factor * x),
                    lambda factor: quorvane.cached(shared=tier)(functools.partial(operator.mul, factor))):
        with pytest.raises(TypeError, match=r"give it one, unique to what it computes: "
                                            r"@cached\(shared=tier, name='\.\.\.'\)$"):
            unnamed(2)
    double, triple = make(2, name="double"), make(3, name="triple")
    assert (double(5), triple(5)) == (10, 15)

    def compute(x):
        return -x

    compute.__module__, compute.__qualname__ = "__main__", "compute"  # a script's own
    assert quorvane.cached(shared=tier)(compute)(5) == -5 and tier._linked("__main__.compute")
    with pytest.raises(TypeError, match="^name names a function's results in a shared tier: it needs shared=$"):
        quorvane.cached(name="compute")
    with pytest.raises(TypeError, match="^name must be a non-empty str, not ''$"):
        quorvane.cached(shared=tier, name="")


def test_the_client_must_return_bytes_and_suit_the_function(server):
    text_client = server.client(decode_responses=True)
    with pytest.raises(ValueError, match="returns bytes"):
        quorvane.RedisTier(text_client)
    text_client.close()
    with pytest.raises(TypeError, match="redis-py or valkey-py client"):
        quorvane.RedisTier(object())
    tier = quorvane.RedisTier(server.client())
    with pytest.raises(TypeError, match="needs a RedisTier over an asyncio client"):
        quorvane.cached(shared=tier)(asyncio.sleep)
    with pytest.raises(TypeError, match="shared must be a quorvane.RedisTier"):
        quorvane.cached(shared=tier.client)
    tier.close()
    tier.client.close()


# Sharing.

def test_a_result_computed_once_is_shared_with_its_cost_and_remaining_ttl(backend, make_tier):
    here, there = [], []
    tier = make_tier()
    first = memoized(tier, here, cost=lambda result: 7.5, ttl=60)
    second = memoized(make_tier(), there, cost=lambda result: 7.5, ttl=60)
    assert [first(3), first(3), second(3), second(3)] == [9, 9, 9, 9]
    assert (here, there) == ([3], [])
    info = first.cache_info()
    assert (info.hits, info.misses, info.tier_hits, info.tier_misses) == (1, 1, 0, 1)
    info = second.cache_info()
    assert (info.hits, info.misses, info.tier_hits, info.tier_misses) == (1, 1, 1, 0)
    # The tier's copy expires with the ttl; a tier hit is kept locally for
    # what is left of it, with the cost its computation recorded.
    (name,) = keys_in(tier)
    assert 0 < tier.client.pttl(name) <= 60_000
    assert 0 < second.cache._deadline(3) - time.monotonic() <= 60
    assert [entry[2] for entry in second.cache._entries()] == [7.5]


def test_keys_that_must_stay_local_never_reach_the_tier(make_tier):
    computed = []
    tier = make_tier()
    first, second = memoized(tier, computed), memoized(make_tier(), computed)
    marker = type("Marker", (), {"__mul__": lambda self, other: 4})()
    assert first(marker) == second(marker) == 4
    assert computed == [marker, marker]
    assert keys_in(tier) == []


def test_workers_in_separate_processes_compute_each_key_once(backend, make_tier):
    tier = make_tier()
    workers = [subprocess.Popen(
        [sys.executable, "-c", "import tier_worker; tier_worker.serve()", backend.url, tier.namespace],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=HERE) for _ in range(3)]

    def answers(command):
        for worker in workers:
            worker.stdin.write(command + "\n")
            worker.stdin.flush()
        return [json.loads(worker.stdout.readline()) for worker in workers]

    try:
        assert [json.loads(worker.stdout.readline()) for worker in workers] == ["ready"] * 3
        keys = " ".join(str(key) for key in range(40))
        assert answers(f"call {keys}") == [[0] * 40] * 3
        assert [int(tier.client.get(f"computed:{key}")) for key in range(40)] == [1] * 40
        # An invalidation reaches every worker's local copy.
        tier.client.set("truth:7", 49)
        assert answers("call 7") == [[0]] * 3
        tier_worker = pytest.importorskip("tier_worker")
        quorvane.cached(shared=tier)(tier_worker.lookup).invalidate(7)
        assert eventually(lambda: answers("call 7") == [[49]] * 3)
        assert int(tier.client.get("computed:7")) == 2
    finally:
        for worker in workers:
            worker.stdin.close()
            worker.wait(10)
            worker.stdout.close()


def test_invalidation_drops_a_result_here_in_the_tier_and_in_other_processes(backend, make_tier):
    truth = {1: "old", 2: "old"}
    tier, other_tier = make_tier(), make_tier()

    def read(key):
        return truth[key]

    here, there = (quorvane.cached(shared=on, name="read")(read) for on in (tier, other_tier))
    assert [here(1), there(1), here(2), there(2)] == ["old"] * 4
    truth.update({1: "new", 2: "new"})
    here.invalidate(1)
    assert here(1) == "new"
    assert eventually(lambda: 1 not in there.cache)
    assert [there(1), there(2)] == ["new", "old"]
    here.invalidate_all()
    assert eventually(lambda: 2 not in there.cache)
    # What is left is each shard's epoch, which keeps older payloads from being read.
    assert keys_in(tier) == sorted(f"{tier.namespace}:{{read/{shard:x}}}:epoch".encode() for shard in range(16))
    assert there(2) == "new"


def test_a_computation_that_an_invalidation_overtakes_stores_nothing(backend, make_tier):
    started, finish = threading.Event(), threading.Event()
    tier = make_tier()

    def slow(key):
        started.set()
        finish.wait(10)
        return "computed before the invalidation"

    memoized_slow = quorvane.cached(shared=tier, name="slow")(slow)
    caller = threading.Thread(target=memoized_slow, args=(1,))
    caller.start()
    assert started.wait(10)
    memoized_slow.invalidate(1)
    finish.set()
    caller.join(10)
    assert 1 not in memoized_slow.cache
    assert [name for name in keys_in(tier) if not name.endswith(b":version")] == []


def test_a_caller_waits_for_another_process_then_computes_alone(make_tier):
    computed = []
    tier = make_tier(lock_timeout=0.2)
    square = memoized(tier, computed)
    # Another process holds the lock and never stores: after the lock
    # timeout the caller computes and keeps the result to itself.
    lock = names_of(tier, 5)[1]
    tier.client.set(lock, b"another", px=10_000)
    started = time.monotonic()
    assert square(5) == 25
    assert 0.15 <= time.monotonic() - started < 2
    assert computed == [5]
    assert keys_in(tier) == [lock]
    # A computation that raises releases its lock: the others need not wait.
    tier.client.delete(lock)

    @quorvane.cached(shared=tier, name="failing")
    def failing(key):
        raise LookupError(key)

    with pytest.raises(LookupError):
        failing(1)
    assert keys_in(tier) == []


def test_a_computation_never_waits_for_a_lock_it_holds(make_tier):
    tier = make_tier(lock_timeout=30)
    computed = []

    @quorvane.cached(maxsize=8, shared=tier, name="f")
    def f(x):
        computed.append(x)
        return "." + f(x) + "." if len(computed) == 1 else str(x)

    started = time.monotonic()
    assert finishes(lambda: f(20)) == ".20." and computed == [20, 20]
    # What no local flight knows of (a refresh's computation): a thread that
    # holds a result's lock is told to compute alone, at once.
    results = tier._link("tests.held", quorvane.Cache(8), quorvane._native.Flights(), _KEYWORDS, None, False)
    digest = results.digest(5)
    held = results.claim(digest)
    assert held.locked and results.claim(digest) == quorvane.library.tier.ALONE
    results.store(digest, held, 25, 1.0)
    assert results.claim(digest).value == 25
    assert time.monotonic() - started < 5


def test_forged_and_corrupt_payloads_are_misses_recomputed_and_overwritten(make_tier, caplog):
    computed = []
    tier = make_tier(secret="s3cret")
    square = memoized(tier, computed)
    forger = PayloadCodec(pickle, b"guess")
    name = names_of(tier, 4)[0]
    for planted in (forger.encode(name, "evil", 1.0, 0.0, 0, 0), b"\x01\x01garbage", b"\x07" + bytes(30)):
        tier.client.set(name, planted)
        square.cache.clear()
        assert square(4) == 16
        assert tier.codec.decode(name, tier.client.get(name))[0] == 16
    assert computed == [4, 4, 4]
    warnings = [record.getMessage() for record in caplog.records if record.name == "quorvane"]
    assert len(warnings) == 3
    assert all("computed again and overwritten" in warning for warning in warnings)


def test_a_serializer_other_than_pickle(make_tier):
    tier = make_tier(serializer=json)
    computed = []
    first, second = memoized(tier, computed), memoized(make_tier(serializer=json), computed)
    assert first(6) == second(6) == 36
    (name,) = keys_in(tier)
    assert tier.client.get(name).endswith(b"36")
    assert computed == [6]


def test_refresh_ahead_refreshes_the_tiers_copy(make_tier):
    version = [1]
    tier = make_tier()

    def read(key):
        return version[0]

    def cached(on):
        return quorvane.cached(shared=on, name="read", ttl=3, refresh=0.1)(read)

    here, there = cached(tier), cached(make_tier())
    stored = time.monotonic()
    assert here(1) == 1
    version[0] = 2
    # Due after 0.1 s: a hit answers at once and refreshes in the background,
    # long before the result would expire.
    assert eventually(lambda: here(1) == 2)
    assert time.monotonic() - stored < 2
    (name,) = keys_in(tier)
    assert tier.codec.decode(name, tier.client.get(name))[0] == 2
    assert tier.client.pttl(name) > 2000
    assert there(1) == 2


# Faults.

def test_a_stopped_server_costs_a_call_nothing_but_its_function_and_one_warning(caplog):
    server = RedisServer().start()
    client = redis.Redis(host="127.0.0.1", port=server.port, socket_timeout=0.2, socket_connect_timeout=0.2,
                         retry=redis.retry.Retry(redis.backoff.NoBackoff(), 0))
    tier = quorvane.RedisTier(client, namespace="outage")
    computed = []
    square = memoized(tier, computed)
    try:
        assert square(1) == 1
        server.stop()
        started = time.monotonic()
        assert [square(key) for key in range(2, 40)] == [key * key for key in range(2, 40)]
        assert time.monotonic() - started < 1
        server.start()  # with its data lost: the tier stores again once it answers
        fresh = iter(range(100, 10_000))
        assert eventually(lambda: square(next(fresh)) and keys_in(tier) != [])
        square.cache.clear()
        assert square(1) == 1
        assert computed.count(1) == 2
        messages = [record.getMessage() for record in caplog.records if record.name == "quorvane"]
        assert [message.split(" (")[0] for message in messages] == [
            "the Redis tier 'outage' failed", "the Redis tier 'outage' answers again"]
    finally:
        tier.close()
        client.close()
        server.close()


def test_a_lost_subscription_drops_every_shared_result_then_resubscribes(make_tier):
    computed = []
    tier, other_tier = make_tier(), make_tier()
    here, there = memoized(tier, computed), memoized(other_tier, computed)
    assert [here(2), here(3), there(2)] == [4, 9, 4]
    assert eventually(lambda: tier.client.pubsub_numsub(tier._channel)[0][1] == 2)
    tier.client.client_kill_filter(_type="pubsub")
    assert eventually(lambda: len(here.cache) == 0 and len(there.cache) == 0)
    assert eventually(lambda: tier.client.pubsub_numsub(tier._channel)[0][1] == 2)
    assert [here(2), there(3)] == [4, 9]
    there.invalidate(2)
    assert eventually(lambda: 2 not in here.cache)
    assert computed == [2, 3]


def test_an_async_function_shares_through_an_asyncio_client(server, make_tier):
    # On one server only: redis-py's asyncio cluster client leaves a socket of
    # its initialization for the collector, which fails a run on CPython 3.10.
    namespace = make_tier().namespace
    computed = []

    async def main():
        tiers = [quorvane.RedisTier.from_url(server.url, timeout=1, asynchronous=True, namespace=namespace)
                 for _ in range(2)]

        async def fetch(key):
            computed.append(key)
            await asyncio.sleep(0.01)
            return f"value {key}"

        here, there = (quorvane.cached(shared=tier, name="fetch")(fetch) for tier in tiers)
        results = await asyncio.gather(here(1), there(1), here(1))
        assert results == ["value 1"] * 3
        assert computed == [1]
        assert here.cache_info().tier_hits + there.cache_info().tier_hits == 1
        await asyncio.sleep(0.1)  # both listen by now
        await here.invalidate(1)
        deadline = time.monotonic() + 2
        while 1 in there.cache and time.monotonic() < deadline:
            await asyncio.sleep(0.002)
        assert 1 not in there.cache
        await here.invalidate_all()
        for tier in tiers:
            tier.close()
            await tier.client.aclose()

    asyncio.run(main())
    assert computed == [1]


# Invalidations that must not be lost or overtaken.

@pytest.fixture
def own_server():
    """A server of the test's own, to stop and stall, and a maker of tiers
    over clients with short timeouts and no retries."""
    running = RedisServer().start()
    made = []

    def make(namespace="faults"):
        client = redis.Redis(host="127.0.0.1", port=running.port, socket_timeout=0.25, socket_connect_timeout=0.25,
                             retry=redis.retry.Retry(redis.backoff.NoBackoff(), 0))
        made.append(quorvane.RedisTier(client, namespace=namespace))
        return made[-1]

    yield running, make
    if running.process is not None:
        os.kill(running.process.pid, signal.SIGCONT)
    for tier in made:
        tier.close()
        tier.client.close()
    running.close()


def versioned(tier, truth):
    def read(key):
        return truth[key]

    return quorvane.cached(shared=tier, name="read")(read)


def test_invalidate_all_makes_every_stored_result_unusable_when_it_returns(make_tier):
    truth = dict.fromkeys(range(10), 0)
    tier_a, tier_b = make_tier(), make_tier()
    fa, fb = versioned(tier_a, truth), versioned(tier_b, truth)
    assert [fb(key) for key in range(10)] == [0] * 10
    # Many other keys: deleting the stored results takes a while, and a
    # reader must not find them meanwhile.
    with tier_a.client.pipeline(transaction=False) as pipe:
        for start in range(0, 200_000, 10_000):
            pipe.mset({f"{tier_a.namespace}:other:{n}": 1 for n in range(start, start + 10_000)})
        pipe.execute()
    truth.update(dict.fromkeys(range(10), 1))
    reads, stop = [], threading.Event()

    def reader():
        while not stop.is_set():
            started = time.monotonic()
            reads.append((started, [fb(key) for key in range(10)]))

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        assert fa.invalidate_all() is True
        returned = time.monotonic()
        # A loaded machine may take a while over one round of reads: wait for
        # a few that began late enough, not for a fixed time.
        deadline = returned + 10
        while sum(started > returned + 0.1 for started, _ in list(reads)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        thread.join(10)
    # A read that began 100 ms after it returned (its message has reached fb by then) sees version 1.
    late = [values for started, values in reads if started > returned + 0.1]
    assert late and all(values == [1] * 10 for values in late)


def test_an_invalidation_during_a_stall_is_kept_and_delivered_in_order(own_server):
    server, make = own_server
    truth = {1: 0, 2: 0}
    tier_a = make()
    fa, fb = versioned(tier_a, truth), versioned(make(), truth)
    assert [fb(1), fb(2)] == [0, 0]
    truth.update({1: 1, 2: 1})
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        assert fa.invalidate(1) is False  # it times out: kept, and dropped here at once
        assert 1 not in fa.cache
    finally:
        os.kill(server.process.pid, signal.SIGCONT)
    fa.invalidate(2)  # the tier rests after the fault: kept too, after 1
    # The listener delivers them within a second of the server answering.
    assert eventually(lambda: not tier_a._pending, 1.5)
    # A process started now, and the other one, read neither stored result.
    assert [versioned(make(), truth)(key) for key in (1, 2)] == [1, 1]
    assert [fb(1), fb(2)] == [1, 1]


# A process that invalidates while the server is down, then waits for a
# line on stdin and exits.
INVALIDATES_AND_EXITS = """
import sys
import quorvane
tier = quorvane.RedisTier.from_url(sys.argv[1], namespace="exiting")
square = quorvane.cached(shared=tier, name="exiting.square")(lambda x: x * x)
print(square.invalidate(1), flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("server_comes_back", [True, False])
def test_invalidations_pending_at_exit_are_delivered_or_told_of(server_comes_back):
    server = RedisServer()  # its port, on which nothing listens until it starts
    try:
        child = subprocess.Popen([sys.executable, "-c", INVALIDATES_AND_EXITS, server.url], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "False\n"
        if server_comes_back:
            server.start()
        started = time.monotonic()
        stdout, stderr = child.communicate("\n", timeout=30)
        assert child.returncode == 0
        if server_comes_back:
            # The version key the invalidation bumps: the server took it.
            with server.client() as client:
                assert client.keys("exiting:*") and "never took" not in stderr
        else:
            assert "the Redis tier 'exiting' exits with 1 invalidations the server never took" in stderr
            assert time.monotonic() - started < 0.25 + 2  # one try within the timeout, and the interpreter's exit
    finally:
        server.close()


def test_an_outage_degrades_to_a_local_cache_and_waits_no_longer_than_the_timeout(own_server):
    server, make = own_server
    computed = []
    square = memoized(make(), computed)
    server.stop()
    calls = []
    for _ in range(5):
        started = time.monotonic()
        assert square(7) == 49
        calls.append(time.monotonic() - started)
    assert computed == [7] and square.cache_info().hits == 4
    assert max(calls) < 0.25 + 0.5  # the client's timeout, and a margin for a loaded machine
    # With no server from the start, the first call waits no longer either.
    first = memoized(make("never"), computed)
    started = time.monotonic()
    assert first(8) == 64
    assert time.monotonic() - started < 0.25 + 0.5
    assert [first(8) for _ in range(3)] == [64] * 3 and computed == [7, 8]


def test_a_payload_written_back_after_its_invalidation_or_expiry_is_a_miss(backend, make_tier):
    truth = {1: "old", 2: "old"}
    tier = make_tier(secret="s3cret")

    def read(key):
        return truth[key]

    forever, short = quorvane.cached(shared=tier, name="read")(read), quorvane.cached(shared=tier, name="read", ttl=1)(read)
    assert [forever(1), short(2)] == ["old", "old"]
    results = tier._linked("read")[0]  # both share the function's names
    names = {key: results.names(key_digest(key, _KEYWORDS))[0] for key in (1, 2)}
    saved = {key: tier.client.get(name) for key, name in names.items()}
    truth.update({1: "new", 2: "new"})
    forever.invalidate(1)
    tier.client.set(names[1], saved[1])  # its key's version has moved on
    time.sleep(1.2)
    tier.client.set(names[2], saved[2])  # its signed expiry has passed
    reader = make_tier(secret="s3cret")
    assert [quorvane.cached(shared=reader, name="read")(read)(key) for key in (1, 2)] == ["new", "new"]


def test_a_wrong_type_under_one_key_is_that_keys_miss_not_an_outage(backend, make_tier, caplog):
    computed = []
    tier, other = make_tier(), make_tier()
    here, there = memoized(tier, computed), memoized(other, computed)
    tier.client.rpush(names_of(tier, 1)[0], b"not a payload")
    assert [here(1), here(1)] == [1, 1]  # computed here, kept here
    assert [here(key) for key in range(2, 12)] == [key * key for key in range(2, 12)]
    assert [there(key) for key in range(2, 12)] == [key * key for key in range(2, 12)]
    assert computed == list(range(1, 12)) and there.cache_info().tier_hits == 10
    assert there(1) == 1 and tier.key_faults + other.key_faults == collections.Counter(WRONGTYPE=2)
    warnings = [record.getMessage() for record in caplog.records if record.name == "quorvane"]
    assert len(warnings) == 2 and all("holds a key it cannot use (WRONGTYPE" in warning for warning in warnings)


def test_a_cluster_node_killed_and_restarted_costs_no_call_an_exception_and_sharing_comes_back():
    nodes = RedisCluster().start()
    tiers = [quorvane.RedisTier.from_url(nodes.url, namespace="restart") for _ in range(2)]
    computed = []
    here, there = (memoized(tier, computed) for tier in tiers)
    try:
        assert [here(key) for key in range(30)] == [key * key for key in range(30)]
        nodes.stop_node(1)  # SIGKILL: a third of the slots are gone, and the cluster is down
        assert [here(key) for key in range(30, 40)] == [there(key) for key in range(30, 40)]
        nodes.start_node(1)
        nodes.wait_until_ok()
        fresh = iter(range(1000, 100_000))

        def shared_again():
            key = next(fresh)
            here(key)
            return there(key) == key * key and there.cache_info().tier_hits > 0

        assert eventually(shared_again, 10.0)
    finally:
        for tier in tiers:
            tier.close()
            tier.client.close()
        nodes.close()
        # redis-py's cluster client drops the nodes it replaced after the
        # failure with their connections open: they are collected here,
        # unreported, rather than at the end of the run.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            gc.collect()
