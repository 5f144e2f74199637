"""GreedyDual-Size-Frequency (Cherkasova, 1998), the classic cost-aware
policy, as a reference: every entry has the priority
    L + frequency * cost / size
and the entry of lowest priority is evicted, raising the clock L to its
priority so that entries not used for long age out. Capacity counts entries
(every size is 1), or with `sized` the sizes of the entries held."""

import heapq
from collections.abc import Hashable


class GDSFCache:
    def __init__(self, capacity: int, sized: bool = False) -> None:
        self.capacity = capacity
        self.sized = sized
        self.used = 0          # the sizes held added up (entries, when not sized)
        self.clock = 0.0       # L: the priority of the last eviction
        self.priority: dict[Hashable, float] = {}  # key -> current priority
        self.frequency: dict[Hashable, int] = {}  # key -> requests since it was stored
        self.size: dict[Hashable, int] = {}       # key -> its size, when sized
        self.heap: list[tuple[float, int, Hashable]] = []  # (priority, sequence, key); stale triples are skipped lazily
        self.sequence = 0      # ties go to the entry prioritized first

    def __contains__(self, key: Hashable) -> bool:
        return key in self.priority

    def hit(self, key: Hashable, cost: float) -> None:
        self.frequency[key] += 1
        self._prioritize(key, cost)

    def insert(self, key: Hashable, cost: float, size: int = 1) -> None:
        """Stores a key not held, evicting until it fits; with `sized`, one
        larger than the whole capacity is not stored."""
        size = size if self.sized else 1
        if size > self.capacity:
            return
        while self.used + size > self.capacity:
            self._evict()
        self.frequency[key] = 1
        self.size[key] = size
        self.used += size
        self._prioritize(key, cost)

    def _prioritize(self, key: Hashable, cost: float) -> None:
        # A size of 0 counts as 1: a division by 0 would give no priority.
        priority = self.clock + self.frequency[key] * cost / max(self.size[key], 1)
        self.priority[key] = priority
        self.sequence += 1
        heapq.heappush(self.heap, (priority, self.sequence, key))
        if len(self.heap) > 4 * len(self.priority) + 64:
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
        self.used -= self.size.pop(key)
