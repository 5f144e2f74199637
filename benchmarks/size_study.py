"""Caches bounded by bytes on synthetic workloads: byte miss cost (cost ×
size of every miss, lower is better) and byte hit ratio (the bytes of the
requests that hit, higher is better) of quorvane.Cache with getsizeof
against GreedyDual-Size-Frequency by bytes, LRU by bytes and cachetools'
LRUCache and LFUCache with getsizeof, all at the same byte capacity.

Workloads, each a Zipf 0.9 stream over a fixed set of keys whose sizes are
lognormal (median 2 KiB, σ 1.2, so a tail to hundreds of KiB):
  independent  costs of 1, 10 or 100, independent of size
  correlated   cost grows with size (a larger result takes longer to make)
  inverse      cost falls with size (small results that are expensive)
  scan         the independent stream, with one large value in four
               requests scanning through keys never requested again

  python benchmarks/size_study.py [--requests 300000] [--keys 20000] [--capacity 0.05] [--seed 1]
"""

import argparse
import bisect
import heapq
import math
import random
from collections import OrderedDict

import cachetools

import quorvane

MEDIAN_SIZE = 2048


class GDSFBytes:
    """GreedyDual-Size-Frequency by bytes: priority L + frequency × cost /
    size; the lowest goes first, raising L to its priority."""

    def __init__(self, capacity):
        self.capacity, self.used, self.clock, self.sequence = capacity, 0, 0.0, 0
        self.priority, self.frequency, self.size, self.heap = {}, {}, {}, []

    def request(self, key, cost, size):
        if key in self.priority:
            self.frequency[key] += 1
            self._prioritize(key, cost)
            return True
        if size <= self.capacity:
            while self.used + size > self.capacity:
                self._evict()
            self.frequency[key], self.size[key] = 1, size
            self.used += size
            self._prioritize(key, cost)
        return False

    def _prioritize(self, key, cost):
        self.priority[key] = self.clock + self.frequency[key] * cost / self.size[key]
        self.sequence += 1
        heapq.heappush(self.heap, (self.priority[key], self.sequence, key))

    def _evict(self):
        while True:
            priority, _, key = heapq.heappop(self.heap)
            if self.priority.get(key) == priority:
                break
        self.clock = priority
        del self.priority[key], self.frequency[key]
        self.used -= self.size.pop(key)


class LRUBytes:
    def __init__(self, capacity):
        self.capacity, self.used, self.entries = capacity, 0, OrderedDict()

    def request(self, key, cost, size):
        if key in self.entries:
            self.entries.move_to_end(key)
            return True
        if size <= self.capacity:
            while self.used + size > self.capacity:
                self.used -= self.entries.popitem(last=False)[1]
            self.entries[key] = size
            self.used += size
        return False


class MappingCache:
    """A cache with getsizeof, storing each value as its size."""

    def __init__(self, cache, costly=False):
        self.cache, self.costly = cache, costly

    def request(self, key, cost, size):
        if key in self.cache:
            self.cache[key]  # a hit, as a program reads it
            return True
        try:
            if self.costly:
                self.cache.set(key, size, cost=cost)
            else:
                self.cache[key] = size
        except ValueError:
            pass  # larger than the cache
        return False


def caches(capacity):
    def size(value):
        return value

    return {
        "GDSF by bytes": GDSFBytes(capacity),
        "LRU by bytes": LRUBytes(capacity),
        "cachetools LRUCache": MappingCache(cachetools.LRUCache(capacity, getsizeof=size)),
        "cachetools LFUCache": MappingCache(cachetools.LFUCache(capacity, getsizeof=size)),
        "quorvane.Cache": MappingCache(quorvane.Cache(capacity, getsizeof=size), costly=True),
    }


def workload(name, keys, requests, rng):
    weights = [1 / (rank + 1) ** 0.9 for rank in range(keys)]
    total = sum(weights)
    cumulative, running = [], 0.0
    for weight in weights:
        running += weight / total
        cumulative.append(running)
    order = list(range(keys))
    rng.shuffle(order)
    sizes = [max(1, int(math.exp(rng.gauss(math.log(MEDIAN_SIZE), 1.2)))) for _ in range(keys)]
    if name == "correlated":
        costs = [size / MEDIAN_SIZE * rng.uniform(0.5, 2.0) for size in sizes]
    elif name == "inverse":
        costs = [MEDIAN_SIZE / size * rng.uniform(0.5, 2.0) for size in sizes]
    else:
        costs = [rng.choice((1.0, 10.0, 100.0)) for _ in range(keys)]
    stream = []
    for _ in range(requests):
        if name == "scan" and rng.random() < 0.25:
            stream.append((keys + len(stream), 1.0, 64 * MEDIAN_SIZE))  # a large value, never again
            continue
        key = order[min(bisect.bisect(cumulative, rng.random()), keys - 1)]
        stream.append((key, costs[key], sizes[key]))
    return stream, sum(sizes)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=300000)
    parser.add_argument("--keys", type=int, default=20000)
    parser.add_argument("--capacity", type=float, default=0.05, help="a share of the keys' sizes added up")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    print("| workload | cache | byte miss cost | vs GDSF by bytes | byte hit ratio | vs LRU by bytes |")
    print("|---|---|---:|---:|---:|---:|")
    for name in ("independent", "correlated", "inverse", "scan"):
        stream, total = workload(name, args.keys, args.requests, random.Random(args.seed))
        capacity = int(total * args.capacity)
        results = {}
        for cache_name, cache in caches(capacity).items():
            miss_cost, hit_bytes, requested = 0.0, 0, 0
            for key, cost, size in stream:
                requested += size
                if cache.request(key, cost, size):
                    hit_bytes += size
                else:
                    miss_cost += cost * size
            results[cache_name] = (miss_cost, hit_bytes / requested)
        for cache_name, (miss_cost, ratio) in results.items():
            print(f"| {name} | {cache_name} | {miss_cost:.4g} | {miss_cost / results['GDSF by bytes'][0]:.3f} | "
                  f"{ratio:.4f} | {ratio / results['LRU by bytes'][1]:.3f} |", flush=True)


if __name__ == "__main__":
    main()
