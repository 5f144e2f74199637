"""Which settings should the `quorvane` package's caches start from? Replays
every trace with every cost model through a few candidate settings of the
adaptive cache and through LRU, and prints one table of miss cost relative
to LRU (lower is better) with the worst and the mean ratio of each.

  python benchmarks/default_study.py [--traces DIR] [--limit N]
"""

import argparse
import sys
from pathlib import Path

from common import zipf_keys
from quorvane import costs as cost_models
from quorvane import traces
from quorvane.configs import cache_config
from quorvane.policies import mapping_server, quorvane_server, replay
from quorvane.progress import Progress

# name -> (blocks, settings); the first is the replay tool's own default.
CANDIDATES = {
    "fifo 4, alru 8, lfu 4 / 16": ((("fifo", 4), ("alru", 8), ("cost_aware_lfu", 4)), {}),
    "fifo 1, alru 3, lfu 12 / 16": ((("fifo", 1), ("alru", 3), ("cost_aware_lfu", 12)), {}),
    "fifo 2, alru 6, lfu 24 / 32": ((("fifo", 2), ("alru", 6), ("cost_aware_lfu", 24)), {}),
    "alru 4, lfu 12 / 16": ((("alru", 4), ("cost_aware_lfu", 12)), {}),
    "fifo 1, alru 3, lfu 12 / 16, sample 8": ((("fifo", 1), ("alru", 3), ("cost_aware_lfu", 12)), {"sample_rate": 8}),
}
MODELS = ("classes", "lognormal")


def workloads(folder, limit):
    """(name, trace, capacity) for the synthetic Zipf streams and every shared trace found."""
    keys = zipf_keys(limit or 1_000_000, 1 << 18, 0.9, seed=1)
    yield "Zipf 0.9", traces.Trace(keys, None), 1 << 14
    # The same stream whose popular keys are replaced by new ones every 100,000 requests.
    moving = [key + (index // 100_000 << 18) for index, key in enumerate(keys)]
    yield "Zipf 0.9, moving", traces.Trace(moving, None), 1 << 14
    for file, capacity in (("OLTP.lis.gz", 1 << 14), ("P3.lis.gz", 1 << 16), ("cloudPhysicsIO.csv.gz", 1 << 12)):
        path = Path(folder) / file
        if path.exists():
            yield file.split(".")[0], traces.load(str(path), limit=limit), capacity


def lru_server(capacity):
    import cachetools

    return mapping_server(cachetools.LRUCache(capacity))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--traces", default="../shared/data/traces")
    parser.add_argument("--limit", type=int)
    args = parser.parse_args()
    rows = []
    for name, trace, capacity in workloads(args.traces, args.limit):
        for model in MODELS:
            request_costs = cost_models.request_costs(trace, model)
            progress = Progress(f"{name} {model} LRU", len(trace), enabled=sys.stderr.isatty())
            lru = replay("LRU", lru_server(capacity), trace.keys, request_costs, progress=progress).miss_cost
            progress.close()
            ratios = []
            for label, (blocks, settings) in CANDIDATES.items():
                serve, _ = quorvane_server(cache_config(capacity, blocks, **settings))
                progress = Progress(f"{name} {model} {label}", len(trace), enabled=sys.stderr.isatty())
                ratios.append(replay(label, serve, trace.keys, request_costs, progress=progress).miss_cost / lru)
                progress.close()
            rows.append((f"{name}, {model}, {capacity:,}", ratios))
            print(f"{rows[-1][0]}: " + " ".join(f"{r:.3f}" for r in ratios), flush=True)
    print()
    print("| trace, costs, capacity | " + " | ".join(CANDIDATES) + " |")
    print("|---|" + "---:|" * len(CANDIDATES))
    for label, ratios in rows:
        print(f"| {label} | " + " | ".join(f"{r:.3f}" for r in ratios) + " |")
    columns = list(zip(*(ratios for _, ratios in rows)))
    print("| worst | " + " | ".join(f"{max(c):.3f}" for c in columns) + " |")
    print("| mean | " + " | ".join(f"{sum(c) / len(c):.3f}" for c in columns) + " |")
    print("command: python benchmarks/default_study.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
