"""The cache reshapes itself toward the block layout that loses the least."""

import random

from conftest import drain, quanta_of


def two_block_cache(make_cache, window_multiplier):
    # 256 entries in 8 quanta, FIFO and cost-aware LFU halves, every key replayed.
    return make_cache(
        blocks=(("fifo", 4), ("cost_aware_lfu", 4)),
        capacity=256,
        num_of_quanta=8,
        sample_rate=1,
        decision_window_multiplier=window_multiplier,
    )


def serve(cache, requests):
    """Get-or-insert: a hit reads, a miss stores the key at its cost."""
    for key, cost in requests:
        if key in cache:
            cache[key]
        else:
            cache[key] = (cost, 1)
        drain(cache)


def hot_keys_among_a_scan(count, seed=1):
    """Half the requests go to 100 expensive keys, half to a scan of cheap ones
    that are never asked for again: a shape that favours frequency and cost."""
    rng = random.Random(seed)
    scan = 10**6
    for _ in range(count):
        if rng.random() < 0.5:
            yield rng.randrange(100), 100.0
        else:
            scan += 1
            yield scan, 1.0


def test_quanta_move_one_at_a_time_toward_the_better_shape(make_cache):
    cache = two_block_cache(make_cache, 1)
    shapes = [quanta_of(cache)]
    for request in hot_keys_among_a_scan(40_000):
        serve(cache, [request])
        if quanta_of(cache) != shapes[-1]:
            shapes.append(quanta_of(cache))
    fifo = [quanta for (_, quanta), _ in shapes]
    steps = [after - before for before, after in zip(fifo, fifo[1:])]
    assert set(steps) <= {-1, 1}  # one quantum per decision
    assert steps[0] == -1 and fifo[-1] <= 2  # toward the cost-aware block


def test_a_window_longer_than_the_workload_moves_nothing(make_cache):
    cache = two_block_cache(make_cache, 1000)
    serve(cache, hot_keys_among_a_scan(40_000))
    assert quanta_of(cache) == [("FIFO", 4), ("CostAwareLFU", 4)]


def test_only_a_put_on_a_full_cache_ends_a_window(make_cache):
    cache = two_block_cache(make_cache, 1)
    requests = hot_keys_among_a_scan(40_000)
    # Fill to one entry short of capacity: a cache that is not full never decides.
    while len(cache) < 255:
        key, cost = next(requests)
        if key not in cache:
            cache[key] = (cost, 1)
            drain(cache)
    for _ in range(5000):
        for key in cache.keys()[:50]:
            cache[key]  # gets count toward the window but never decide
    assert quanta_of(cache) == [("FIFO", 4), ("CostAwareLFU", 4)]
    serve(cache, requests)
    assert quanta_of(cache) != [("FIFO", 4), ("CostAwareLFU", 4)]
