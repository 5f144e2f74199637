"""What the benchmarks share: the caches under test and seeded workloads."""

import importlib.util
import random
import sys
from bisect import bisect_left
from itertools import accumulate
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

from quorvane.configs import build_cache, cache_config  # noqa: E402

THREE_BLOCKS = (("fifo", 4), ("alru", 8), ("cost_aware_lfu", 4))
FOUR_BLOCKS = (("fifo", 4), ("alru", 4), ("cost_aware_lfu", 4), ("alru", 4))


def quorvane(capacity, blocks=THREE_BLOCKS, sample_rate=16):
    return build_cache(cache_config(capacity, blocks, sample_rate=sample_rate))


def peer_makers():
    """name -> make(capacity) for every peer that is installed."""
    makers = {}
    if importlib.util.find_spec("cachetools"):
        import cachetools

        makers["cachetools LRUCache"] = cachetools.LRUCache
        makers["cachetools LFUCache"] = cachetools.LFUCache
    if importlib.util.find_spec("cachebox"):
        import cachebox

        makers["cachebox LRUCache"] = cachebox.LRUCache
        makers["cachebox LFUCache"] = cachebox.LFUCache
    if importlib.util.find_spec("lru"):
        import lru

        makers["lru-dict LRU"] = lru.LRU
    if importlib.util.find_spec("theine"):
        import theine

        makers["theine W-TinyLFU"] = theine.Cache
    return makers


def zipf_keys(count, universe, exponent=1.0, seed=1):
    """`count` keys from 0 ... universe - 1, key k drawn with weight 1 / (k + 1)^exponent."""
    cumulative = list(accumulate(1.0 / (rank + 1) ** exponent for rank in range(universe)))
    total = cumulative[-1]
    rng = random.Random(seed)
    return [bisect_left(cumulative, rng.random() * total) for _ in range(count)]
