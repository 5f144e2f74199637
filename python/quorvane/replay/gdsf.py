"""GreedyDual-Size-Frequency (Cherkasova, 1998), the classic cost-aware
policy, as a reference: every entry has the priority
    L + frequency * cost / size
and the entry of lowest priority is evicted, raising the clock L to its
priority so that entries not used for long age out. Capacity counts entries,
as every cache compared here does, so size is 1."""

import heapq
from collections.abc import Hashable


class GDSFCache:
    def __init__(self, capacity: int) -> None:
        self.capacity = capacity
        self.clock = 0.0       # L: the priority of the last eviction
        self.priority: dict[Hashable, float] = {}  # key -> current priority
        self.frequency: dict[Hashable, int] = {}  # key -> requests since it was stored
        self.heap: list[tuple[float, int, Hashable]] = []  # (priority, sequence, key); stale triples are skipped lazily
        self.sequence = 0      # ties go to the entry prioritized first

    def __contains__(self, key: Hashable) -> bool:
        return key in self.priority

    def hit(self, key: Hashable, cost: float) -> None:
        self.frequency[key] += 1
        self._prioritize(key, cost)

    def insert(self, key: Hashable, cost: float) -> None:
        if len(self.priority) >= self.capacity:
            self._evict()
        self.frequency[key] = 1
        self._prioritize(key, cost)

    def _prioritize(self, key: Hashable, cost: float) -> None:
        priority = self.clock + self.frequency[key] * cost
        self.priority[key] = priority
        self.sequence += 1
        heapq.heappush(self.heap, (priority, self.sequence, key))
        if len(self.heap) > 4 * self.capacity + 64:
            # Drop the stale triples so the heap stays proportional to the cache.
            self.heap = [entry for entry in self.heap if self.priority.get(entry[2]) == entry[0]]
            heapq.heapify(self.heap)

    def _evict(self) -> None:
        while True:
            priority, _, key = heapq.heappop(self.heap)
            if self.priority.get(key) == priority:
                break
        self.clock = priority
        del self.priority[key]
        del self.frequency[key]
