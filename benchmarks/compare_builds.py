"""Two builds of the package side by side in one process, rounds
interleaved: the installed one ("after") and another ("before"), from a
folder that holds a `quorvane` package (made by `pip install --no-deps
--target FOLDER CHECKOUT`), loaded as `quorvane_before`.

Median nanoseconds per operation, at one capacity:
  hit             get(key) of a key that is present
  evicting store  a new key into a full cache, which evicts one
  zipf            get-or-insert on a Zipf stream (exponent 1 over twice
                  the capacity), warmed with three capacities of it
  sized store     a new key into a full cache made with getsizeof=len, of
                  values of 1 to 16 characters, 8 × capacity units
  @cached hit     a call of a memoized trivial function that hits
  @cached miss    a new argument into a full memoized function

  python benchmarks/compare_builds.py FOLDER [--capacity 16] [--rounds 7] [--ops 100000]
"""

import argparse
import gc
import importlib
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import quorvane
from common import zipf_keys

WORKLOADS = ["hit", "evicting store", "zipf", "sized store", "@cached hit", "@cached miss"]


def load_before(folder):
    """The package in `folder`, imported as quorvane_before: its files are
    copied with their imports of quorvane renamed, beside its own native
    module (a library of its own, with state of its own)."""
    copied = Path(tempfile.mkdtemp(prefix="quorvane-before-"))
    shutil.copytree(Path(folder) / "quorvane", copied / "quorvane_before")
    for source in (copied / "quorvane_before").rglob("*.py"):
        text = source.read_text()
        source.write_text(text.replace("from quorvane.", "from quorvane_before.").replace(
            "from quorvane import", "from quorvane_before import").replace("import quorvane\n",
                                                                           "import quorvane_before as quorvane\n"))
    sys.path.insert(0, str(copied))
    return importlib.import_module("quorvane_before")


class Workloads:
    """Each workload of one build, made once; a round times them all."""

    def __init__(self, package, capacity, ops, seed):
        rng = random.Random(seed)
        self.ops = ops
        self.capacity = capacity
        self.fresh = capacity * 10  # keys never stored yet
        self.package = package
        self.present = package.Cache(capacity)
        for key in range(capacity):
            self.present[key] = key
        self.present_keys = [rng.randrange(capacity) for _ in range(ops)]
        self.full = package.Cache(capacity)
        for key in range(capacity):
            self.full[key] = key
        self.zipf_cache = package.Cache(capacity)
        self.zipf_warm = zipf_keys(3 * capacity, 2 * capacity, seed=seed)
        for key in self.zipf_warm:
            if self.zipf_cache.get(key) is None:
                self.zipf_cache[key] = key
        self.zipf_round = 0
        self.sized = package.Cache(8 * capacity, getsizeof=len)
        self.sized_values = ["x" * (1 + rng.randrange(16)) for _ in range(ops)]
        for key in range(capacity):
            self.sized[key] = self.sized_values[key % ops]
        self.memoized = package.cached(maxsize=capacity)(lambda x: x)
        for key in range(capacity):
            self.memoized(key)
        self.missing = package.cached(maxsize=capacity)(lambda x: x)

    def new_keys(self):
        first, self.fresh = self.fresh, self.fresh + self.ops
        return range(first, first + self.ops)

    def time(self, workload):
        """Nanoseconds per operation of one run of the workload."""
        if workload == "zipf":
            self.zipf_round += 1
            keys = zipf_keys(self.ops, 2 * self.capacity, seed=1000 + self.zipf_round)
        elif workload in ("hit", "@cached hit"):
            keys = self.present_keys
        else:
            keys = self.new_keys()
        gc.collect()
        started = time.perf_counter_ns()
        if workload == "hit":
            find = self.present.get
            for key in keys:
                find(key)
        elif workload == "evicting store":
            store = self.full.__setitem__
            for key in keys:
                store(key, key)
        elif workload == "zipf":
            cache = self.zipf_cache
            find, store = cache.get, cache.__setitem__
            for key in keys:
                if find(key) is None:
                    store(key, key)
        elif workload == "sized store":
            store, values = self.sized.__setitem__, self.sized_values
            for index, key in enumerate(keys):
                store(key, values[index])
        elif workload == "@cached hit":
            call = self.memoized
            for key in keys:
                call(key % self.capacity)
        else:
            call = self.missing
            for key in keys:
                call(key)
        return (time.perf_counter_ns() - started) / self.ops


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before", help="a folder holding the other build's quorvane package")
    parser.add_argument("--capacity", type=int, default=16, help="the caches' capacity exponent (default 16)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ops", type=int, default=100_000)
    args = parser.parse_args()
    before = load_before(args.before)
    capacity = 1 << args.capacity
    builds = {"before": Workloads(before, capacity, args.ops, 1), "after": Workloads(quorvane, capacity, args.ops, 1)}
    times = {(build, workload): [] for build in builds for workload in WORKLOADS}
    for round_number in range(args.rounds):
        for workload in WORKLOADS:
            order = list(builds) if round_number % 2 == 0 else list(reversed(builds))
            for build in order:
                times[build, workload].append(builds[build].time(workload))
        print(f"round {round_number + 1} of {args.rounds}", file=sys.stderr)
    print(f"capacity 2^{args.capacity}, {args.ops:,} operations, median of {args.rounds} interleaved rounds (ns per op)")
    print()
    print("| workload | before | after | after / before |")
    print("|---|---:|---:|---:|")
    for workload in WORKLOADS:
        old, new = statistics.median(times["before", workload]), statistics.median(times["after", workload])
        print(f"| {workload} | {old:.0f} | {new:.0f} | {new / old:.3f} |")
    print()
    print("command: python benchmarks/compare_builds.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
