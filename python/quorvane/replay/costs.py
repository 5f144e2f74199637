"""Miss-cost models: what losing a cached key costs, decided by a seeded
hash of the key (or by the trace's size), so every run and every policy sees
the same costs.

- unit: every miss costs 1.
- classes: costs 1, 10 and 100 with probabilities 0.7, 0.2 and 0.1.
- lognormal: e^(N(0, 1)): most misses cheap, a long tail of expensive ones.
- size: the request's size from the trace (bytes to fetch again).
"""

import math
from collections.abc import Callable

from quorvane.replay.traces import Trace

CostModel = Callable[[int, int | None], float]

MODELS = ("unit", "classes", "lognormal", "size")
MASK = (1 << 64) - 1


def mix(key: int, seed: int) -> int:
    """A 64-bit hash of key and seed (the splitmix64 finaliser)."""
    x = (key ^ (seed * 0x9E3779B97F4A7C15)) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def uniform(key: int, seed: int) -> float:
    """A number in (0, 1) fixed by key and seed."""
    return ((mix(key, seed) >> 11) + 0.5) / (1 << 53)


def cost_model(name: str, seed: int = 0) -> CostModel:
    """A function (key, size) -> cost for the named model."""
    if name == "unit":
        return lambda key, size: 1.0
    if name == "classes":

        def classes(key: int, size: int | None) -> float:
            u = uniform(key, seed)
            return 1.0 if u < 0.7 else 10.0 if u < 0.9 else 100.0

        return classes
    if name == "lognormal":

        def lognormal(key: int, size: int | None) -> float:
            # Box-Muller from two uniforms of the key.
            z = math.sqrt(-2.0 * math.log(uniform(key, seed))) * math.cos(2.0 * math.pi * uniform(key, seed + 1))
            return math.exp(z)

        return lognormal
    if name == "size":

        def by_size(key: int, size: int | None) -> float:
            if size is None:
                raise ValueError("the size cost model needs a trace with a size column")
            return float(size)

        return by_size
    raise ValueError(f"unknown cost model {name!r}; expected one of {', '.join(MODELS)}")


def request_costs(trace: Trace, model: str, seed: int = 0) -> list[float]:
    """The miss cost of every request of a trace."""
    cost_of = cost_model(model, seed)
    if trace.sizes is None:
        if model == "size":
            raise ValueError("the size cost model needs a trace with a size column")
        cache: dict[int, float] = {}
        costs = []
        for key in trace.keys:
            cost = cache.get(key)
            if cost is None:
                cost = cache[key] = cost_of(key, None)
            costs.append(cost)
        return costs
    return [cost_of(key, size) for key, size in zip(trace.keys, trace.sizes)]
