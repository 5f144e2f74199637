"""GreedyDual-Size-Frequency (Cherkasova, 1998), the classic cost-aware
policy, as a reference: every entry has the priority
    L + frequency * cost / size
and the entry of lowest priority is evicted, raising the clock L to its
priority so that entries not used for long age out. Capacity counts entries,
as every cache compared here does, so size is 1."""

import heapq


class GDSFCache:
    def __init__(self, capacity):
        self.capacity = capacity
        self.clock = 0.0       # L: the priority of the last eviction
        self.priority = {}     # key -> current priority
        self.frequency = {}    # key -> requests since it was stored
        self.heap = []         # (priority, key); stale pairs are skipped lazily

    def __contains__(self, key):
        return key in self.priority

    def hit(self, key, cost):
        self.frequency[key] += 1
        self._prioritize(key, cost)

    def insert(self, key, cost):
        if len(self.priority) >= self.capacity:
            self._evict()
        self.frequency[key] = 1
        self._prioritize(key, cost)

    def _prioritize(self, key, cost):
        priority = self.clock + self.frequency[key] * cost
        self.priority[key] = priority
        heapq.heappush(self.heap, (priority, key))
        if len(self.heap) > 4 * self.capacity + 64:
            # Drop the stale pairs so the heap stays proportional to the cache.
            self.heap = [(p, k) for k, p in self.priority.items()]
            heapq.heapify(self.heap)

    def _evict(self):
        while True:
            priority, key = heapq.heappop(self.heap)
            if self.priority.get(key) == priority:
                break
        self.clock = priority
        del self.priority[key]
        del self.frequency[key]
