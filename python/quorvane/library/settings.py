"""The settings of a `quorvane.Cache`: defaults, checks, and the native
configuration document built from them.

The native cache ends the whole process on a configuration it cannot use, so
every setting is checked here first and a mistake raises ValueError or
TypeError instead. A configuration file given to `Cache(config=...)` goes
through the same checks.
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from typing import Any, Final, TypedDict

BLOCK_TYPES: Final = ("fifo", "alru", "cost_aware_lfu", "cost_aware_gd")
MAX_U64: Final = 2**64 - 1

# The adaptive shape and settings that lost least across the shared traces,
# synthetic workloads (Zipf, Zipf whose popular keys move, Zipf with scans)
# and cost models, in the mean and against GreedyDual-Size-Frequency in the
# worst case (docs/benchmarks.md, "Cost-aware default"). New keys enter a
# cost-aware greedy dual block, which lets go of what stopped being used;
# what it lets go passes to a cost-aware LFU block, which keeps what is
# often used and dear; the adaptation moves quanta to whichever loses less.
# Two blocks also mean two candidate shadows instead of six.
# examples/cost-aware.json holds the same settings at one capacity.
DEFAULT_BLOCKS: Final[tuple[tuple[str, int], ...]] = (("cost_aware_gd", 8), ("cost_aware_lfu", 8))
DEFAULT_SAMPLE_RATE: Final = 16
DEFAULT_DECISION_WINDOW_MULTIPLIER: Final = 1
DEFAULT_AGING_WINDOW_MULTIPLIER: Final = 64
DEFAULT_SAMPLE_SIZE: Final = 16
DEFAULT_SEED: Final = 42
# The sketch is as wide as the cache is large (width = 2 / error counters per
# row): its counts stay accurate at any maxsize, and a small cache does not
# carry a table sized for a large one.
DEFAULT_SKETCH_WIDTH_PER_ENTRY: Final = 1
DEFAULT_SKETCH_PROBABILITY: Final = 0.9
# Below this the sketch's rows take hundreds of megabytes in every one of the
# cache's pipelines.
SMALLEST_SKETCH_ERROR: Final = 1e-6
# A configuration is a few hundred bytes; this keeps a wrong path (a device,
# a data file) from being read whole.
LARGEST_CONFIG_FILE: Final = 1 << 20


class CacheSettings(TypedDict, total=False):
    """Keyword settings of a cache; every one has a default."""

    blocks: Sequence[tuple[str, int]]  # (type, initial quanta) in pipeline order
    sample_rate: int  # one key in this many is replayed on the shadows
    decision_window_multiplier: int  # a reshaping decision every this many × maxsize requests
    aging_window_multiplier: int  # the frequency sketch halves every this many × maxsize requests
    sample_size: int  # entries a sampled block examines to pick a victim
    seed: int
    sketch_error: float  # default 2 / maxsize: as many counters per row as entries
    sketch_probability: float


def checked_maxsize(maxsize: object) -> int | None:
    """`maxsize` as a cache takes it: an int from 0 (keep nothing) up, or
    None (unbounded)."""
    if maxsize is None:
        return None
    if isinstance(maxsize, bool) or not isinstance(maxsize, int):
        raise TypeError(f"maxsize must be an int or None, not {type(maxsize).__name__}")
    if not 0 <= maxsize <= MAX_U64:
        raise ValueError(f"maxsize must be from 0 to 2**64 - 1, not {maxsize}")
    return maxsize


def default_sketch_error(capacity: int, width_per_entry: float = DEFAULT_SKETCH_WIDTH_PER_ENTRY) -> float:
    """The sketch error that gives rows of `width_per_entry` counters per
    entry of `capacity`, within the errors a cache accepts."""
    return min(max(2 / (width_per_entry * capacity), SMALLEST_SKETCH_ERROR), 1.0)


def _whole(name: str, value: object, smallest: int = 0, largest: int = MAX_U64) -> int:
    # A configuration file may write a whole number as 1024.0.
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not smallest <= value <= largest:
        raise ValueError(f"{name} must be from {smallest} to {largest}, not {value}")
    return value


def _power_of_two(name: str, value: object) -> int:
    number = _whole(name, value, 1)
    if number & (number - 1):
        raise ValueError(f"{name} must be a power of two, not {number}")
    return number


def _real(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _blocks(value: object) -> list[tuple[str, int]]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise TypeError("blocks must be a sequence of (type, initial quanta) pairs")
    blocks = []
    for index, block in enumerate(value):
        if isinstance(block, (str, bytes)) or not isinstance(block, Sequence) or len(block) != 2:
            raise TypeError(f"blocks[{index}] must be a (type, initial quanta) pair")
        kind, quanta = block
        if kind not in BLOCK_TYPES:
            raise ValueError(f"blocks[{index}] has type {kind!r}; expected one of {', '.join(BLOCK_TYPES)}")
        blocks.append((kind, _whole(f"blocks[{index}] initial quanta", quanta)))
    if len(blocks) < 2:
        raise ValueError(f"a cache needs at least 2 blocks, not {len(blocks)}")
    _power_of_two("the blocks' initial quanta together", sum(quanta for _, quanta in blocks))
    return blocks


def _fit_quanta(blocks: list[tuple[str, int]], capacity: int) -> list[tuple[str, int]]:
    """A shape of at most `capacity` quanta (a quantum holds at least one
    entry): each block keeps its share, rounded down, and the rest goes to
    the block with the most quanta."""
    total = sum(quanta for _, quanta in blocks)
    if total <= capacity:
        return blocks
    fitted = [(kind, quanta * capacity // total) for kind, quanta in blocks]
    largest = max(range(len(blocks)), key=lambda index: blocks[index][1])
    kind, quanta = fitted[largest]
    fitted[largest] = (kind, quanta + capacity - sum(q for _, q in fitted))
    return fitted


def build_document(capacity: int, settings: CacheSettings) -> dict[str, Any]:
    """The native configuration document for a cache of `capacity` entries
    (at least 1; a configuration file takes only a power of two). Raises
    TypeError or ValueError on a setting the native cache cannot use; fits
    the shape to a small capacity (see `_fit_quanta`) and lowers the sample
    rate until every shadow quantum holds an entry."""
    unknown = set(settings) - set(CacheSettings.__annotations__)
    if unknown:
        raise TypeError(f"unknown cache settings: {', '.join(sorted(unknown))}")
    blocks = _fit_quanta(_blocks(settings.get("blocks", DEFAULT_BLOCKS)), capacity)
    num_of_quanta = sum(quanta for _, quanta in blocks)
    sample_rate = _power_of_two("sample_rate", settings.get("sample_rate", DEFAULT_SAMPLE_RATE))
    # Every shadow quantum holds at least one entry: the largest power of two
    # that the quantum size allows.
    sample_rate = min(sample_rate, 1 << ((capacity // num_of_quanta).bit_length() - 1))
    windows = {}
    for name, default in (("decision_window_multiplier", DEFAULT_DECISION_WINDOW_MULTIPLIER),
                          ("aging_window_multiplier", DEFAULT_AGING_WINDOW_MULTIPLIER)):
        # The window is this multiple of the capacity and must not wrap around
        # 2^64; a default that would is lowered to the largest that does not.
        largest = MAX_U64 // capacity
        windows[name] = _whole(name, settings.get(name, min(default, largest)), 0, largest)
    error = _real("sketch_error", settings.get("sketch_error", default_sketch_error(capacity)))
    if not SMALLEST_SKETCH_ERROR <= error <= 1.0:
        raise ValueError(f"sketch_error must be from {SMALLEST_SKETCH_ERROR} to 1, not {error}")
    probability = _real("sketch_probability", settings.get("sketch_probability", DEFAULT_SKETCH_PROBABILITY))
    if not 0.0 < probability < 1.0:
        raise ValueError(f"sketch_probability must be above 0 and below 1, not {probability}")
    return {
        "cache": {
            "capacity": capacity,
            "num_of_quanta": num_of_quanta,
            "num_of_blocks": len(blocks),
            "sample_rate": sample_rate,
            "seed": _whole("seed", settings.get("seed", DEFAULT_SEED)),
            **windows,
            "sample_size": _whole("sample_size", settings.get("sample_size", DEFAULT_SAMPLE_SIZE), 1),
        },
        "blocks": [{"type": kind, "initial_quanta": quanta} for kind, quanta in blocks],
        "count_min_sketch": {"error": error, "probability": probability},
    }


NativeArguments = tuple[tuple[tuple[int, int], ...], int, int, int, int, int, float, float]


def native_arguments(capacity: int, settings: CacheSettings) -> NativeArguments:
    """The settings as the native cache of `capacity` entries (at least 1)
    takes them: blocks as (kind index, quanta) pairs, then the numbers, in
    the order of `quorvane._native.Cache`, after on_evict."""
    document = build_document(capacity, settings)
    cache, sketch = document["cache"], document["count_min_sketch"]
    blocks = tuple((BLOCK_TYPES.index(block["type"]), block["initial_quanta"]) for block in document["blocks"])
    return (blocks, cache["sample_rate"], cache["seed"], cache["decision_window_multiplier"],
            cache["aging_window_multiplier"], cache["sample_size"], sketch["error"], sketch["probability"])


def read_config_file(path: str | os.PathLike[str]) -> CacheSettings:
    """The settings of a native configuration file (its capacity is left out:
    the cache's maxsize sets it). Raises OSError when the file cannot be
    read and ValueError when it is not a configuration."""
    return document_settings(read_config_document(path), repr(os.fspath(path)))


def read_config_document(path: str | os.PathLike[str]) -> Any:
    """The JSON document of a configuration file, not yet checked. Raises
    OSError when the file cannot be read and ValueError when it is too large
    to be a configuration or is not JSON."""
    name = repr(os.fspath(path))
    with open(path, "rb") as file:
        text = file.read(LARGEST_CONFIG_FILE + 1)
    if len(text) > LARGEST_CONFIG_FILE:
        raise ValueError(f"{name} is too large to be a cache configuration")
    try:
        return json.loads(text)
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as error:
        raise ValueError(f"{name} is not a JSON document: {error}") from None


def document_settings(document: Any, name: str = "the document") -> CacheSettings:
    """The settings of a native configuration document, its capacity left
    out. Raises ValueError when it is not a configuration; `name` says which
    document in the message."""
    try:
        cache = document["cache"]
        sketch = document["count_min_sketch"]
        blocks = [(block["type"], block["initial_quanta"]) for block in document["blocks"]]
        if len(blocks) != cache["num_of_blocks"]:
            raise ValueError(f"{name}: cache.num_of_blocks differs from the number of blocks")
        if sum(quanta for _, quanta in blocks) != cache["num_of_quanta"]:
            raise ValueError(f"{name}: the blocks' initial quanta do not add up to cache.num_of_quanta")
        return CacheSettings(
            blocks=blocks,
            sample_rate=cache["sample_rate"],
            decision_window_multiplier=cache["decision_window_multiplier"],
            aging_window_multiplier=cache["aging_window_multiplier"],
            sample_size=cache["sample_size"],
            seed=cache["seed"],
            sketch_error=sketch["error"],
            sketch_probability=sketch["probability"],
        )
    except (KeyError, TypeError, IndexError) as error:
        raise ValueError(f"{name} is not a cache configuration: missing or malformed {error}") from None
