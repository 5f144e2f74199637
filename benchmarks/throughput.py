"""Median nanoseconds per operation of this cache and its peers, measured in
one process over interleaved rounds, with a plain dict as the floor.

Workloads, at each capacity:
  get      reading a key that is present (get(key), which also reads a
           missing key without raising)
  insert   storing a new key into a full cache, which evicts one (the native
           module, row "quorvane", also collects the evicted entry with
           popitem, as a program must; "quorvane.Cache" is the package's
           cache with its default settings)
  zipf     get-or-insert on a Zipf stream (exponent 1 over twice the
           capacity, about 90 % hits once warm); every cache is warmed with
           three capacities of it first, and every round draws fresh requests

With --ttl, the package's cache and cachebox's are measured beside the
same caches with every entry given an hour to live (quorvane.Cache with a
ttl, cachebox's TTLCache), which none reaches: what keeping deadlines
costs. They run apart from the others: more large caches in one process
push each other out of the processor's caches between rounds.

  python benchmarks/throughput.py [--capacities 16 20] [--rounds 7] [--ops 100000] [--ttl]
"""

import argparse
import gc
import random
import statistics
import time

import cachebox

import quorvane as quorvane_package
from common import peer_caches, quorvane, zipf_keys

VALUE = (1.0, 1)
HOUR = 3600.0
# The rows of --ttl: the floor and the native module's cache, which the
# table divides by, and two caches with and without deadlines.
TTL_NAMES = ["dict", "quorvane", "quorvane.Cache", "quorvane.Cache, ttl", "cachebox LRUCache",
             "cachebox TTLCache, ttl"]

# Each family of caches spells out its own three loops: a loop shared through
# small adapters would add a Python call to every measured operation.


def mapping_loops(cache):
    store, find = cache.__setitem__, cache.get

    def gets(keys):
        for key in keys:
            find(key)

    def inserts(keys):
        for key in keys:
            store(key, VALUE)

    def zipf(keys):
        for key in keys:
            if find(key) is None:
                store(key, VALUE)

    return gets, inserts, zipf


def quorvane_loops(cache):
    get, store, pop = cache.__getitem__, cache.__setitem__, cache.popitem
    find = cache.get

    def gets(keys):
        for key in keys:
            find(key)

    def inserts(keys):
        for key in keys:
            store(key, VALUE)
            pop()

    def zipf(keys):
        for key in keys:
            if key in cache:
                get(key)
            else:
                store(key, VALUE)
                pop()

    return gets, inserts, zipf


def theine_loops(cache):
    get, store = cache.get, cache.set

    def gets(keys):
        for key in keys:
            get(key)

    def inserts(keys):
        for key in keys:
            store(key, VALUE)

    def zipf(keys):
        for key in keys:
            if not get(key)[1]:
                store(key, VALUE)

    return gets, inserts, zipf


def dict_loops(cache):
    gets, _, _ = mapping_loops(cache)
    store = cache.__setitem__

    def inserts(keys):  # the floor: a dict never evicts
        for key in keys:
            store(key, VALUE)

    def zipf(keys):
        for key in keys:
            if key not in cache:
                store(key, VALUE)

    return gets, inserts, zipf


def build(name, capacity):
    """A cache of the named kind filled to capacity, with eviction already
    under way, and its three loops."""
    if name == "dict":
        cache = {}
        loops = dict_loops(cache)
    elif name == "quorvane":
        cache = quorvane(capacity)
        loops = quorvane_loops(cache)
    elif name == "quorvane.Cache":
        cache = quorvane_package.Cache(capacity)  # the package's default settings
        loops = mapping_loops(cache)
    elif name == "quorvane.Cache, ttl":
        cache = quorvane_package.Cache(capacity, ttl=HOUR)
        loops = mapping_loops(cache)
    elif name == "cachebox TTLCache, ttl":
        cache = cachebox.TTLCache(capacity, HOUR)
        loops = mapping_loops(cache)
    else:
        cache = peer_caches()[name](capacity)
        loops = theine_loops(cache) if name.startswith("theine") else mapping_loops(cache)
    loops[1](range(10**12, 10**12 + 2 * capacity))
    return cache, loops


def present_keys(name, cache, capacity, count, rng):
    """`count` keys drawn from those the cache holds now. theine cannot list
    its keys; its draw is from the most popular Zipf keys, which it keeps."""
    if name.startswith("theine"):
        keys = range(capacity // 4)
    elif name == "quorvane":
        keys = cache.keys()
    else:
        keys = list(cache.keys())
    return [rng.choice(keys) for _ in range(count)]


def measure(capacity, rounds, ops, names=None, build=build, present_keys=present_keys):
    """Reads (get, zipf) run on one cache of each kind, warmed with the Zipf
    stream; inserts on a second one, so that the new keys they push in do
    not flush the first one's working set between rounds. `build` and
    `present_keys` stand for other kinds of cache (see ranking_blocks.py)."""
    rng = random.Random(7)
    warm_up = 3 * capacity
    stream = zipf_stream(capacity, warm_up + rounds * ops)
    names = names or ["dict", "quorvane", "quorvane.Cache", *peer_caches()]
    reading = {name: build(name, capacity) for name in names}
    writing = {name: build(name, capacity) for name in names}
    for _, (_, _, zipf_loop) in reading.values():
        zipf_loop(stream[:warm_up])
    timings = {name: {"get": [], "insert": [], "zipf": []} for name in names}
    next_key = 2 * 10**12
    for round_index in range(rounds):
        zipf = stream[warm_up + round_index * ops : warm_up + (round_index + 1) * ops]
        new_keys = range(next_key, next_key + ops)
        next_key += ops
        for name in names:
            cache, (gets, _, zipf_loop) = reading[name]
            written, (_, inserts, _) = writing[name]
            if name == "dict":
                written.clear()  # the floor: a dict never evicts, so it restarts empty
            present = present_keys(name, cache, capacity, ops, rng)
            for workload, loop, keys in (("get", gets, present), ("zipf", zipf_loop, zipf),
                                         ("insert", inserts, new_keys)):
                gc.disable()
                started = time.perf_counter_ns()
                loop(keys)
                elapsed = time.perf_counter_ns() - started
                gc.enable()
                timings[name][workload].append(elapsed / ops)
    return {name: {w: statistics.median(t) for w, t in by_workload.items()} for name, by_workload in timings.items()}


def zipf_stream(capacity, count):
    return zipf_keys(count, universe=capacity * 2, exponent=1.0, seed=3)


def zipf_hit_ratio(capacity, ops):
    """This cache's hit ratio on the Zipf workload once warm."""
    cache = quorvane(capacity)
    stream = zipf_stream(capacity, 3 * capacity + ops)
    hits = 0
    for index, key in enumerate(stream):
        if key in cache:
            hits += index >= 3 * capacity
        else:
            cache[key] = VALUE
            cache.popitem()
    return hits / ops


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--capacities", type=int, nargs="+", default=[16, 20], help="powers of two (exponents)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ops", type=int, default=100_000, help="operations per round and workload")
    parser.add_argument("--ttl", action="store_true", help="the caches with and without deadlines, apart")
    args = parser.parse_args()
    names = TTL_NAMES if args.ttl else None
    for exponent in args.capacities:
        capacity = 1 << exponent
        results = measure(capacity, args.rounds, args.ops, names)
        print(f"\ncapacity 2^{exponent} = {capacity:,}; median ns per operation over {args.rounds} interleaved "
              f"rounds of {args.ops:,}; this cache's Zipf hit ratio {zipf_hit_ratio(capacity, args.ops):.2f}")
        print("| cache | get | insert (evicting) | zipf get-or-insert | get / dict | insert / dict | zipf / dict "
              "| get / quorvane | insert / quorvane | zipf / quorvane |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        floor, ours = results["dict"], results["quorvane"]
        for name, row in results.items():
            cells = [f"{row[w]:.0f}" for w in ("get", "insert", "zipf")]
            cells += [f"{row[w] / floor[w]:.2f}" for w in ("get", "insert", "zipf")]
            cells += [f"{row[w] / ours[w]:.2f}" for w in ("get", "insert", "zipf")]
            print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
