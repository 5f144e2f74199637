"""The Quorvane demonstration: a cache that reshapes itself when the
workload changes, and what that saves against an LRU and GreedyDual-Size-
Frequency of the same size, on the same seeded streams.

1. quorvane.Cache serves a workload whose best shape changes midway. Each
   key costs 1, 10 or 100 to fetch again (70 %, 20 % and 10 % of keys).
   First, stable popular keys skewed like real traffic, between a scan of
   keys never asked for again: a cache that admits a key only when it is
   worth more than the one it pushes out does best, which is the default
   shape, a small window before a large main block. Then the popular keys
   move (a hot set that slides on), and recency pays: the cache moves its
   capacity into the window. The table shows, as the run goes, the miss
   cost of the adaptive cache, of the same cache held at its first shape,
   of an LRU and of GDSF, and the shape the cache has moved to.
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
from quorvane.library.settings import read_config_file
from quorvane.replay.gdsf import GDSFCache


def cost_of(key):
    """1, 10 or 100, fixed for each key by a hash of it."""
    share = (key * 2654435761) % 1000
    return 1.0 if share < 700 else 10.0 if share < 900 else 100.0


def workload(requests, seed):
    """(phase, key, cost) for each request: stable popular keys and a scan
    for the first half, then a hot set of 4,000 keys that slides on by one
    key every other request."""
    rng = random.Random(seed)
    scan = 10**9
    for request in range(requests):
        if request < requests // 2:
            phase = "stable"
            if rng.random() < 0.5:
                key = int(100_000 ** rng.random())  # key k drawn with weight about 1/k
            else:
                scan += 1
                key = scan
        else:
            phase = "moving"
            key = 2_000_000 + (request - requests // 2) // 2 + int(4_000 * rng.random() ** 2)
        yield phase, key, cost_of(key)


class LRU:
    """A least-recently-used cache of `maxsize` entries."""

    def __init__(self, maxsize):
        self.maxsize = maxsize
        self.entries = OrderedDict()

    def __contains__(self, key):
        if key in self.entries:
            self.entries.move_to_end(key)
            return True
        return False

    def store(self, key):
        self.entries[key] = None
        if len(self.entries) > self.maxsize:
            self.entries.popitem(last=False)


def compare_miss_cost(args):
    settings = read_config_file(args.config) if args.config else {}
    adaptive = quorvane.Cache(args.maxsize, **settings)
    # The same cache, never reshaped: no reshaping ever saves 99 %.
    held = quorvane.Cache(args.maxsize, **{**settings, "decision_margin": 0.99})
    lru = LRU(args.maxsize)
    gdsf = GDSFCache(args.maxsize)
    names = ("quorvane", "held", "LRU", "GDSF")
    print(f"1. Miss cost of quorvane.Cache({args.maxsize}), of the same cache held at its first shape, of an "
          f"LRU and of GDSF; {args.requests:,} requests, the popular keys moving after {args.requests // 2:,}")
    print(f"{'requests':>10}  {'phase':<7}" + "".join(f"{name:>11}" for name in names) + "  quorvane's shape")
    spent = {phase: dict.fromkeys(names, 0.0) for phase in ("stable", "moving")}
    totals = dict.fromkeys(names, 0.0)
    for done, (phase, key, cost) in enumerate(workload(args.requests, args.seed), start=1):
        for name, cache in (("quorvane", adaptive), ("held", held)):
            if cache.get(key) is None:
                spent[phase][name] += cost
                totals[name] += cost
                cache.set(key, key, cost=cost)
        if key not in lru:
            spent[phase]["LRU"] += cost
            totals["LRU"] += cost
            lru.store(key)
        if key in gdsf:
            gdsf.hit(key, cost)
        else:
            spent[phase]["GDSF"] += cost
            totals["GDSF"] += cost
            gdsf.insert(key, cost)
        if done % args.report_every == 0:
            print(f"{done:>10,}  {phase:<7}" + "".join(f"{totals[name]:>11,.0f}" for name in names)
                  + f"  {adaptive.shape}")
    print()
    for phase, costs in (*spent.items(), ("whole run", totals)):
        print(f"{phase:>9}: quorvane's miss cost {costs['quorvane']:>9,.0f}, "
              + ", ".join(compared(costs["quorvane"], costs[name], name) for name in names[1:]))
    print(f"cache.stats(): {adaptive.stats()}")


def compared(mine, theirs, name):
    change = mine / theirs - 1
    return f"{abs(change):4.1%} {'less' if change <= 0 else 'more'} than {name}"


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
    parser.add_argument("--report-every", type=int, default=25_000)
    parser.add_argument("--calls", type=int, default=60_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    compare_miss_cost(args)
    compare_memoization(args)


if __name__ == "__main__":
    main()
