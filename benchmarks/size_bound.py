"""Memory of a cache bounded by size: a quorvane.Cache(64 MiB,
getsizeof="auto") is filled, in a child process of its own, with mixed
values (bytes, str, lists of floats, dicts of str) of lognormal sizes under
int keys, three times what it can hold. Reported: the bytes it counts
(currsize), the growth of the child's resident memory, and their ratio.

  python benchmarks/size_bound.py [--mib 64] [--seed 1]
"""

import argparse
import math
import os
import random

import quorvane
from common import answered_as_child, in_child
from memory import resident_bytes


def mixed_value(rng):
    """A value of about e^N(7, 1.5) bytes: a median of 1 KiB, a tail to MiBs."""
    target = min(int(math.exp(rng.gauss(7.0, 1.5))), 8 << 20)
    kind = rng.randrange(4)
    if kind == 0:
        return os.urandom(target)
    if kind == 1:
        return "t" * target
    if kind == 2:
        return [rng.random() for _ in range(max(target // 32, 1))]
    return {f"field {i}": f"value {i}" for i in range(max(target // 150, 1))}


def fill(mib, seed):
    rng = random.Random(seed)
    maxsize = mib << 20
    before = resident_bytes()
    cache = quorvane.Cache(maxsize, getsizeof="auto")
    stored = 0
    key = 0
    while stored < 3 * maxsize:
        value = mixed_value(rng)
        size = quorvane.sizeof(value)
        if size <= maxsize:
            cache[key] = value
            stored += size
        key += 1
    return {"currsize": cache.currsize, "maxsize": maxsize, "entries": len(cache),
            "resident": resident_bytes() - before}


def main():
    if answered_as_child(lambda mib, seed: fill(int(mib), int(seed))):
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    measured = in_child(__file__, args.mib, args.seed)
    print("| maxsize | entries | currsize (bytes counted) | resident growth | growth / counted |")
    print("|---:|---:|---:|---:|---:|")
    print(f"| {measured['maxsize']:,} | {measured['entries']:,} | {measured['currsize']:,} | "
          f"{measured['resident']:,} | {measured['resident'] / measured['currsize']:.2f} |")


if __name__ == "__main__":
    main()
