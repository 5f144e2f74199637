"""Configuration documents for QuorvaneImpl, and building caches from them.
The cache reads its file only while it is constructed."""

from __future__ import annotations

import json
import os
import tempfile
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from _quorvane_impl import QuorvaneImpl

from quorvane.library.settings import (
    BLOCK_TYPES,
    BlockSetting,
    CacheSettings,
    build_document,
    document_settings,
    read_config_document,
)

if TYPE_CHECKING:
    from typing import Unpack  # Python 3.11

# The sketch and aging the package first shipped with, which the block
# studies in benchmarks/ keep so that their figures stay comparable (the
# three-block cache the replay tool first defaulted to is
# examples/three-blocks.json).
REPLAY_SETTINGS: CacheSettings = {"sketch_error": 0.001, "sketch_probability": 0.99, "aging_window_multiplier": 8}


def parse_blocks(spec: str) -> tuple[tuple[str, int], ...]:
    """'fifo:4,alru:8,cost_aware_lfu:4' -> (('fifo', 4), ('alru', 8), ('cost_aware_lfu', 4))"""
    blocks = []
    for item in spec.split(","):
        kind, _, quanta = item.strip().partition(":")
        if kind not in BLOCK_TYPES or not quanta.isdigit():
            raise ValueError(f"bad block {item!r}: expected TYPE:QUANTA with TYPE one of {', '.join(BLOCK_TYPES)}")
        blocks.append((kind, int(quanta)))
    return tuple(blocks)


def is_power_of_two(value: object) -> bool:
    # A capacity read from a file may be of any JSON type.
    return isinstance(value, int) and value > 0 and value & (value - 1) == 0


def cache_config(capacity: int, /, **settings: Unpack[CacheSettings]) -> dict[str, Any]:
    """The document of a cache of `capacity` entries (a power of two), with the
    package's defaults for what `settings` leave out, and its checks and
    fitting (quorvane.library.settings)."""
    if not is_power_of_two(capacity):
        raise ValueError(f"the capacity must be a power of two, not {capacity}")
    return build_document(capacity, settings)


def fixed_shape_config(capacity: int, blocks: Sequence[BlockSetting], /,
                       **settings: Unpack[CacheSettings]) -> dict[str, Any]:
    """A quorvane.Cache of any capacity that keeps its shape: no decision
    window ever ends (the window, multiplier times capacity, is as close to
    2^64 as it gets without wrapping), and the sample is as thin as the
    capacity allows (build_document lowers the rate to what it allows)."""
    settings["sample_rate"] = 1 << 63
    settings["decision_window_multiplier"] = (2**64 - 1) // capacity
    settings["blocks"] = blocks
    return build_document(capacity, settings)


def build_cache(document: dict[str, Any]) -> QuorvaneImpl:
    """A QuorvaneImpl built from a configuration document."""
    handle, path = tempfile.mkstemp(suffix=".json", prefix="quorvane-")
    try:
        with os.fdopen(handle, "w") as file:
            json.dump(document, file)
        return QuorvaneImpl(path)
    finally:
        os.remove(path)


def load_config(path: str, capacity: int | None = None) -> dict[str, Any]:
    """The configuration file at `path` for a quorvane.Cache, checked as a
    cache's settings are, at its own capacity (a power of two, as the native
    module takes it) or at `capacity` when given (any). Raises OSError or
    ValueError."""
    document = read_config_document(path)
    settings = document_settings(document, repr(path))
    if capacity is None:
        return cache_config(document["cache"].get("capacity"), **settings)  # a mapping: document_settings read from it
    return build_document(capacity, settings)
