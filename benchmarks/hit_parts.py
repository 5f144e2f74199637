"""What a hit of quorvane.Cache and its memory are made of, against
cachebox's LRUCache, one part added at a time:

  table       quorvane.Cache(None): unbounded, so it keeps no policy at all,
              only its table of keys, values and slots
  + policy    a bounded cache whose shadows are all but empty (the largest
              sample rate its 64 quanta allow): the main cache's frequency
              sketch and retention classes, nearly no replays
  + shadows   the default settings: one key in 16 replayed on the shadow and
              the candidates

A hit is the get workload of throughput.py (keys drawn from those each cache
holds, in one process over interleaved rounds); bytes per entry are resident
memory as memory.py measures it (keys distinct ints, one shared value; each
of ours has every key read twice after the fill, as its row "read"), each
cache in a child process of its own.
The unbounded cache holds `capacity` entries, filled once. (Only hits are
reported; throughput.py has the other workloads.)

  python benchmarks/hit_parts.py [--capacities 16 20] [--rounds 7] [--ops 100000]
"""

import argparse

import quorvane
from common import answered_as_child, in_child, peer_caches
from memory import fill_and_measure, filled_and_read
from throughput import mapping_loops, measure

PARTS = ["table", "+ policy", "+ shadows", "cachebox LRUCache"]


def make(part, capacity):
    """An empty cache of one part."""
    if part == "table":
        return quorvane.Cache(None)
    if part == "+ policy":
        return quorvane.Cache(capacity, sample_rate=capacity // 64)
    if part == "+ shadows":
        return quorvane.Cache(capacity)
    return peer_caches()["cachebox LRUCache"](capacity)


def filling_keys(part, capacity):
    """Twice the capacity, so that eviction is under way; the unbounded
    table, which never evicts, takes as many keys as the others hold."""
    return range(10**12, 10**12 + (capacity if part == "table" else 2 * capacity))


def build(part, capacity):
    cache = make(part, capacity)
    gets, inserts, zipf = mapping_loops(cache)
    inserts(filling_keys(part, capacity))
    # The unbounded cache would keep every key the Zipf warm-up misses: it
    # only reads, so that it holds as many entries as the others.
    return cache, (gets, inserts, gets if part == "table" else zipf)


def footprint(part, capacity):
    """Runs in the child: resident bytes per entry of one filled cache;
    the peer's as memory.py measures it (filled, not read)."""
    if part == "cachebox LRUCache":
        measured = fill_and_measure(part, capacity)
    else:
        measured = filled_and_read(lambda: make(part, capacity), filling_keys(part, capacity))
    return measured["bytes"] / measured["entries"]


def main():
    if answered_as_child(lambda part, capacity: footprint(part, int(capacity))):
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--capacities", type=int, nargs="+", default=[16, 20], help="powers of two (exponents)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ops", type=int, default=100_000, help="operations per round")
    args = parser.parse_args()
    for exponent in args.capacities:
        capacity = 1 << exponent
        speed = measure(capacity, args.rounds, args.ops, PARTS, build)
        peer = speed["cachebox LRUCache"]["get"]
        print(f"\ncapacity 2^{exponent}; a hit in median ns over {args.rounds} interleaved rounds of {args.ops:,}")
        print("| part | hit | hit / cachebox | bytes per entry |")
        print("|---|---:|---:|---:|")
        for part in PARTS:
            hit = speed[part]["get"]
            print(f"| {part} | {hit:.0f} | {hit / peer:.2f} | {in_child(__file__, part, capacity):,.0f} |", flush=True)


if __name__ == "__main__":
    main()
