"""Resident bytes per cached entry: each cache is built and filled in a
child process of its own, and the growth of the child's resident memory is
divided by the entries the cache then holds. Keys are distinct ints and the
value is one shared tuple, so a peer's figure is its own structure plus the
key objects it keeps alive, and so is "quorvane.Cache" (the package's cache
with its default settings: its table of keys and values, its policy and
shadows). The native module's caches keep neither Python keys nor values:
"quorvane 3 blocks" and "4 blocks" are the caches of the earlier figures
(the replay tool's settings), "default settings" the package's settings.
The rows "read" read every key twice after the fill, as a program would
before the frequency sketch's counters are touched; "earlier default" is
the package's earlier settings (benchmarks/default_study.py).
"quorvane.Cache(2**40), as many entries" holds as many entries as the
others under a bound far above them. Last, what an empty
quorvane.Cache(2**40) adds, and how long making one takes.

  python benchmarks/memory.py [--capacities 14 16 18 20]
"""

import argparse
import os
import time

import quorvane as quorvane_package
from common import FOUR_BLOCKS, THREE_BLOCKS, answered_as_child, in_child, peer_caches, quorvane
from default_study import candidate_settings
from quorvane.library.settings import build_document
from quorvane.replay.configs import build_cache

VALUE = (1.0, 1)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def native_footprint(make_cache, capacity):
    """Builds one native cache with make_cache(capacity), fills it with twice
    its capacity of keys (so every part that fills over time has filled),
    and reports the resident growth and the entries it holds."""
    before = resident_bytes()
    cache = make_cache(capacity)
    for key in range(10**12, 10**12 + 2 * capacity):
        cache[key] = VALUE
        cache.popitem()
    return {"bytes": resident_bytes() - before, "entries": len(cache)}


def filled_and_read(make_cache, keys):
    """The resident growth of a cache made by make_cache() and filled with
    `keys`, then every key read twice (the frequency sketch counts a key from
    its second request on, so only reads touch its counters), and the
    entries it holds."""
    before = resident_bytes()
    cache = make_cache()
    for key in keys:
        cache[key] = VALUE
    for _ in range(2):
        for key in keys:
            cache.get(key)
    return {"bytes": resident_bytes() - before, "entries": len(cache)}


def fill_and_measure(name, capacity):
    """Runs in the child: builds one cache, fills it as native_footprint
    does, and reports."""
    if name == "empty":
        before = resident_bytes()
        started = time.perf_counter()
        empty = quorvane_package.Cache(capacity)
        seconds = time.perf_counter() - started
        return {"bytes": resident_bytes() - before, "entries": len(empty), "seconds": seconds}
    if name.startswith("quorvane.Cache, "):
        settings = candidate_settings("earlier: gd 8, lfu 8", capacity) if "earlier" in name else {}
        return filled_and_read(lambda: quorvane_package.Cache(capacity, **settings),
                               range(10**12, 10**12 + 2 * capacity))
    if name == "quorvane.Cache(2**40), as many entries":
        # A bound far above the entries: what it holds grows with them.
        before = resident_bytes()
        cache = quorvane_package.Cache(2**40)
        for key in range(10**12, 10**12 + capacity):
            cache[key] = VALUE
        return {"bytes": resident_bytes() - before, "entries": len(cache)}
    if name == "quorvane default settings":
        return native_footprint(lambda size: build_cache(build_document(size, {})), capacity)
    if name.startswith("quorvane "):
        return native_footprint(lambda size: quorvane(size, THREE_BLOCKS if "3" in name else FOUR_BLOCKS), capacity)
    keys = range(10**12, 10**12 + 2 * capacity)
    make_peer = quorvane_package.Cache if name == "quorvane.Cache" else peer_caches().get(name)  # imported first
    before = resident_bytes()
    if name == "dict":
        cache = {key: VALUE for key in range(10**12, 10**12 + capacity)}
        held = len(cache)
    else:
        cache = make_peer(capacity)
        store = cache.set if name.startswith("theine") else cache.__setitem__
        for key in keys:
            store(key, VALUE)
        held = capacity if name.startswith("theine") else len(cache)
    after = resident_bytes()
    return {"bytes": after - before, "entries": held}


def main():
    if answered_as_child(lambda name, capacity: fill_and_measure(name, int(capacity))):
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--capacities", type=int, nargs="+", default=[14, 16, 18, 20], help="exponents of two")
    args = parser.parse_args()
    names = ["dict", "quorvane.Cache", "quorvane.Cache, read", "quorvane.Cache(2**40), as many entries",
             "quorvane.Cache, earlier default, read",
             "quorvane 3 blocks", "quorvane 4 blocks", "quorvane default settings", *peer_caches()]
    print("| cache | " + " | ".join(f"2^{e}" for e in args.capacities) + " |")
    print("|---|" + "---:|" * len(args.capacities))
    for name in names:
        cells = []
        for exponent in args.capacities:
            measured = in_child(__file__, name, 1 << exponent)
            cells.append(f"{measured['bytes'] / measured['entries']:,.0f}")
        print(f"| {name} | " + " | ".join(cells) + " |", flush=True)
    empty = in_child(__file__, "empty", 1 << 40)
    print(f"\nAn empty quorvane.Cache(2**40) adds {empty['bytes'] / 1e6:.2f} MB and takes "
          f"{empty['seconds'] * 1e3:.3f} ms to make.")


if __name__ == "__main__":
    main()
