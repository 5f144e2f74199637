"""Which settings should the `quorvane` package's caches start from? Replays
every workload with every cost model through `quorvane.Cache` with candidate
settings and through its peers: theine's W-TinyLFU (the best hit ratio a
Python user can install), the GreedyDual-Size-Frequency reference (the best
miss cost) and an exact LRU. Prints, per candidate, the hit ratio with unit
costs (higher is better) and the miss cost relative to LRU with the other
models (lower is better), then each candidate's worst margin to the peer
that sets the goal.

  python benchmarks/default_study.py [--traces DIR] [--limit N] [--jobs 2]
                                     [--only NAME ...] [--models MODEL ...]
"""

import argparse
import multiprocessing
import sys
from pathlib import Path
from typing import Any

from common import zipf_keys
from quorvane import Cache
from quorvane.library.settings import default_sketch_error
from quorvane.replay import costs as cost_models
from quorvane.replay import traces
from quorvane.replay.policies import Serve, gdsf_server, mapping_server, replay, theine_server

WINDOW = {"type": "cost_aware_gd", "initial_quanta": 1, "admission": "always", "least_quanta": 1}
MAIN = {"type": "cost_aware_gd", "initial_quanta": 63, "admission": "frequency"}
# name -> keyword settings of quorvane.Cache ("width_per_entry" sets the
# sketch's error for the workload's capacity). "default" is the package's
# own; the others change one thing, or go back to the earlier default.
CANDIDATES: dict[str, dict[str, Any]] = {
    "earlier: gd 8, lfu 8": {"blocks": (("cost_aware_gd", 8), ("cost_aware_lfu", 8)), "width_per_entry": 1,
                             "aging_window_multiplier": 64, "sketch_counter_limit": None,
                             "sketch_doorkeeper": False, "decision_baseline": "main", "quanta_per_move": 1,
                             "largest_move": 1, "decision_margin": 0.0, "cumulative_scores": False},
    "default": {},
    "window by priority": {"blocks": ({**WINDOW, "admission": "priority"}, MAIN)},
    "alru window": {"blocks": ({"type": "alru", "initial_quanta": 1, "least_quanta": 1}, MAIN)},
    # Room for an LRU between window and main block, for the adaptation to
    # grow where recency wins.
    "window, alru 0": {"blocks": (WINDOW, {"type": "alru", "initial_quanta": 0}, MAIN)},
    "aging 10": {"aging_window_multiplier": 10},
    "limit 7": {"sketch_counter_limit": 7},
    "limit 63": {"sketch_counter_limit": 63},
}
MODELS = ("unit", "classes", "lognormal", "size")
WORKLOAD_NAMES = ("Zipf 0.9", "Zipf 0.9, moving", "Zipf 0.9, scans", "OLTP", "P3", "cloudPhysicsIO")
# Where recency wins: the unit-cost goal there is LRU's hit ratio too.
RECENCY_WORKLOADS = ("Zipf 0.9, moving", "OLTP")
PEERS = ("theine", "LRU", "GDSF")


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
    file, capacity = {"OLTP": ("OLTP.lis.gz", 1 << 14), "P3": ("P3.lis.gz", 1 << 15),
                      "cloudPhysicsIO": ("cloudPhysicsIO.csv.gz", 1 << 12)}[name]
    path = Path(folder) / file
    return (traces.load(str(path), limit=limit), capacity) if path.exists() else None


def peer_server(name: str, capacity: int) -> Serve:
    if name == "theine":
        import theine

        return theine_server(theine.Cache(capacity))
    if name == "LRU":
        import cachetools

        return mapping_server(cachetools.LRUCache(capacity))
    return gdsf_server(capacity)


def candidate_settings(name: str, capacity: int) -> dict[str, Any]:
    """The keyword settings of a candidate's quorvane.Cache at `capacity`."""
    settings = dict(CANDIDATES[name])
    if "width_per_entry" in settings:
        settings["sketch_error"] = default_sketch_error(capacity, settings.pop("width_per_entry"))
    return settings


def cache_server(capacity: int, settings: dict[str, Any]) -> Serve:
    """serve() for a quorvane.Cache used as a program uses it: a read, and
    on a miss a store with the miss's cost."""
    cache = Cache(capacity, **settings)
    get, store, missing = cache.get, cache.set, object()

    def serve(key: int, cost: float) -> bool:
        if get(key, missing) is missing:
            store(key, cost, cost=cost)
            return False
        return True

    return serve


Row = tuple[str, str, dict[str, tuple[float, float]]]


def study(job: tuple[str, str, str, int | None, list[str]]) -> Row | None:
    """(workload, model, name -> (hit ratio, miss cost)) for every peer and candidate."""
    name, model, folder, limit, names = job
    loaded = workload(name, folder, limit)
    if loaded is None or (model == "size" and loaded[0].sizes is None):
        return None
    trace, capacity = loaded
    request_costs = cost_models.request_costs(trace, model)
    results = {}
    for peer in PEERS:
        if peer == "theine" and model != "unit":
            continue  # it ignores costs
        result = replay(peer, peer_server(peer, capacity), trace.keys, request_costs)
        results[peer] = (result.hit_ratio, result.miss_cost)
    for label in names:
        result = replay(label, cache_server(capacity, candidate_settings(label, capacity)), trace.keys, request_costs)
        results[label] = (result.hit_ratio, result.miss_cost)
    # Two spaces part the workload's name from its capacity.
    return f"{name},  {capacity:,}", model, results


def print_tables(rows: list[Row], names: list[str]) -> None:
    unit = [row for row in rows if row[1] == "unit"]
    if unit:
        print("Hit ratio with unit costs (higher is better):\n")
        print("| workload | theine | LRU | GDSF | " + " | ".join(names) + " |")
        print("|---|" + "---:|" * (3 + len(names)))
        for label, _, results in unit:
            print(f"| {label} | " + " | ".join(f"{results[n][0]:.3f}" for n in (*PEERS, *names)) + " |")
        # The smallest lead over the goal: theine everywhere, LRU too where
        # recency wins.
        margins = [min(results[n][0] - max(results["theine"][0],
                                           results["LRU"][0] if label.split(",  ")[0] in RECENCY_WORKLOADS else 0.0)
                       for label, _, results in unit) for n in names]
        print("| worst lead over the goal | | | | " + " | ".join(f"{m:+.3f}" for m in margins) + " |\n")
    costed = [row for row in rows if row[1] != "unit"]
    if costed:
        print("Miss cost relative to LRU (lower is better):\n")
        print("| workload, costs | GDSF | " + " | ".join(names) + " |")
        print("|---|" + "---:|" * (1 + len(names)))
        for label, model, results in costed:
            lru = results["LRU"][1]
            print(f"| {label}, {model} | {results['GDSF'][1] / lru:.3f} | "
                  + " | ".join(f"{results[n][1] / lru:.3f}" for n in names) + " |")
        worst = [max(results[n][1] / results["GDSF"][1] for _, _, results in costed) for n in names]
        print("| worst vs GDSF | 1.000 | " + " | ".join(f"{w:.3f}" for w in worst) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--traces", default="../shared/data/traces")
    parser.add_argument("--limit", type=int, default=2_000_000, help="requests of each trace")
    parser.add_argument("--jobs", type=int, default=2, help="workloads replayed at once")
    parser.add_argument("--only", nargs="+", choices=CANDIDATES, help="candidates to replay (default: all)")
    parser.add_argument("--models", nargs="+", choices=MODELS, default=MODELS)
    parser.add_argument("--workloads", nargs="+", choices=WORKLOAD_NAMES, default=WORKLOAD_NAMES)
    args = parser.parse_args()
    names = args.only or list(CANDIDATES)
    jobs = [(name, model, args.traces, args.limit, names) for name in args.workloads for model in args.models]
    rows = []
    with multiprocessing.Pool(args.jobs) as pool:
        for row in pool.imap(study, jobs):
            if row is not None:
                rows.append(row)
                print(row[0], row[1], {n: f"{h:.3f} {c:.0f}" for n, (h, c) in row[2].items()}, flush=True)
    print()
    print_tables(rows, names)
    print("\ncommand: python benchmarks/default_study.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
