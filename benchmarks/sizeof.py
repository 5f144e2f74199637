"""quorvane.sizeof against the same estimate made in Python: sys.getsizeof
added up over every object a structure reaches, each once. Median
microseconds per call over interleaved rounds, and the two estimates.

  python benchmarks/sizeof.py [--rounds 7] [--calls 200]
"""

import argparse
import statistics
import sys
import time

import quorvane


def python_sizeof(root):
    seen, stack, total = set(), [root], 0
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        total += sys.getsizeof(item)
        if isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, (list, tuple, set, frozenset)):
            stack.extend(item)
    return total


STRUCTURES = {
    "dict of 1,000 short strings": {f"key{i}": f"value {i}" for i in range(1000)},
    "list of 1,000 (int, float, str) rows": [(i, i / 3, f"row {i}") for i in range(1000)],
    "JSON-like document": {"users": [{"id": i, "name": f"user {i}", "tags": ["a", "b"]} for i in range(200)]},
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()
    print("| structure | quorvane.sizeof µs | Python traversal µs | speed-up | bytes (native / Python) |")
    print("|---|---:|---:|---:|---:|")
    for name, structure in STRUCTURES.items():
        timings = {"native": [], "python": []}
        for _ in range(args.rounds):
            for kind, function in (("native", quorvane.sizeof), ("python", python_sizeof)):
                started = time.perf_counter_ns()
                for _ in range(args.calls):
                    function(structure)
                timings[kind].append((time.perf_counter_ns() - started) / args.calls / 1000)
        native, python = statistics.median(timings["native"]), statistics.median(timings["python"])
        print(f"| {name} | {native:,.1f} | {python:,.1f} | {python / native:.1f} × | "
              f"{quorvane.sizeof(structure):,} / {python_sizeof(structure):,} |")


if __name__ == "__main__":
    main()
