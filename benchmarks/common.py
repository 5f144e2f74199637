"""What the benchmarks share: the caches under test and seeded workloads."""

import random
from bisect import bisect_left
from itertools import accumulate

from quorvane.replay.configs import REPLAY_SETTINGS, build_cache, cache_config
from quorvane.replay.policies import peer_caches  # noqa: F401 - re-exported for the benchmarks

THREE_BLOCKS = (("fifo", 4), ("alru", 8), ("cost_aware_lfu", 4))
FOUR_BLOCKS = (("fifo", 4), ("alru", 4), ("cost_aware_lfu", 4), ("alru", 4))


def quorvane(capacity, blocks=THREE_BLOCKS, sample_rate=16):
    """The cache the speed and memory figures were first measured on (the
    replay tool's settings), so that figures from before and after a change
    compare."""
    return build_cache(cache_config(capacity, blocks=blocks, sample_rate=sample_rate, **REPLAY_SETTINGS))


def zipf_keys(count, universe, exponent=1.0, seed=1):
    """`count` keys from 0 ... universe - 1, key k drawn with weight 1 / (k + 1)^exponent."""
    cumulative = list(accumulate(1.0 / (rank + 1) ** exponent for rank in range(universe)))
    total = cumulative[-1]
    rng = random.Random(seed)
    return [bisect_left(cumulative, rng.random() * total) for _ in range(count)]
