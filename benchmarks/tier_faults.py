"""The Redis tier under a mix of faults, against servers it starts on free
loopback ports: does any caller get an exception, a forged or replayed
value, or a result older than an invalidation?

Worker processes (two threads each) call one memoized function over a few
keys as fast as they can; the function returns the key's version, which a
second server, never faulted, holds. Meanwhile this process bumps a version
and invalidates its key every 40 ms, bumps every version and invalidates
them all every few seconds, writes forged payloads and writes genuine ones
back after their invalidation, and faults the tier's server: killed and
started again (its data lost), then stopped (SIGSTOP) for 3 s. With
--cluster the tier is a three-node Redis Cluster and the faults hit one
node.

A result is stale when its call began more than BOUND after an invalidation
of its key returned True (100 ms, or 1 s on a cluster, where a process whose
subscription is on a stopped node learns of it by its heartbeat), or more
than 1 s after the server answered again following an invalidation that
returned False (pending), and it is older than that invalidation.

  python benchmarks/tier_faults.py [--workers 3] [--seconds 20] [--cluster]
"""

import argparse
import json
import os
import pickle
import random
import signal
import subprocess
import sys
import threading
import time
from bisect import bisect_right
from pathlib import Path

import redis

import quorvane
from quorvane.library.memoize import _KEYWORDS
from quorvane.library.tier_payload import PayloadCodec, key_digest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from redis_server import RedisCluster, RedisServer, client_of

KEYS = 40
SECRET = b"the processes' own secret"
NAMESPACE = "faults"
TIMEOUT = 0.25
FORGED = -1


def tier_client(url):
    """A client that waits at most TIMEOUT and does not retry."""
    options = {"socket_timeout": TIMEOUT, "socket_connect_timeout": TIMEOUT,
               "retry": redis.retry.Retry(redis.backoff.NoBackoff(), 0)}
    return client_of(url, **options)


def memoized_version(tier_url, truth_url):
    """The function every process memoizes, by the same name."""
    truth = redis.Redis.from_url(truth_url)

    def version(key):
        return int(truth.get(f"truth:{key}") or 0)

    tier = quorvane.RedisTier(tier_client(tier_url), namespace=NAMESPACE, secret=SECRET)
    return quorvane.cached(maxsize=KEYS, shared=tier, name="tier_faults.version")(version), tier


def worker(tier_url, truth_url, seconds, seed):
    """Records (start, end, key, result or None for an exception) of every call."""
    version, _ = memoized_version(tier_url, truth_url)
    records = []

    def calls(thread_seed):
        rng = random.Random(thread_seed)
        end = time.monotonic() + seconds
        while (started := time.monotonic()) < end:
            key = rng.randrange(KEYS)
            try:
                result = version(key)
            except Exception:  # noqa: BLE001 - counted: none should reach a caller
                result = None
            records.append((started, time.monotonic(), key, result))
            time.sleep(0.0005)

    threads = [threading.Thread(target=calls, args=(seed * 10 + index,)) for index in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return records


class Faults:
    """The tier's servers, and the signals that fault one of them."""

    def __init__(self, cluster):
        self.backend = RedisCluster().start() if cluster else RedisServer().start()
        self.cluster = cluster

    def process(self):
        return self.backend.processes[1] if self.cluster else self.backend.process

    def kill(self):
        if self.cluster:
            self.backend.stop_node(1)
        else:
            os.kill(self.backend.process.pid, signal.SIGKILL)
            self.backend.process.wait()
            self.backend.process = None

    def restart(self):
        if self.cluster:
            self.backend.start_node(1)
            self.backend.wait_until_ok()
        else:
            self.backend.start()

    def signal(self, sig):
        os.kill(self.process().pid, sig)


def controller(args, faults, truth_url):
    """Runs the invalidations, forgeries and faults; returns the
    invalidations as (start, returned at, delivered, {key: new version}) and
    the times the server answered again."""
    truth = redis.Redis.from_url(truth_url)
    version, tier = memoized_version(faults.backend.url, truth_url)
    forger = PayloadCodec(pickle, b"a guess")
    (results,) = tier._linked("tier_faults.version")
    name_of = {key: results.names(key_digest(key, _KEYWORDS))[0] for key in range(KEYS)}
    rng = random.Random(7)
    invalidations, answered, saved = [], [], {}
    # (second, what): the faults' schedule within the run.
    schedule = sorted([(0.3 * args.seconds, "kill"), (0.3 * args.seconds + 1, "restart"),
                       (0.55 * args.seconds, "stop"), (0.55 * args.seconds + 3, "continue")])
    begun = time.monotonic()
    next_all = begun + 3
    next_forgery = begun + 0.5
    while (now := time.monotonic()) < begun + args.seconds:
        while schedule and now - begun >= schedule[0][0]:
            _, what = schedule.pop(0)
            if what == "kill":
                faults.kill()
            elif what == "restart":
                faults.restart()
                answered.append(time.monotonic())
            elif what == "stop":
                faults.signal(signal.SIGSTOP)
            else:
                faults.signal(signal.SIGCONT)
                if faults.cluster:
                    faults.backend.wait_until_ok()  # the others had marked the node as failed
                answered.append(time.monotonic())
        if now >= next_forgery:
            next_forgery = now + 0.5
            key = rng.randrange(KEYS)
            try:
                genuine = tier.client.get(name_of[key])
                if genuine is not None:
                    saved[key] = genuine  # written back after the key's next invalidation
                tier.client.set(name_of[key], forger.encode(name_of[key], FORGED, 1.0, 0.0, 0, 0))
            except redis.RedisError:
                pass
        started = time.monotonic()
        if now >= next_all:
            next_all = now + 3
            with truth.pipeline() as pipe:
                for key in range(KEYS):
                    pipe.incr(f"truth:{key}")
                versions = dict(enumerate(pipe.execute()))
            delivered = version.invalidate_all()
        else:
            key = rng.randrange(KEYS)
            versions = {key: truth.incr(f"truth:{key}")}
            delivered = version.invalidate(key)
            replayed = saved.pop(key, None)
            if replayed is not None:
                try:
                    tier.client.set(name_of[key], replayed)
                except redis.RedisError:
                    pass
        invalidations.append((started, time.monotonic(), delivered, versions))
        time.sleep(max(0.0, 0.04 - (time.monotonic() - now)))
    tier.close()
    return invalidations, answered


def analyse(records, invalidations, answered, bound):
    """Counts of exceptions, forged values and stale results."""
    # For each key, the versions a call must not be older than, by when they bind.
    binding = {key: [] for key in range(KEYS)}
    for _, returned, delivered, versions in invalidations:
        if delivered:
            since = returned + bound
        else:
            later = [at for at in answered if at >= returned]
            since = (later[0] if later else returned) + 1.0
        for key, new in versions.items():
            binding[key].append((since, new))
    newest = {}
    for key, entries in binding.items():
        entries.sort()
        times, floor, running = [], [], 0
        for since, new in entries:
            running = max(running, new)
            times.append(since)
            floor.append(running)
        newest[key] = (times, floor)
    counts = {"calls": len(records), "exceptions": 0, "forged values": 0, "stale results": 0}
    for started, _, key, result in records:
        if result is None:
            counts["exceptions"] += 1
        elif result == FORGED:
            counts["forged values"] += 1
        else:
            times, floor = newest[key]
            index = bisect_right(times, started)
            if index and result < floor[index - 1]:
                counts["stale results"] += 1
    counts["slowest call (ms)"] = round(1000 * max(end - started for started, end, _, _ in records), 1)
    return counts


def main():
    if sys.argv[1:2] == ["--worker"]:
        print(json.dumps(worker(*json.loads(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--cluster", action="store_true")
    args = parser.parse_args()
    truth_server = RedisServer().start()
    faults = Faults(args.cluster)
    try:
        workers = [subprocess.Popen([sys.executable, __file__, "--worker", json.dumps(
            [faults.backend.url, truth_server.url, args.seconds, index])], stdout=subprocess.PIPE, text=True)
            for index in range(args.workers)]
        time.sleep(0.5)  # they have started by now
        invalidations, answered = controller(args, faults, truth_server.url)
        records = [record for process in workers for record in json.loads(process.communicate()[0])]
    finally:
        if faults.process() is not None:
            faults.signal(signal.SIGCONT)
        faults.backend.close()
        truth_server.close()
    bound = 1.0 if args.cluster else 0.1
    counts = analyse(records, invalidations, answered, bound)
    pending = sum(not delivered for _, _, delivered, _ in invalidations)
    print(f"{'Three-node cluster' if args.cluster else 'One server'}: {args.workers} worker processes of two "
          f"threads, {args.seconds:g} s, {len(invalidations):,} invalidations ({pending} pending at first); "
          f"stale: older than an invalidation that returned True {bound * 1000:.0f} ms before, or a pending one "
          f"1 s after the server answered again")
    print()
    print("| " + " | ".join(counts) + " |")
    print("|" + "---:|" * len(counts))
    print("| " + " | ".join(f"{value:,}" for value in counts.values()) + " |")
    print()
    print("command: python benchmarks/tier_faults.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
