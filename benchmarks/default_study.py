"""Which settings should the `quorvane` package's caches start from? Replays
every workload with every cost model through candidate settings of the
adaptive cache, through LRU and through the GreedyDual-Size-Frequency
reference, and prints one table of miss cost relative to LRU (lower is
better) with each candidate's worst and mean ratio, and its worst ratio to
GDSF.

  python benchmarks/default_study.py [--traces DIR] [--limit N] [--jobs 2] [--only NAME ...]
"""

import argparse
import multiprocessing
import sys
from pathlib import Path
from typing import Any

from common import zipf_keys
from quorvane.library.settings import default_sketch_error
from quorvane.replay import costs as cost_models
from quorvane.replay import traces
from quorvane.replay.configs import cache_config
from quorvane.replay.policies import gdsf_server, mapping_server, quorvane_server, replay

LRU4_LFU12 = (("alru", 4), ("cost_aware_lfu", 12))
# name -> (blocks, settings)
LFU8_GD8 = (("cost_aware_lfu", 8), ("cost_aware_gd", 8))
W1_AGE64 = {"width_per_entry": 1, "sketch_probability": 0.9, "aging_window_multiplier": 64}
CANDIDATES: dict[str, tuple[tuple[tuple[str, int], ...], dict[str, Any]]] = {
    "alru 4, lfu 12": (LRU4_LFU12, {"sketch_error": 1e-3, "aging_window_multiplier": 8}),
    "lfu 8, gd 8": (LFU8_GD8, W1_AGE64),
    "gd 8, lfu 8": ((("cost_aware_gd", 8), ("cost_aware_lfu", 8)), W1_AGE64),
    "gd 4, lfu 12": ((("cost_aware_gd", 4), ("cost_aware_lfu", 12)), W1_AGE64),
    "gd 12, lfu 4": ((("cost_aware_gd", 12), ("cost_aware_lfu", 4)), W1_AGE64),
}
MODELS = ("unit", "classes", "lognormal")
WORKLOAD_NAMES = ("Zipf 0.9", "Zipf 0.9, moving", "Zipf 0.9, scans", "OLTP", "P3", "cloudPhysicsIO")


def workload(name: str, folder: str, limit: int | None) -> tuple[traces.Trace, int] | None:
    """(trace, capacity) of a named workload, or None when its file is missing."""
    if name.startswith("Zipf"):
        keys = zipf_keys(limit or 1_000_000, 1 << 18, 0.9, seed=1)
        if name.endswith("moving"):
            # The popular keys are replaced by new ones every 100,000 requests.
            keys = [key + (index // 100_000 << 18) for index, key in enumerate(keys)]
        elif name.endswith("scans"):
            # The last 20,000 of every 100,000 requests read keys never seen
            # before, one after another: more than the cache holds.
            keys = [key if index % 100_000 < 80_000 else (1 << 40) + index for index, key in enumerate(keys)]
        return traces.Trace(keys, None), 1 << 14
    file, capacity = {"OLTP": ("OLTP.lis.gz", 1 << 14), "P3": ("P3.lis.gz", 1 << 16),
                      "cloudPhysicsIO": ("cloudPhysicsIO.csv.gz", 1 << 12)}[name]
    path = Path(folder) / file
    return (traces.load(str(path), limit=limit), capacity) if path.exists() else None


def lru_server(capacity: int) -> Any:
    import cachetools

    return mapping_server(cachetools.LRUCache(capacity))


def study(job: tuple[str, str, str, int | None, list[str]]) -> tuple[str, list[float], float] | None:
    """(row label, each candidate's miss cost / LRU's, GDSF's / LRU's) of one workload and cost model."""
    name, model, folder, limit, names = job
    loaded = workload(name, folder, limit)
    if loaded is None:
        return None
    trace, capacity = loaded
    request_costs = cost_models.request_costs(trace, model)
    lru = replay("LRU", lru_server(capacity), trace.keys, request_costs).miss_cost
    gdsf = replay("GDSF", gdsf_server(capacity), trace.keys, request_costs).miss_cost
    ratios = []
    for label in names:
        blocks, settings = CANDIDATES[label]
        settings = dict(settings)
        if "width_per_entry" in settings:
            # A sketch as wide as this many counters per cached entry.
            settings["sketch_error"] = default_sketch_error(capacity, settings.pop("width_per_entry"))
        serve, _ = quorvane_server(cache_config(capacity, blocks, **settings))
        ratios.append(replay(label, serve, trace.keys, request_costs).miss_cost / lru)
    return f"{name}, {model}, {capacity:,}", ratios, gdsf / lru


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--traces", default="../shared/data/traces")
    parser.add_argument("--limit", type=int)
    parser.add_argument("--jobs", type=int, default=2, help="workloads replayed at once")
    parser.add_argument("--only", nargs="+", choices=CANDIDATES, help="candidates to replay (default: all)")
    parser.add_argument("--models", nargs="+", choices=MODELS, default=MODELS)
    args = parser.parse_args()
    names = args.only or list(CANDIDATES)
    jobs = [(name, model, args.traces, args.limit, names) for name in WORKLOAD_NAMES for model in args.models]
    rows = []
    with multiprocessing.Pool(args.jobs) as pool:
        for row in pool.imap(study, jobs):
            if row is not None:
                rows.append(row)
                print(f"{row[0]}: GDSF {row[2]:.3f}; " + " ".join(f"{r:.3f}" for r in row[1]), flush=True)
    print()
    print("| trace, costs, capacity | GDSF | " + " | ".join(names) + " |")
    print("|---|---:|" + "---:|" * len(names))
    for label, ratios, gdsf in rows:
        print(f"| {label} | {gdsf:.3f} | " + " | ".join(f"{r:.3f}" for r in ratios) + " |")
    columns = list(zip(*(ratios for _, ratios, _ in rows)))
    gdsf_column = [gdsf for _, _, gdsf in rows]
    print(f"| worst | {max(gdsf_column):.3f} | " + " | ".join(f"{max(c):.3f}" for c in columns) + " |")
    print(f"| mean | {sum(gdsf_column) / len(rows):.3f} | " + " | ".join(f"{sum(c) / len(c):.3f}" for c in columns) + " |")
    print("| worst vs GDSF | 1.000 | " + " | ".join(
        f"{max(r / g for r, g in zip(c, gdsf_column)):.3f}" for c in columns) + " |")
    print("command: python benchmarks/default_study.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
