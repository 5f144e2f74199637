"""Which settings should the `quorvane` package's caches start from? Replays
every workload with every cost model through `quorvane.Cache` with candidate
settings and through its peers: theine's W-TinyLFU (the best hit ratio a
Python user can install), the GreedyDual-Size-Frequency reference (the best
miss cost) and an exact LRU, with Belady's offline optimum as the line no
cache can pass. Prints, per candidate, the hit ratio with unit costs
(higher is better) and its share of the optimum's, and the miss cost
relative to LRU with the other models (lower is better), then each
candidate's worst margin to the peer that sets the goal.

Then the same candidates bounded by size (getsizeof), on byte-capacity
workloads, against GreedyDual-Size-Frequency by bytes and cachetools'
LRUCache and LFUCache with getsizeof, and static caches chosen knowing the
whole stream: the byte miss cost (cost x size of every miss, lower is
better) relative to GDSF's and the byte hit ratio (the share of the
requested bytes that hit, higher is better) relative to the LRU's, and each
candidate's worst of both.

  python benchmarks/default_study.py [--traces DIR] [--limit N] [--jobs 2]
                                     [--only NAME ...] [--models MODEL ...]
                                     [--workloads NAME ...] [--byte-workloads NAME ...]
                                     [--byte-seeds 1 2 3]
"""

import argparse
import math
import multiprocessing
import sys
from pathlib import Path
from typing import Any

from common import zipf_keys
from quorvane import Cache
from quorvane.library.settings import default_sketch_error
from quorvane.replay import costs as cost_models
from quorvane.replay import traces
from quorvane.replay.belady import belady_server
from quorvane.replay.policies import Serve, gdsf_server, mapping_server, replay, sized_mapping_server, theine_server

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
    "sample 32": {"sample_rate": 32},
}
MODELS = ("unit", "classes", "lognormal", "size")
WORKLOAD_NAMES = ("Zipf 0.9", "Zipf 0.9, moving", "Zipf 0.9, scans", "OLTP", "P3", "cloudPhysicsIO")
# Where recency wins: the unit-cost goal there is LRU's hit ratio too.
RECENCY_WORKLOADS = ("Zipf 0.9, moving", "OLTP")
PEERS = ("theine", "LRU", "GDSF")
# The reference line of the unit-cost workloads: the offline optimum.
OPTIMUM = "Belady"
# Byte capacity: Zipf 0.9 over 20,000 keys whose sizes are lognormal (median
# 4 KiB, sigma 2: a tail to megabytes), fixed by a seeded hash of the key,
# with the costs of a model independent of the size, or growing with it;
# and small hot values (sigma 1) with one request in four scanning large
# values never requested again. cloudPhysicsIO's sizes are its own.
BYTE_WORKLOADS = ("sizes apart from classes costs", "sizes apart from lognormal costs", "costs with sizes",
                  "scan of large values", "cloudPhysicsIO")
BYTE_PEERS = ("GDSF by bytes", "cachetools LRU", "cachetools LFU")
# Static caches that know the whole stream (see hindsight_server): what a
# ranking by cost x frequency and by sqrt(cost) x frequency can reach at best.
HINDSIGHT = {"hindsight, cost": 1.0, "hindsight, sqrt(cost)": 0.5}
MEDIAN_SIZE = 4096
BYTE_KEYS = 20_000
BYTE_REQUESTS = 300_000
BYTE_SHARE = 0.05  # the capacity: this share of the keys' sizes added up
SIZE_SEED = 1000  # the sizes' hash seeds lie this far from the costs'
NOISE_SEED = 2000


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

    def serve(key: int, cost: float, size: int) -> bool:
        if get(key, missing) is missing:
            store(key, cost, cost=cost)
            return False
        return True

    return serve


def sized_cache_server(capacity: int, settings: dict[str, Any]) -> Serve:
    """serve() for a quorvane.Cache bounded by size: each value is its
    request's size, and getsizeof reads it."""
    cache = Cache(capacity, getsizeof=int, **settings)
    get, store, missing = cache.get, cache.set, object()

    def serve(key: int, cost: float, size: int) -> bool:
        if get(key, missing) is missing:
            try:
                store(key, size, cost=cost)
            except ValueError:
                pass  # larger than the cache
            return False
        return True

    return serve


def lognormal_size(key: int, seed: int, sigma: float) -> int:
    """A size fixed by key and seed, lognormal around MEDIAN_SIZE, and
    independent of the costs the models give for the same seed."""
    # Box-Muller from two uniforms of the key, as the lognormal cost model,
    # from seeds of its own: the cost models use `seed` and `seed + 1`.
    z = math.sqrt(-2.0 * math.log(cost_models.uniform(key, seed + SIZE_SEED))) * math.cos(
        2.0 * math.pi * cost_models.uniform(key, seed + SIZE_SEED + 1))
    return max(1, int(MEDIAN_SIZE * math.exp(sigma * z)))


def byte_workload(name: str, seed: int, folder: str, limit: int | None
                  ) -> tuple[list[int], list[float], list[int], int] | None:
    """(keys, costs, sizes, capacity) of a byte-capacity workload, or None
    when its trace is missing."""
    if name == "cloudPhysicsIO":
        path = Path(folder) / "cloudPhysicsIO.csv.gz"
        if not path.exists():
            return None
        trace = traces.load(str(path), limit=limit)
        sizes = [int(size or 0) for size in trace.sizes or ()]
        first_sizes = dict(zip(reversed(trace.keys), reversed(sizes)))
        return (trace.keys, cost_models.request_costs(trace, "classes", seed), sizes,
                int(sum(first_sizes.values()) * BYTE_SHARE))
    keys = zipf_keys(BYTE_REQUESTS, BYTE_KEYS, 0.9, seed=seed)
    sigma = 1.0 if name.startswith("scan") else 2.0
    size_of = {key: lognormal_size(key, seed, sigma) for key in range(BYTE_KEYS)}
    capacity = int(sum(size_of.values()) * BYTE_SHARE)
    if name == "costs with sizes":
        # A larger result takes longer to make: cost in proportion to the
        # size, times a lognormal factor of the key.
        noise = cost_models.cost_model("lognormal", seed + NOISE_SEED)
        cost_of = {key: size_of[key] / MEDIAN_SIZE * noise(key, None) ** 0.5 for key in size_of}
    else:
        model = cost_models.cost_model("lognormal" if "lognormal" in name else "classes", seed)
        cost_of = {key: model(key, None) for key in size_of}
    costs = [cost_of[key] for key in keys]
    sizes = [size_of[key] for key in keys]
    if name.startswith("scan"):
        for index in range(0, len(keys), 4):  # one request in four: a large value, never again
            keys[index], costs[index], sizes[index] = BYTE_KEYS + index, 1.0, 64 * MEDIAN_SIZE
    return keys, costs, sizes, capacity


def hindsight_server(keys: list[int], costs: list[float], sizes: list[int], capacity: int,
                     exponent: float) -> Serve:
    """serve() for a static cache chosen knowing the whole stream: the keys
    of highest requests x cost^exponent per byte, as many as fit. With an
    exponent of 1 it is the least byte miss cost a static cache can have;
    with 0, the highest byte hit ratio."""
    count: dict[int, int] = {}
    worth: dict[int, tuple[float, int]] = {}
    for key, cost, size in zip(keys, costs, sizes):
        count[key] = count.get(key, 0) + 1
        worth[key] = (cost, size)
    held, used = set(), 0
    for key in sorted(count, key=lambda key: -count[key] * worth[key][0] ** exponent):
        if used + worth[key][1] <= capacity:
            held.add(key)
            used += worth[key][1]

    def serve(key: int, cost: float, size: int) -> bool:
        return key in held

    return serve


def byte_peer_server(name: str, capacity: int) -> Serve:
    if name == "GDSF by bytes":
        return gdsf_server(capacity, sized=True)
    import cachetools

    kind = cachetools.LRUCache if name == "cachetools LRU" else cachetools.LFUCache
    return sized_mapping_server(kind(capacity, getsizeof=int))


Row = tuple[str, str, dict[str, tuple[float, float]]]


def byte_study(job: tuple[str, int, str, int | None, list[str]]) -> Row | None:
    """(workload, seed, name -> (byte miss cost, byte hit ratio)) for every
    byte peer and candidate."""
    name, seed, folder, limit, names = job
    loaded = byte_workload(name, seed, folder, limit)
    if loaded is None:
        return None
    keys, costs, sizes, capacity = loaded
    results = {}
    servers = [(peer, byte_peer_server(peer, capacity)) for peer in BYTE_PEERS]
    servers += [(label, hindsight_server(keys, costs, sizes, capacity, exponent))
                for label, exponent in HINDSIGHT.items()]
    servers += [(label, sized_cache_server(capacity, candidate_settings(label, capacity))) for label in names]
    for label, serve in servers:
        result = replay(label, serve, keys, costs, sizes=sizes)
        results[label] = (result.byte_miss_cost, result.byte_hit_ratio)
    return f"{name},  {capacity:,} B", str(seed), results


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
    if model == "unit":
        result = replay(OPTIMUM, belady_server(trace.keys, capacity), trace.keys, request_costs)
        results[OPTIMUM] = (result.hit_ratio, result.miss_cost)
    for label in names:
        result = replay(label, cache_server(capacity, candidate_settings(label, capacity)), trace.keys, request_costs)
        results[label] = (result.hit_ratio, result.miss_cost)
    # Two spaces part the workload's name from its capacity.
    return f"{name},  {capacity:,}", model, results


def print_tables(rows: list[Row], names: list[str]) -> None:
    unit = [row for row in rows if row[1] == "unit"]
    if unit:
        print(f"Hit ratio with unit costs (higher is better; {OPTIMUM} is the most any cache can have):\n")
        print(f"| workload | theine | LRU | GDSF | {OPTIMUM} | " + " | ".join(names) + " |")
        print("|---|" + "---:|" * (4 + len(names)))
        for label, _, results in unit:
            print(f"| {label} | " + " | ".join(f"{results[n][0]:.3f}" for n in (*PEERS, OPTIMUM, *names)) + " |")
        # The smallest lead over the goal: theine everywhere, LRU too where
        # recency wins.
        margins = [min(results[n][0] - max(results["theine"][0],
                                           results["LRU"][0] if label.split(",  ")[0] in RECENCY_WORKLOADS else 0.0)
                       for label, _, results in unit) for n in names]
        print("| worst lead over the goal | | | | | " + " | ".join(f"{m:+.3f}" for m in margins) + " |\n")
        print(f"Share of {OPTIMUM}'s hits, unit costs:\n")
        print("| workload | theine | LRU | GDSF | " + " | ".join(names) + " |")
        print("|---|" + "---:|" * (3 + len(names)))
        for label, _, results in unit:
            print(f"| {label} | " + " | ".join(f"{results[n][0] / results[OPTIMUM][0]:.3f}"
                                                for n in (*PEERS, *names)) + " |")
        print()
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


def print_byte_table(rows: list[Row], names: list[str]) -> None:
    print("Bounded by size: byte miss cost vs GDSF by bytes (lower is better) / byte hit ratio vs cachetools "
          "LRUCache with getsizeof (higher is better):\n")
    columns = ("GDSF by bytes", "cachetools LFU", *HINDSIGHT, *names)
    print("| workload, capacity | seed | " + " | ".join(columns) + " |")
    print("|---|---:|" + "---:|" * len(columns))
    for label, seed, results in rows:
        gdsf, lru = results["GDSF by bytes"][0], results["cachetools LRU"][1]
        print(f"| {label} | {seed} | "
              + " | ".join(f"{results[n][0] / gdsf:.3f} / {results[n][1] / lru:.3f}" for n in columns) + " |")
    worst = [(max(results[n][0] / results["GDSF by bytes"][0] for _, _, results in rows),
              min(results[n][1] / results["cachetools LRU"][1] for _, _, results in rows)) for n in names]
    cells = ["worst", "", *([""] * (len(columns) - len(names))), *(f"{cost:.3f} / {ratio:.3f}" for cost, ratio in worst)]
    print("| " + " | ".join(cells) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--traces", default="../shared/data/traces")
    parser.add_argument("--limit", type=int, default=2_000_000, help="requests of each trace")
    parser.add_argument("--jobs", type=int, default=2, help="workloads replayed at once")
    parser.add_argument("--only", nargs="+", choices=CANDIDATES, help="candidates to replay (default: all)")
    parser.add_argument("--models", nargs="+", choices=MODELS, default=MODELS)
    parser.add_argument("--workloads", nargs="*", choices=WORKLOAD_NAMES, default=WORKLOAD_NAMES)
    parser.add_argument("--byte-workloads", nargs="*", choices=BYTE_WORKLOADS, default=BYTE_WORKLOADS)
    parser.add_argument("--byte-seeds", nargs="+", type=int, default=[1, 2, 3],
                        help="seeds of the byte workloads' streams, sizes and costs")
    args = parser.parse_args()
    names = args.only or list(CANDIDATES)
    jobs = [(name, model, args.traces, args.limit, names) for name in args.workloads for model in args.models]
    byte_jobs = [(name, seed, args.traces, args.limit, names) for name in args.byte_workloads
                 for seed in args.byte_seeds]
    rows, byte_rows = [], []
    with multiprocessing.Pool(args.jobs) as pool:
        for row in pool.imap(study, jobs):
            if row is not None:
                rows.append(row)
                print(row[0], row[1], {n: f"{h:.3f} {c:.0f}" for n, (h, c) in row[2].items()}, flush=True)
        for row in pool.imap(byte_study, byte_jobs):
            if row is not None:
                byte_rows.append(row)
                print(row[0], row[1], {n: f"{c:.4g} {b:.4f}" for n, (c, b) in row[2].items()}, flush=True)
    print()
    if rows:
        print_tables(rows, names)
    if byte_rows:
        print()
        print_byte_table(byte_rows, names)
    print("\ncommand: python benchmarks/default_study.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
