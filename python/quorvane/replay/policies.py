"""The caches a replay runs: this cache, adaptive or held at one shape, and
the peers a Python program would pick instead. Every policy serves the same
stream with the get-or-insert pattern (a hit reads; a miss costs the key's
cost and stores it) and returns a ReplayResult."""

import functools
import importlib.util
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass, field
from typing import Any

from quorvane.library.cache import Cache
from quorvane.library.settings import document_settings
from quorvane.replay.gdsf import GDSFCache
from quorvane.replay.progress import Progress

# serve(key, cost) answers True on a hit and stores the key on a miss.
Serve = Callable[[int, float], bool]


@dataclass
class ReplayResult:
    name: str
    requests: int = 0
    hits: int = 0
    miss_cost: float = 0.0
    window_costs: list[float] = field(default_factory=list)  # miss cost of each window of requests
    shapes: list[tuple[int, str]] = field(default_factory=list)        # (request, shape) each time the shape changed
    seconds: float = 0.0                              # wall time of the replay

    @property
    def hit_ratio(self) -> float:
        return self.hits / self.requests if self.requests else 0.0


def replay(name: str, serve: Serve, keys: Sequence[int], costs: Sequence[float], windows: int = 200,
           progress: Progress | None = None, watch: Callable[[ReplayResult, int], None] | None = None) -> ReplayResult:
    """Serves every request with serve(key, cost), which answers True on a
    hit and stores the key on a miss. Records the miss cost of each of about
    `windows` windows, and calls watch(result, requests) at the start and
    after each window."""
    result = ReplayResult(name, requests=len(keys))
    window = max(len(keys) // max(windows, 1), 1)
    window_cost = 0.0
    if watch:
        watch(result, 0)
    for index, key in enumerate(keys):
        if serve(key, costs[index]):
            result.hits += 1
        else:
            window_cost += costs[index]
        if (index + 1) % window == 0:
            result.window_costs.append(window_cost)
            result.miss_cost += window_cost
            window_cost = 0.0
            if watch:
                watch(result, index + 1)
            if progress:
                progress.update(index + 1)
    result.miss_cost += window_cost
    return result


def quorvane_server(document: dict[str, Any]) -> tuple[Serve, Callable[[ReplayResult, int], None]]:
    """serve() for a quorvane.Cache with the document's capacity and
    settings, and a watch() that records each new shape. The cache counts
    time in its own requests, so a replay repeats exactly."""
    cache: Cache[int, int] = Cache(document["cache"]["capacity"], **document_settings(document))
    get = cache.get
    store = cache._set  # the settings' checks are done: cost and weight as the native cache takes them

    def serve(key: int, cost: float) -> bool:
        if get(key) is None:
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

    def serve(key: int, cost: float) -> bool:
        if get(key) is None:
            cache[key] = cost
            return False
        return True

    return serve


def theine_server(cache: Any) -> Serve:
    def serve(key: int, cost: float) -> bool:
        if cache.get(key)[1]:
            return True
        cache.set(key, cost)
        return False

    return serve


def gdsf_server(capacity: int) -> Serve:
    cache = GDSFCache(capacity)

    def serve(key: int, cost: float) -> bool:
        if key in cache:
            cache.hit(key, cost)
            return True
        cache.insert(key, cost)
        return False

    return serve


# The peers' modules, and the distributions that bring them.
PEER_PACKAGES = {"cachetools": "cachetools", "cachebox": "cachebox", "lru": "lru-dict", "theine": "theine"}


def installed(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def missing_peers() -> list[str]:
    """The distributions of the peers that are not installed."""
    return [package for module, package in PEER_PACKAGES.items() if not installed(module)]


def peer_caches() -> dict[str, Callable[[int], Any]]:
    """name -> make(capacity) for every peer cache that is installed, LRU first."""
    makers: dict[str, Callable[[int], Any]] = {}
    if installed("cachetools"):
        import cachetools

        makers["cachetools LRUCache"] = cachetools.LRUCache
        makers["cachetools LFUCache"] = cachetools.LFUCache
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


def peers(capacity: int) -> list[tuple[str, Callable[[], Serve]]]:
    """(name, make_server) for every installed peer and the GDSF reference;
    make_server() builds a fresh cache of `capacity` entries and returns its
    serve() for replay()."""
    servers: list[tuple[str, Callable[[], Serve]]] = []
    for name, make in peer_caches().items():
        server = theine_server if name.startswith("theine") else mapping_server
        servers.append((name, functools.partial(_serve_new, make, server, capacity)))
    servers.append(("GDSF (reference)", lambda: gdsf_server(capacity)))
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
