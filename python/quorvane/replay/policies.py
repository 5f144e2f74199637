"""The caches a replay runs: this cache, adaptive or held at one shape, and
the peers a Python program would pick instead. Every policy serves the same
stream with the get-or-insert pattern (a hit reads; a miss costs the key's
cost and stores it) and returns a ReplayResult. A cache bounded by size
takes each request's size from the trace; the others count entries."""

import functools
import importlib.util
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass, field
from typing import Any

from quorvane.library.cache import Cache
from quorvane.library.settings import document_settings
from quorvane.replay.gdsf import GDSFCache
from quorvane.replay.progress import Progress

# serve(key, cost, size) answers True on a hit and stores the key on a miss;
# a cache that counts entries ignores the size.
Serve = Callable[[int, float, int], bool]


@dataclass
class ReplayResult:
    name: str
    requests: int = 0
    hits: int = 0
    miss_cost: float = 0.0
    window_costs: list[float] = field(default_factory=list)  # miss cost of each window of requests
    shapes: list[tuple[int, str]] = field(default_factory=list)        # (request, shape) each time the shape changed
    seconds: float = 0.0                              # wall time of the replay
    # Without sizes every request's is 1, and these are requests, hits and miss cost.
    requested_size: int = 0  # the sizes of all requests added up
    hit_size: int = 0        # those of the hits
    byte_miss_cost: float = 0.0  # cost * size of every miss

    @property
    def hit_ratio(self) -> float:
        return self.hits / self.requests if self.requests else 0.0

    @property
    def byte_hit_ratio(self) -> float:
        """The share of the requested sizes (bytes) that hit."""
        return self.hit_size / self.requested_size if self.requested_size else 0.0


def replay(name: str, serve: Serve, keys: Sequence[int], costs: Sequence[float], windows: int = 200,
           progress: Progress | None = None, watch: Callable[[ReplayResult, int], None] | None = None,
           sizes: Sequence[int] | None = None) -> ReplayResult:
    """Serves every request with serve(key, cost, size), which answers True
    on a hit and stores the key on a miss; every size is 1 without `sizes`.
    Records the miss cost of each of about `windows` windows, and calls
    watch(result, requests) at the start and after each window. Also counts
    the sizes requested and hit, and the byte miss cost."""
    result = ReplayResult(name, requests=len(keys))
    window = max(len(keys) // max(windows, 1), 1)
    window_cost = 0.0
    if watch:
        watch(result, 0)
    for index, key in enumerate(keys):
        size = sizes[index] if sizes is not None else 1
        if serve(key, costs[index], size):
            result.hits += 1
            result.hit_size += size
        else:
            window_cost += costs[index]
            result.byte_miss_cost += costs[index] * size
        if (index + 1) % window == 0:
            result.window_costs.append(window_cost)
            result.miss_cost += window_cost
            window_cost = 0.0
            if watch:
                watch(result, index + 1)
            if progress:
                progress.update(index + 1)
    result.miss_cost += window_cost
    result.requested_size = sum(sizes) if sizes is not None else len(keys)
    return result


def quorvane_server(document: dict[str, Any], sized: bool = False) -> tuple[Serve, Callable[[ReplayResult, int], None]]:
    """serve() for a quorvane.Cache with the document's capacity and
    settings, bounded by the requests' sizes with `sized`, and a watch()
    that records each new shape. The cache counts time in its own requests,
    so a replay repeats exactly."""
    cache: Cache[int, int] = Cache(document["cache"]["capacity"], getsizeof=int if sized else None,
                                   **document_settings(document))
    get = cache.get
    store = cache._set  # the settings' checks are done: cost and weight as the native cache takes them

    def serve(key: int, cost: float, size: int) -> bool:
        if get(key) is None:
            if sized:
                try:
                    store(key, size, cost, 1, 0.0, size)
                except ValueError:
                    pass  # larger than the cache: a miss that stores nothing
            else:
                store(key, key, cost, 1)
            return False
        return True

    def watch(result: ReplayResult, requests: int) -> None:
        shape = cache.shape
        if not result.shapes or result.shapes[-1][1] != shape:
            result.shapes.append((requests, shape))

    return serve, watch


def mapping_server(cache: Any) -> Serve:
    """serve() for peers with a mapping surface whose get() counts as a use."""
    get = cache.get

    def serve(key: int, cost: float, size: int) -> bool:
        if get(key) is None:
            cache[key] = cost
            return False
        return True

    return serve


def sized_mapping_server(cache: Any) -> Serve:
    """serve() for mapping peers made with getsizeof=int: each value is the
    request's size."""
    get = cache.get

    def serve(key: int, cost: float, size: int) -> bool:
        if get(key) is None:
            try:
                cache[key] = size
            except ValueError:
                pass  # larger than the cache
            return False
        return True

    return serve


def theine_server(cache: Any) -> Serve:
    def serve(key: int, cost: float, size: int) -> bool:
        if cache.get(key)[1]:
            return True
        cache.set(key, cost)
        return False

    return serve


def gdsf_server(capacity: int, sized: bool = False) -> Serve:
    cache = GDSFCache(capacity, sized)

    def serve(key: int, cost: float, size: int) -> bool:
        if key in cache:
            cache.hit(key, cost)
            return True
        cache.insert(key, cost, size)
        return False

    return serve


# The peers' modules, and the distributions that bring them.
PEER_PACKAGES = {"cachetools": "cachetools", "cachebox": "cachebox", "lru": "lru-dict", "theine": "theine"}


def installed(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def missing_peers() -> list[str]:
    """The distributions of the peers that are not installed."""
    return [package for module, package in PEER_PACKAGES.items() if not installed(module)]


def peer_caches(sized: bool = False) -> dict[str, Callable[[int], Any]]:
    """name -> make(capacity) for every peer cache that is installed, LRU
    first; with `sized`, those that bound sizes (a getsizeof), made with
    getsizeof=int."""
    makers: dict[str, Callable[[int], Any]] = {}
    if installed("cachetools"):
        import cachetools

        for kind in (cachetools.LRUCache, cachetools.LFUCache):
            makers[f"cachetools {kind.__name__}"] = functools.partial(kind, getsizeof=int) if sized else kind
    if sized:
        return makers  # the others count entries only
    if installed("cachebox"):
        import cachebox

        makers["cachebox LRUCache"] = cachebox.LRUCache
        makers["cachebox LFUCache"] = cachebox.LFUCache
    if installed("lru"):
        import lru

        makers["lru-dict LRU"] = lru.LRU
    if installed("theine"):
        import theine

        makers["theine W-TinyLFU"] = theine.Cache
    return makers


def peers(capacity: int, sized: bool = False) -> list[tuple[str, Callable[[], Serve]]]:
    """(name, make_server) for every installed peer and the GDSF reference;
    make_server() builds a fresh cache of `capacity` entries (or, with
    `sized`, of sizes) and returns its serve() for replay()."""
    servers: list[tuple[str, Callable[[], Serve]]] = []
    for name, make in peer_caches(sized).items():
        server = theine_server if name.startswith("theine") else sized_mapping_server if sized else mapping_server
        servers.append((name, functools.partial(_serve_new, make, server, capacity)))
    servers.append(("GDSF (reference)", lambda: gdsf_server(capacity, sized)))
    return servers


def _serve_new(make: Callable[[int], Any], server: Callable[[Any], Serve], capacity: int) -> Serve:
    return server(make(capacity))


def infinite_cache_floor(keys: Sequence[Hashable], costs: Sequence[float]) -> float:
    """The miss cost no cache can avoid: every key's first request."""
    seen: set[Hashable] = set()
    floor = 0.0
    for key, cost in zip(keys, costs):
        if key not in seen:
            seen.add(key)
            floor += cost
    return floor
