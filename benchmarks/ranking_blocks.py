"""The ranking blocks side by side: the same cache with its 12 main quanta of
16 in a sampled LRU, a cost-aware LFU or a cost-aware greedy dual block (a
FIFO block holds the other 4), the greedy dual also with frequency
admission, alone and with W-TinyLFU's sketch (counters stopping at 15, a
doorkeeper), measured from Python in one process over
interleaved rounds (median ns per operation, the workloads of
throughput.py), and resident bytes per entry, each cache in a child process
of its own (as memory.py measures).

  python benchmarks/ranking_blocks.py [--capacity 16] [--rounds 7] [--ops 100000]
"""

import argparse
import sys

from common import answered_as_child, in_child
from memory import native_footprint
from quorvane.replay.configs import REPLAY_SETTINGS, build_cache, cache_config
from throughput import measure, quorvane_loops

FREQUENCY_GD = {"type": "cost_aware_gd", "initial_quanta": 12, "admission": "frequency"}
# name -> (main block, settings beyond the replay tool's)
KINDS = {
    "alru": (("alru", 12), {}),
    "cost_aware_lfu": (("cost_aware_lfu", 12), {}),
    "cost_aware_gd": (("cost_aware_gd", 12), {}),
    "cost_aware_gd, frequency admission": (FREQUENCY_GD, {}),
    "cost_aware_gd, frequency admission, W-TinyLFU sketch": (
        FREQUENCY_GD, {"sketch_counter_limit": 15, "sketch_doorkeeper": True}),
}


def quorvane(kind, capacity):
    main, settings = KINDS[kind]
    return build_cache(cache_config(capacity, blocks=(("fifo", 4), main), sample_rate=16,
                                    **{**REPLAY_SETTINGS, **settings}))


def build(kind, capacity):
    """A cache whose main block is `kind`, filled, with eviction under way."""
    cache = quorvane(kind, capacity)
    loops = quorvane_loops(cache)
    loops[1](range(10**12, 10**12 + 2 * capacity))
    return cache, loops


def present_keys(kind, cache, capacity, count, rng):
    held = cache.keys()
    return [rng.choice(held) for _ in range(count)]


def fill_and_measure(kind, capacity):
    """Runs in the child: the footprint of one filled cache."""
    return native_footprint(lambda size: quorvane(kind, size), capacity)


def main():
    if answered_as_child(lambda kind, capacity: fill_and_measure(kind, int(capacity))):
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--capacity", type=int, default=16, help="a power of two (exponent)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ops", type=int, default=100_000, help="operations per round and workload")
    args = parser.parse_args()
    capacity = 1 << args.capacity
    speed = measure(capacity, args.rounds, args.ops, list(KINDS), build, present_keys)
    print(f"capacity 2^{args.capacity}; median ns per operation over {args.rounds} interleaved rounds of {args.ops:,}")
    print("| main block | get | insert (evicting) | zipf get-or-insert | bytes per entry |")
    print("|---|---:|---:|---:|---:|")
    for kind in KINDS:
        memory = in_child(__file__, kind, capacity)
        row = speed[kind]
        print(f"| {kind} | {row['get']:.0f} | {row['insert']:.0f} | {row['zipf']:.0f} "
              f"| {memory['bytes'] / memory['entries']:,.0f} |")
    print("command: python benchmarks/ranking_blocks.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
