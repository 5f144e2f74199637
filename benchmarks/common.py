"""What the benchmarks share: the caches under test, seeded workloads, and
measuring in a child process."""

import json
import random
import subprocess
import sys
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


# A measure of memory runs in a child process of its own, so that the
# resident memory it reads grows with its cache alone: the script runs
# itself with --child and the measure's arguments, and prints the result as
# JSON.


def in_child(script, *arguments):
    """What `script`, run as a child with these arguments, measured."""
    child = subprocess.run([sys.executable, script, "--child", *map(str, arguments)],
                           capture_output=True, text=True, check=True)
    return json.loads(child.stdout)


def answered_as_child(measure):
    """In a child (see in_child): prints measure(*arguments), the arguments
    as strings, and says True; otherwise does nothing and says False."""
    if len(sys.argv) < 2 or sys.argv[1] != "--child":
        return False
    print(json.dumps(measure(*sys.argv[2:])))
    return True
