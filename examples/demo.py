"""The Quorvane demonstration: what a cost-aware cache saves against an LRU of
the same size, on the same seeded streams.

1. quorvane.Cache serves a workload whose keys differ a lot in what a miss
   costs: a popular set of cheap keys skewed like real traffic (a lookup in a
   local table: cost 1), a smaller set of expensive keys asked for less often
   (a remote call: cost 200), and a scan of keys never asked for again
   (cost 1). Every miss stores the key with its cost. The table shows the miss
   cost of both caches as the run goes, and the shape the cache moves to.
2. @quorvane.cached memoizes a function whose running time depends on its
   argument, called on a skewed stream, beside functools.lru_cache; the
   decorator weighs each result by the time it took.
"""

import argparse
import functools
import random
import time
from collections import OrderedDict

import quorvane


def workload(requests, seed):
    rng = random.Random(seed)
    scan = 10**9
    for _ in range(requests):
        draw = rng.random()
        if draw < 0.55:
            yield int(50_000 ** rng.random()), 1.0  # key k drawn with weight about 1/k
        elif draw < 0.75:
            yield 1_000_000 + rng.randrange(3_000), 200.0
        else:
            scan += 1
            yield scan, 1.0


class LRU:
    """The baseline: a least-recently-used cache of `maxsize` entries."""

    def __init__(self, maxsize):
        self.maxsize = maxsize
        self.entries = OrderedDict()

    def get(self, key):
        if key in self.entries:
            self.entries.move_to_end(key)
            return self.entries[key]
        return None

    def set(self, key, value):
        self.entries[key] = value
        if len(self.entries) > self.maxsize:
            self.entries.popitem(last=False)


def compare_miss_cost(args):
    cache = quorvane.Cache(args.maxsize, config=args.config)
    lru = LRU(cache.maxsize)
    print(f"1. quorvane.Cache({args.maxsize}) against an LRU of {cache.maxsize} entries, "
          f"{args.requests:,} requests")
    print(f"{'requests':>10} {'hit ratio':>10} {'miss cost':>12} {'LRU miss cost':>14} {'saved':>7}  shape")
    hits = 0
    miss_cost = lru_miss_cost = 0.0
    for done, (key, cost) in enumerate(workload(args.requests, args.seed), start=1):
        value = f"value of {key}"
        if cache.get(key) is None:
            miss_cost += cost
            cache.set(key, value, cost=cost)
        else:
            hits += 1
        if lru.get(key) is None:
            lru_miss_cost += cost
            lru.set(key, value)
        if done % args.report_every == 0:
            print(f"{done:>10,} {hits / done:>10.3f} {miss_cost:>12,.0f} {lru_miss_cost:>14,.0f} "
                  f"{1 - miss_cost / lru_miss_cost:>7.1%}  {cache.shape}")
    stats = cache.stats()
    print(f"cache.stats(): {stats}")
    print(f"miss cost {miss_cost:,.0f} against LRU's {lru_miss_cost:,.0f}: "
          f"{1 - miss_cost / lru_miss_cost:.1%} less, with {len(cache):,} entries held")


def compare_memoization(args):
    durations = {1: 2e-6, 2: 20e-6, 3: 200e-6}  # seconds to compute a cheap, middling and expensive result
    rng = random.Random(args.seed)
    kinds = {argument: rng.choices((1, 2, 3), (0.7, 0.2, 0.1))[0] for argument in range(20_000)}
    calls = [int(20_000 ** rng.random()) for _ in range(args.calls)]
    print()
    print(f"2. @quorvane.cached(maxsize=512) against @functools.lru_cache(maxsize=512), {args.calls:,} calls "
          f"of a function taking 2, 20 or 200 µs by its argument")
    spent = {}
    for name, decorate in (("functools.lru_cache", functools.lru_cache(maxsize=512)),
                           ("quorvane.cached", quorvane.cached(maxsize=512))):
        computing = [0.0]

        @decorate
        def compute(argument, computing=computing):
            started = time.perf_counter()
            end = started + durations[kinds[argument]]
            while time.perf_counter() < end:
                pass
            computing[0] += time.perf_counter() - started
            return argument * 2

        for argument in calls:
            compute(argument)
        spent[name] = computing[0]
        print(f"{name:>20}: {computing[0]:.3f} s computing, {compute.cache_info()}")
    print(f"quorvane.cached spent {1 - spent['quorvane.cached'] / spent['functools.lru_cache']:.1%} less time "
          f"computing than functools.lru_cache")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maxsize", type=int, default=4096)
    parser.add_argument("--config", help="a configuration file (default: the package's settings)")
    parser.add_argument("--requests", type=int, default=400_000)
    parser.add_argument("--report-every", type=int, default=40_000)
    parser.add_argument("--calls", type=int, default=60_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    compare_miss_cost(args)
    compare_memoization(args)


if __name__ == "__main__":
    main()
