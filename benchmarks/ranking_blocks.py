"""The ranking blocks side by side: the same cache with its 12 main quanta of
16 in a sampled LRU, a cost-aware LFU or a cost-aware greedy dual block (a
FIFO block holds the other 4), measured from Python in one process over
interleaved rounds (median ns per operation, the workloads of
throughput.py), and resident bytes per entry, each cache in a child process
of its own (as memory.py measures).

  python benchmarks/ranking_blocks.py [--capacity 16] [--rounds 7] [--ops 100000]
"""

import argparse
import gc
import json
import random
import statistics
import subprocess
import sys
import time

from common import quorvane
from memory import resident_bytes
from throughput import VALUE, quorvane_loops, zipf_stream

KINDS = ("alru", "cost_aware_lfu", "cost_aware_gd")


def blocks_of(kind):
    return (("fifo", 4), (kind, 12))


def measure_speed(capacity, rounds, ops):
    rng = random.Random(7)
    warm_up = 3 * capacity
    stream = zipf_stream(capacity, warm_up + rounds * ops)
    reading, writing = {}, {}
    for kind in KINDS:
        for caches in (reading, writing):
            cache = quorvane(capacity, blocks_of(kind))
            loops = quorvane_loops(cache)
            loops[1](range(10**12, 10**12 + 2 * capacity))
            caches[kind] = cache, loops
        reading[kind][1][2](stream[:warm_up])
    timings = {kind: {"get": [], "insert": [], "zipf": []} for kind in KINDS}
    next_key = 2 * 10**12
    for round_index in range(rounds):
        zipf = stream[warm_up + round_index * ops : warm_up + (round_index + 1) * ops]
        new_keys = range(next_key, next_key + ops)
        next_key += ops
        for kind in KINDS:
            cache, (gets, _, zipf_loop) = reading[kind]
            _, (_, inserts, _) = writing[kind]
            held = cache.keys()
            present = [rng.choice(held) for _ in range(ops)]
            for workload, loop, keys in (("get", gets, present), ("zipf", zipf_loop, zipf),
                                         ("insert", inserts, new_keys)):
                gc.disable()
                started = time.perf_counter_ns()
                loop(keys)
                elapsed = time.perf_counter_ns() - started
                gc.enable()
                timings[kind][workload].append(elapsed / ops)
    return {kind: {w: statistics.median(t) for w, t in by_workload.items()} for kind, by_workload in timings.items()}


def fill_and_measure(kind, capacity):
    """Runs in the child: fills one cache with twice its capacity of keys."""
    before = resident_bytes()
    cache = quorvane(capacity, blocks_of(kind))
    for key in range(10**12, 10**12 + 2 * capacity):
        cache[key] = VALUE
        cache.popitem()
    return {"bytes": resident_bytes() - before, "entries": len(cache)}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        print(json.dumps(fill_and_measure(sys.argv[2], int(sys.argv[3]))))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--capacity", type=int, default=16, help="a power of two (exponent)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ops", type=int, default=100_000, help="operations per round and workload")
    args = parser.parse_args()
    capacity = 1 << args.capacity
    speed = measure_speed(capacity, args.rounds, args.ops)
    print(f"capacity 2^{args.capacity}; median ns per operation over {args.rounds} interleaved rounds of {args.ops:,}")
    print("| main block | get | insert (evicting) | zipf get-or-insert | bytes per entry |")
    print("|---|---:|---:|---:|---:|")
    for kind in KINDS:
        child = subprocess.run([sys.executable, __file__, "--child", kind, str(capacity)],
                               capture_output=True, text=True, check=True)
        memory = json.loads(child.stdout)
        row = speed[kind]
        print(f"| {kind} | {row['get']:.0f} | {row['insert']:.0f} | {row['zipf']:.0f} "
              f"| {memory['bytes'] / memory['entries']:,.0f} |")
    print("command: python benchmarks/ranking_blocks.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
