"""The Redis tier of @cached, against a real redis-server it starts on a
free loopback port (no persistence) and stops, and for sharing and overhead
also against a three-node Redis Cluster it starts the same way.

  sharing       worker processes call one memoized function (1 ms of work)
                over the same keys, each in its own seeded order; how many
                computations there are in all, with and without the tier.
  overhead      median ns of a local hit with and without the tier, and of
                a tier hit (a local miss the tier answers) against a bare
                client.get of the same result plus its unpickling (timed
                call by call, turn about: the median call), over
                interleaved rounds.
  invalidation  worker processes read ten keys in a loop while this one
                changes a key's value and invalidates it, again and again;
                for each invalidation, how long after invalidate() returned
                the last worker still returned the old value.
  outage        the server is stopped; calls of new keys (1 ms of work)
                through a tier made by RedisTier.from_url (0.25 s timeout),
                how long each takes and whether any raises; then the
                server is started again.
  cost          a small local cache over Zipf-drawn keys whose computations
                take one of three durations, cheap (as long as a fetch) or
                dear, the tier holding every result until it loses them all
                (a restart) halfway: seconds spent computing and fetching
                when a tier hit is kept locally with its computation's
                recorded cost (what the tier does) and with the fetch's own
                time.

  python benchmarks/tier.py [--workers 4] [--keys 1000] [--rounds 7] [--invalidations 100]
"""

import argparse
import json
import pickle
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

import redis

import quorvane
from common import zipf_keys
from quorvane.library.tier import SharedResults

# The tests' throwaway server.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from redis_server import RedisCluster, RedisServer, client_of

WORK_SECONDS = 0.001


def spin(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


# Worker processes: this file run with --worker.

def sharing_worker(url, namespace, keys, shared, seed):
    client = client_of(url)

    def lookup(key):
        client.incr(f"{namespace}:computed")
        spin(WORK_SECONDS)
        return key

    tier = quorvane.RedisTier(client, namespace=namespace) if shared else None
    lookup = quorvane.cached(maxsize=keys, shared=tier, name="lookup")(lookup)
    order = list(range(keys))
    random.Random(seed).shuffle(order)
    for key in order:
        lookup(key)
    return lookup.cache_info()._asdict()


def reading_worker(url, namespace, seconds, _index):
    """Returns, for each (key, value) seen, the last time it was returned."""
    client = redis.Redis.from_url(url)

    def read(key):
        return int(client.get(f"{namespace}:truth:{key}") or 0)

    read = quorvane.cached(maxsize=100, shared=quorvane.RedisTier(client, namespace=namespace), name="read")(read)
    last_seen = {}
    end = time.monotonic() + seconds
    while (now := time.monotonic()) < end:
        for key in range(10):
            last_seen[f"{key} {read(key)}"] = now
        time.sleep(0.0002)  # a worker that does something else between reads
    return last_seen


def start_workers(count, *arguments):
    return [subprocess.Popen([sys.executable, __file__, "--worker", json.dumps([*arguments, index])],
                             stdout=subprocess.PIPE, text=True) for index in range(count)]


def results_of(workers):
    results = []
    for worker in workers:
        output, _ = worker.communicate()
        results.append(json.loads(output))
    return results


# The measures.

def sharing(server, workers, keys):
    computed = {}
    for shared in (True, False):
        namespace = f"sharing-{shared}"
        infos = results_of(start_workers(workers, "sharing", server.url, namespace, keys, shared))
        computed[shared] = (int(server.client().get(f"{namespace}:computed")), sum(info["tier_hits"] for info in infos))
    return computed


def timed(function, arguments):
    started = time.perf_counter_ns()
    for argument in arguments:
        function(argument)
    return (time.perf_counter_ns() - started) / len(arguments)


def overhead(server, rounds):
    client = server.client()
    tier = quorvane.RedisTier(client, namespace="overhead")
    value = {"name": "Ada Lovelace", "orders": list(range(40)), "score": 0.75}

    def identity(key):
        return value

    plain = quorvane.cached(maxsize=2048)(identity)
    with_tier = quorvane.cached(maxsize=2048, shared=tier, name="identity")(identity)
    tier_only = quorvane.cached(maxsize=0, shared=tier, name="identity")(identity)  # every call a local miss
    keys = list(range(1000))
    for key in keys:
        plain(key), with_tier(key)
    client.set("overhead:bare", pickle.dumps(value, pickle.HIGHEST_PROTOCOL))

    def bare(key):
        return pickle.loads(client.get("overhead:bare"))

    samples = {"local hit": [], "local hit, tier": [], "tier hit": [], "client.get + pickle.loads": []}
    for _ in range(rounds):
        samples["local hit"].append(timed(plain, keys * 200))
        samples["local hit, tier"].append(timed(with_tier, keys * 200))
        # A round trip is hundreds of µs on a loopback whose speed drifts by
        # a quarter within seconds: the two are timed call by call, turn
        # about, and each round gives its median call.
        paired = {"tier hit": [], "client.get + pickle.loads": []}
        for key in keys[:200] * 10:
            paired["tier hit"].append(timed(tier_only, (key,)))
            paired["client.get + pickle.loads"].append(timed(bare, (key,)))
        for name, durations in paired.items():
            samples[name].append(statistics.median(durations))
    tier.close()
    return {name: statistics.median(values) for name, values in samples.items()}


def invalidation(server, workers, count):
    namespace = "invalidation"
    client = server.client()
    tier = quorvane.RedisTier(client, namespace=namespace)

    def read(key):
        return int(client.get(f"{namespace}:truth:{key}") or 0)

    read = quorvane.cached(maxsize=100, shared=tier, name="read")(read)  # the function the workers memoize
    seconds = 2 + count * 0.03
    readers = start_workers(workers, "reading", server.url, namespace, seconds)
    time.sleep(1)  # the workers have read every key by now
    returned = []
    for version in range(1, count + 1):
        key = version % 10
        client.set(f"{namespace}:truth:{key}", version)
        read.invalidate(key)
        returned.append((key, version - 10 if version > 10 else 0, time.monotonic()))
        time.sleep(0.02)
    seen = results_of(readers)
    tier.close()
    delays = [max(0.0, max(last_seen.get(f"{key} {old}", 0.0) for last_seen in seen) - at)
              for key, old, at in returned]
    return statistics.median(delays), max(delays)


def outage(server, calls):
    tier = quorvane.RedisTier.from_url(server.url, namespace="outage")
    computed = []

    def work(key):
        computed.append(key)
        spin(WORK_SECONDS)
        return key

    work = quorvane.cached(maxsize=calls * 2, shared=tier, name="work")(work)
    work(-1)
    server.stop()
    durations, raised = [], 0
    for key in range(calls):
        started = time.perf_counter()
        try:
            if work(key) != key:
                raised += 1
        except Exception:  # noqa: BLE001 - counted: none should
            raised += 1
        durations.append(time.perf_counter() - started)
    server.start()
    tier.close()
    return statistics.median(durations), max(durations), raised


def cost_choice(server, keys, calls, rounds, microseconds=(50, 500, 5000), maxsize=100):
    """Median seconds computing plus fetching, per way of weighing a tier
    hit, over interleaved rounds."""
    durations = {key: random.Random(key).choices(microseconds, [0.7, 0.2, 0.1])[0] * 1e-6 for key in range(keys)}
    stream = zipf_keys(calls, keys, 0.8, seed=3)
    claim = SharedResults.claim

    def claim_weighed_by_fetch_time(self, digest, fresher_than=None):
        started = time.perf_counter()
        found = claim(self, digest, fresher_than)
        return found._replace(cost=time.perf_counter() - started) if found.found else found

    spent = {"recorded cost": [], "fetch time": []}
    for choice in [*spent] * rounds:
        client = server.client()
        client.flushall()
        tier = quorvane.RedisTier(client, namespace="cost")

        def work(key):
            spin(durations[key])
            return key

        filler = quorvane.cached(maxsize=keys, shared=tier, name="work")(work)
        for key in range(keys):
            filler(key)
        memoized = quorvane.cached(maxsize=maxsize, shared=tier, name="work")(work)
        SharedResults.claim = claim if choice == "recorded cost" else claim_weighed_by_fetch_time
        started = time.perf_counter()
        for index, key in enumerate(stream):
            if index == len(stream) // 2:
                client.flushall()  # the tier restarts and loses every result
            memoized(key)
        spent[choice].append(time.perf_counter() - started)
        SharedResults.claim = claim
        tier.close()
        client.close()
    return {choice: statistics.median(seconds) for choice, seconds in spent.items()}


def main():
    if sys.argv[1:2] == ["--worker"]:
        kind, *arguments = json.loads(sys.argv[2])
        worker = {"sharing": sharing_worker, "reading": reading_worker}[kind]
        print(json.dumps(worker(*arguments)))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--keys", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--invalidations", type=int, default=100)
    args = parser.parse_args()
    server = RedisServer().start()
    cluster = RedisCluster().start()
    backends = {"one server": server, "three-node cluster": cluster}
    try:
        print(f"Sharing: {args.workers} worker processes, the same {args.keys:,} keys in seeded orders, "
              f"{WORK_SECONDS * 1000:g} ms of work each")
        print()
        print("| server | | computations | × distinct keys | tier hits |")
        print("|---|---|---:|---:|---:|")
        for backend, running in backends.items():
            for shared, (computed, tier_hits) in sharing(running, args.workers, args.keys).items():
                print(f"| {backend} | {'with the tier' if shared else 'without'} | {computed:,} | "
                      f"{computed / args.keys:.3f} | {tier_hits:,} |")
        print()
        print(f"Overhead per call, median of {args.rounds} interleaved rounds")
        print()
        print("| server | call | ns | ratio |")
        print("|---|---|---:|---:|")
        bases = {"local hit": "local hit", "local hit, tier": "local hit", "tier hit": "client.get + pickle.loads",
                 "client.get + pickle.loads": "client.get + pickle.loads"}
        for backend, running in backends.items():
            costs = overhead(running, args.rounds)
            for name, ns in costs.items():
                print(f"| {backend} | {name} | {ns:,.0f} | {ns / costs[bases[name]]:.2f} |")
        cluster.close()
        print()
        median, worst = invalidation(server, args.workers, args.invalidations)
        print(f"Invalidation: {args.workers} worker processes, {args.invalidations} invalidations; the last time a "
              "worker returned the old value, after invalidate() returned")
        print()
        print(f"| median | worst |\n|---:|---:|\n| {median * 1000:.2f} ms | {worst * 1000:.2f} ms |")
        print()
        median, worst, raised = outage(server, 200)
        print("Outage: 200 calls of new keys with the server stopped, tier from RedisTier.from_url (timeout 0.25 s)")
        print()
        print("| work | median call | slowest call | calls that raised |\n|---:|---:|---:|---:|")
        print(f"| {WORK_SECONDS * 1000:g} ms | {median * 1000:.2f} ms | {worst * 1000:.2f} ms | {raised} |")
        print()
        print("Cost of a tier hit: seconds computing and fetching over Zipf 0.8 calls, the tier emptied halfway; "
              "median of 3 interleaved rounds")
        print()
        print("| work (70 / 20 / 10 %) | keys | calls | local maxsize | kept with recorded cost | kept with fetch time |")
        print("|---|---:|---:|---:|---:|---:|")
        for microseconds, keys, calls, maxsize in (((50, 500, 5000), 1000, 20_000, 100),
                                                   ((2000, 20_000, 200_000), 300, 6000, 30)):
            spent = cost_choice(server, keys, calls, 3, microseconds, maxsize)
            work = " / ".join(f"{duration:,} µs" for duration in microseconds)
            print(f"| {work} | {keys:,} | {calls:,} | {maxsize} | {spent['recorded cost']:.2f} s | "
                  f"{spent['fetch time']:.2f} s |")
    finally:
        server.close()
        cluster.close()
    print()
    print("command: python benchmarks/tier.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
