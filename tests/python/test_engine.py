"""quorvane.Cache's engine: the same requests give the same result on every
run, and memory follows what is stored, not maxsize."""

import random
import subprocess
import sys

import quorvane


def serve(cache, seed=7, requests=60_000):
    """Get-or-insert over a skewed stream of 20,000 keys whose popular set
    moves halfway, with three costs and an occasional delete; returns what
    on_evict saw, in order."""
    rng = random.Random(seed)
    for index in range(requests):
        key = int(rng.paretovariate(0.4)) % 20_000 + (index >= requests // 2) * 10_000
        if key % 97 == 0 and key in cache:
            del cache[key]
        elif cache.get(key) is None:
            cache.set(key, str(key), cost=(1.0, 4.0, 25.0)[key % 3])


EXPECTED_STATS = (51469, 8501, 7971, 63875.0)
EXPECTED_SHAPE = "CostAwareGD: 64, CostAwareGD: 0"


def run():
    evicted = []
    cache = quorvane.Cache(500, on_evict=lambda key, value: evicted.append(key))
    serve(cache)
    return evicted, cache.stats(), cache.shape, list(cache.items())


def test_the_same_requests_give_the_same_evictions_shape_and_statistics():
    first, second = run(), run()
    assert first == second
    evicted, stats, shape, _ = first
    # The exact outcome, so that a change in what the engine does shows here.
    assert (stats.hits, stats.misses, stats.evictions, stats.miss_cost) == EXPECTED_STATS
    assert shape == EXPECTED_SHAPE
    assert len(evicted) == stats.evictions


def test_an_expensive_entry_no_longer_requested_does_not_hold_out_a_hot_set_for_good():
    # Once the main block's inflation reaches the dear entry's priority it
    # is the block's victim. Were its cost alone to outweigh every newcomer
    # (at most 16 requests of cost 1 against 1,000), nothing would be
    # admitted again, and a hot set would stay out for good: 3,134 of the
    # 3,200 requests below missed, and the dear entry stayed. Int keys: the
    # outcome is the same on every run.
    dear = 2**40
    cache = quorvane.Cache(64)
    cache.set(dear, 0, cost=1000.0)
    for key in range(300_000):
        cache[key] = 0
    assert dear not in cache
    hot = range(10**9, 10**9 + 32)
    misses = 0
    for _ in range(100):
        for key in hot:
            if cache.get(key) is None:
                misses += 1
                cache[key] = 0
    assert misses == 85 and all(key in cache for key in hot)


def test_a_huge_maxsize_reserves_nothing_up_front():
    # In a child process, so that the resident set measured is this test's alone.
    program = """
import resource, quorvane
def rss_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() // 1024
quorvane.Cache(2**20)  # warm up the module and the allocator
before = rss_kb()
caches = [quorvane.Cache(2**40) for _ in range(20)]
made = rss_kb() - before
@quorvane.cached(maxsize=2**40)
def square(x):
    return x * x
assert [square(x) for x in range(1000)] == [x * x for x in range(1000)]
for cache in caches:
    cache.update((key, key) for key in range(1000))
    assert len(cache) == 1000
print(made)
"""
    made = subprocess.run([sys.executable, "-c", program], check=True, capture_output=True, text=True).stdout
    assert int(made) < 20 * 1024  # under 1 MB per cache


def test_a_store_without_memory_raises_memory_error_and_the_cache_stays_whole():
    # In a child process whose address space ends 300 MB past what it uses.
    program = """
import resource, quorvane
def vm_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (300 << 20),) * 2)
cache = quorvane.Cache(2**40)
stored = 0
try:
    while True:
        cache[stored] = stored
        stored += 1
except MemoryError as error:
    print(error)
assert len(cache) == stored and stored not in cache
assert all(cache[key] == key for key in (0, stored // 2, stored - 1))
cache.clear()
cache["after"] = 1
assert list(cache.items()) == [("after", 1)]
"""
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "quorvane.Cache could not get the memory it needs; its entries are as before\n"
