"""Memoization: @quorvane.cached against functools.lru_cache,
cachetools.cached(LRUCache) and cachebox.cached(LRUCache) at the same maxsize.

  compute time  a function whose running time depends on its argument (it
                spins for a duration fixed by a seeded hash of the argument)
                is called on a Zipf stream; every cache wraps the same
                function, and the time spent inside it on misses is summed.
                @quorvane.cached uses its default cost, the measured time.
  overhead      median nanoseconds of a call of a trivial function that hits
                (the argument is cached) and that misses (a new argument into
                a full cache), over interleaved rounds.
  async         the same for a trivial `async def` function, awaited in one
                event loop, beside a bare await of the function unmemoized
                and the sync function's miss of the same rounds.

  python benchmarks/memoize.py [--calls 100000] [--maxsize 1024] [--rounds 7]
"""

import argparse
import asyncio
import functools
import gc
import statistics
import sys
import time

import cachebox
import cachetools

import quorvane
from common import zipf_keys
from quorvane.replay.costs import cost_model

# Durations in microseconds of a cheap, a middling and an expensive result,
# with the "classes" model's probabilities 0.7, 0.2 and 0.1; and the lognormal
# model e^N(0, 1) times SCALE.
CLASS_MICROSECONDS = {1.0: 2.0, 10.0: 20.0, 100.0: 200.0}
LOGNORMAL_SCALE = 10.0


def decorators(maxsize):
    """(name, decorator) of every memoizer at the same maxsize."""
    return [
        ("functools.lru_cache", functools.lru_cache(maxsize=maxsize)),
        ("cachetools.cached(LRUCache)", cachetools.cached(cachetools.LRUCache(maxsize))),
        ("cachebox.cached(LRUCache)", cachebox.cached(cachebox.LRUCache(maxsize))),
        ("quorvane.cached", quorvane.cached(maxsize=maxsize)),
    ]


def spin(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def compute_time(model, arguments, maxsize):
    """Seconds spent computing on misses, per memoizer."""
    cost_of = cost_model(model, seed=0)
    if model == "classes":
        duration = {key: CLASS_MICROSECONDS[cost_of(key, None)] * 1e-6 for key in set(arguments)}
    else:
        duration = {key: cost_of(key, None) * LOGNORMAL_SCALE * 1e-6 for key in set(arguments)}
    results = {}
    for name, decorate in decorators(maxsize):
        spent = [0.0]

        def work(argument, spent=spent):
            started = time.perf_counter()
            spin(duration[argument])
            spent[0] += time.perf_counter() - started
            return argument

        memoized = decorate(work)
        for argument in arguments:
            memoized(argument)
        results[name] = spent[0]
    return results


def overhead(maxsize, rounds, calls):
    """Median ns per hit and per miss, per memoizer, rounds interleaved."""
    memoized = {name: decorate(lambda argument: argument) for name, decorate in decorators(maxsize)}
    hit_arguments = list(range(maxsize // 2)) * (calls // (maxsize // 2))
    samples = {name: ([], []) for name in memoized}
    fresh = maxsize
    for function in memoized.values():
        for argument in range(maxsize):
            function(argument)
    for _ in range(rounds):
        for name, function in memoized.items():
            # Untimed, so that the timed round holds hits only: an LRU let
            # every hit argument go in the last miss round, and takes them
            # back here. (A frequency-admitting cache keeps them through a
            # miss round of this length.)
            for argument in range(maxsize // 2):
                function(argument)
            gc.collect()
            started = time.perf_counter_ns()
            for argument in hit_arguments:
                function(argument)
            samples[name][0].append((time.perf_counter_ns() - started) / len(hit_arguments))
            miss_arguments = range(fresh, fresh + calls)
            started = time.perf_counter_ns()
            for argument in miss_arguments:
                function(argument)
            samples[name][1].append((time.perf_counter_ns() - started) / calls)
        fresh += calls
    return {name: (statistics.median(hits), statistics.median(misses)) for name, (hits, misses) in samples.items()}


def async_overhead(maxsize, rounds, calls):
    """Median ns of a bare await, an async hit and an async miss, and of a
    sync miss, rounds interleaved."""

    async def bare(argument):
        return argument

    memoized = quorvane.cached(maxsize=maxsize)(bare)
    sync = quorvane.cached(maxsize=maxsize)(lambda argument: argument)
    hit_arguments = list(range(maxsize // 2)) * (calls // (maxsize // 2))
    samples = {"bare await": [], "async hit": [], "async miss": [], "sync miss": []}

    async def run():
        for argument in range(maxsize):
            await memoized(argument)
            sync(argument)
        fresh = maxsize
        for _ in range(rounds):
            for name, function in (("bare await", bare), ("async hit", memoized)):
                gc.collect()
                started = time.perf_counter_ns()
                for argument in hit_arguments:
                    await function(argument)
                samples[name].append((time.perf_counter_ns() - started) / len(hit_arguments))
            started = time.perf_counter_ns()
            for argument in range(fresh, fresh + calls):
                await memoized(argument)
            samples["async miss"].append((time.perf_counter_ns() - started) / calls)
            started = time.perf_counter_ns()
            for argument in range(fresh, fresh + calls):
                sync(argument)
            samples["sync miss"].append((time.perf_counter_ns() - started) / calls)
            fresh += calls

    asyncio.run(run())
    return {name: statistics.median(values) for name, values in samples.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--maxsize", type=int, default=1024)
    parser.add_argument("--universe", type=int, default=16_384)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    arguments = zipf_keys(args.calls, args.universe, 0.9, seed=1)

    print(f"Compute time: {args.calls:,} calls on a Zipf 0.9 stream over {args.universe:,} arguments, "
          f"maxsize {args.maxsize:,}")
    print()
    spent = {model: compute_time(model, arguments, args.maxsize) for model in ("classes", "lognormal")}
    print("| memoizer | compute s, classes (2/20/200 µs) | vs lru_cache | compute s, lognormal | vs lru_cache |")
    print("|---|---:|---:|---:|---:|")
    for name in spent["classes"]:
        cells = []
        for model in ("classes", "lognormal"):
            base = spent[model]["functools.lru_cache"]
            cells += [f"{spent[model][name]:.3f}", f"{spent[model][name] / base:.3f}"]
        print(f"| {name} | " + " | ".join(cells) + " |")

    print()
    print(f"Overhead per call, median of {args.rounds} interleaved rounds, maxsize {args.maxsize:,}")
    print()
    print("| memoizer | hit ns | miss ns |")
    print("|---|---:|---:|")
    for name, (hit, miss) in overhead(args.maxsize, args.rounds, args.calls // 4).items():
        print(f"| {name} | {hit:,.0f} | {miss:,.0f} |")
    print()
    print(f"async def, median of {args.rounds} interleaved rounds in one event loop, maxsize {args.maxsize:,}")
    print()
    timed = async_overhead(args.maxsize, args.rounds, args.calls // 4)
    print("| call | ns | ratio |")
    print("|---|---:|---:|")
    print(f"| bare await of the function | {timed['bare await']:,.0f} | 1.00 |")
    print(f"| quorvane.cached hit | {timed['async hit']:,.0f} | {timed['async hit'] / timed['bare await']:.2f} × the bare await |")
    print(f"| quorvane.cached miss | {timed['async miss']:,.0f} | {timed['async miss'] / timed['sync miss']:.2f} × the sync miss |")
    print(f"| quorvane.cached sync miss | {timed['sync miss']:,.0f} | 1.00 |")
    print()
    print("command: python benchmarks/memoize.py " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
