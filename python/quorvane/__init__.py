"""Quorvane: a bounded, cost-aware, self-tuning cache.

`Cache` maps any hashable key to any value and lets go first what is cheap
to lose, bounded by a count or by sizes (`sizeof` estimates the bytes an
object holds); `cached` memoizes a function in one, weighing each result by
the time it took to compute. The native core is the extension module
`_quorvane_impl`. `RedisTier` shares memoized results between processes
through a Redis or Valkey server. The package also holds the trace replay tool
(`quorvane replay`).
"""

from importlib.metadata import PackageNotFoundError, version

from quorvane._native import ValueTooLarge, sizeof
from quorvane.library.cache import Cache, CacheStats, SizedCacheStats
from quorvane.library.memoize import CachedFunction, CacheInfo, cached
from quorvane.library.settings import CacheSettings
from quorvane.library.tier import RedisTier
from quorvane.library.tier_payload import Serializer

try:
    __version__ = version("quorvane")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"

__all__ = [
    "Cache", "CacheInfo", "CacheSettings", "CacheStats", "CachedFunction", "RedisTier", "Serializer",
    "SizedCacheStats", "ValueTooLarge", "cached", "sizeof",
]
