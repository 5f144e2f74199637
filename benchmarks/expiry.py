"""The cost of expiry: median nanoseconds of a hit (`get`) on a full cache of
2^16 entries with the package's defaults, with and without a ttl (one that
never passes during the run), over interleaved rounds.

  python benchmarks/expiry.py [--rounds 7] [--ops 200000]
"""

import argparse
import gc
import random
import statistics
import time

import quorvane

CAPACITY = 1 << 16


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ops", type=int, default=200_000)
    args = parser.parse_args()
    caches = {"no ttl": quorvane.Cache(CAPACITY), "ttl": quorvane.Cache(CAPACITY, ttl=24 * 3600)}
    for cache in caches.values():
        for key in range(CAPACITY):
            cache[key] = (key,)
    rng = random.Random(1)
    keys = [rng.randrange(CAPACITY) for _ in range(args.ops)]
    timings = {name: [] for name in caches}
    for _ in range(args.rounds):
        for name, cache in caches.items():
            find = cache.get
            gc.disable()
            started = time.perf_counter_ns()
            for key in keys:
                find(key)
            timings[name].append((time.perf_counter_ns() - started) / len(keys))
            gc.enable()
    medians = {name: statistics.median(values) for name, values in timings.items()}
    print("| cache | hit ns | vs no ttl |")
    print("|---|---:|---:|")
    for name, median in medians.items():
        print(f"| {name} | {median:.0f} | {median / medians['no ttl']:.2f} |")


if __name__ == "__main__":
    main()
