"""Drives a Quorvane cache with a seeded workload whose keys differ a lot in
what a miss costs, and prints how it fares and how it reshapes itself.

The workload mixes three kinds of keys:
  - a popular set of cheap keys, skewed like real traffic (a lookup in a
    local table: cost 1),
  - a smaller set of expensive keys asked for less often (a remote call: cost 200),
  - a scan of keys that are never asked for again (cost 1).
A plain LRU spends its room on whatever came last; the cost-aware block keeps
the expensive keys, and the cache moves quanta toward the shape that loses
the least.
"""

import argparse
import pathlib
import random

from _quorvane_impl import QuorvaneImpl

NO_ITEM_WEIGHT = 2**64 - 1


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


def main():
    here = pathlib.Path(__file__).parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=str(here / "cache.json"))
    parser.add_argument("--requests", type=int, default=400_000)
    parser.add_argument("--report-every", type=int, default=40_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    cache = QuorvaneImpl(args.config)
    print(f"cache of {cache.maxsize} entries from {args.config}")
    print(f"{'requests':>10} {'hit ratio':>10} {'window hits':>12} {'miss cost':>12}  shape")
    hits = window_hits = 0
    miss_cost = 0.0
    for done, (key, cost) in enumerate(workload(args.requests, args.seed), start=1):
        if key in cache:
            cache[key]
            hits += 1
            window_hits += 1
        else:
            miss_cost += cost
            cache[key] = (cost, 1)
            while cache.popitem()[1][1] != NO_ITEM_WEIGHT:
                pass  # a real program would release what the evicted entry held
        if done % args.report_every == 0:
            print(f"{done:>10} {hits / done:>10.3f} {window_hits / args.report_every:>12.3f} "
                  f"{miss_cost:>12.0f}  {repr(cache).strip()}")
            window_hits = 0
    print(f"requests {args.requests}, hit ratio {hits / args.requests:.3f}, total miss cost {miss_cost:.0f}, "
          f"final shape {repr(cache).strip()}")


if __name__ == "__main__":
    main()
