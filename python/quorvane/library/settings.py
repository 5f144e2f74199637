"""The settings of a `quorvane.Cache`: defaults, checks, and the native
configuration document built from them.

The native cache ends the whole process on a configuration it cannot use, so
every setting is checked here first and a mistake raises ValueError or
TypeError instead. A configuration file given to `Cache(config=...)` goes
through the same checks.
"""

import json
import math
import numbers
import os
from collections.abc import Sequence
from typing import Any, Final, TypedDict, cast

BLOCK_TYPES: Final = ("fifo", "alru", "cost_aware_lfu", "cost_aware_gd")
# How a full greedy dual block admits a newcomer: by its priority, only
# when it costs more to lose than its victim (weight * cost * frequency,
# W-TinyLFU's admission made cost-aware), or always (a window). In the
# order the native cache numbers them.
ADMISSIONS: Final = ("priority", "frequency", "always")
# What a reshaping's shadow must beat: the cache's own miss cost, or that of
# the shadow of the current shape over the same sampled requests.
DECISION_BASELINES: Final = ("main", "shadow")
MAX_U64: Final = 2**64 - 1

class BlockDefinition(TypedDict, total=False):
    """A block as a configuration file defines it; type and initial_quanta
    are required."""

    type: str
    initial_quanta: int
    admission: str  # cost_aware_gd blocks only: "priority" (the default), "frequency" or "always"
    least_quanta: int  # the adaptation never takes it below this many quanta (default 0)


# A block as settings give it: (type, initial quanta), or its definition.
BlockSetting = tuple[str, int] | BlockDefinition
# Every block as a definition with its type and initial quanta.
Block = BlockDefinition
BLOCK_OPTIONS: Final = ("admission", "least_quanta")


# The adaptive shape and settings that did best across the shared traces,
# synthetic workloads (Zipf, Zipf whose popular keys move, Zipf with scans)
# and cost models, against W-TinyLFU (theine) on hit ratio and
# GreedyDual-Size-Frequency on miss cost (docs/benchmarks.md, "Default
# policy"). W-TinyLFU made cost-aware: new keys enter a window, a cost-aware
# greedy dual block of one quantum in 64 that admits every newcomer and that
# the adaptation never closes; what it lets go enters the main block, a
# greedy dual block too, only if it would cost more to lose (weight * cost *
# frequency) than the main block's victim, so keys requested once do not
# push out keys requested often. Where recency pays, the adaptation widens
# the window, up to a plain greedy dual cache.
# examples/cost-aware.json holds the same settings at one capacity.
DEFAULT_BLOCKS: Final[tuple[BlockDefinition, ...]] = (
    {"type": "cost_aware_gd", "initial_quanta": 1, "admission": "always", "least_quanta": 1},
    {"type": "cost_aware_gd", "initial_quanta": 63, "admission": "frequency"},
)
DEFAULT_SAMPLE_RATE: Final = 16
DEFAULT_DECISION_WINDOW_MULTIPLIER: Final = 1
DEFAULT_AGING_WINDOW_MULTIPLIER: Final = 20
DEFAULT_SAMPLE_SIZE: Final = 16
DEFAULT_SEED: Final = 42
# W-TinyLFU's frequency filter: four counters per entry in each row, so
# that the counts stay accurate at any maxsize and a small cache does not
# carry a table sized for a large one; counters that stop at 15; a
# doorkeeper for keys seen once.
DEFAULT_SKETCH_WIDTH_PER_ENTRY: Final = 4
DEFAULT_SKETCH_PROBABILITY: Final = 0.9
DEFAULT_SKETCH_COUNTER_LIMIT: Final[int | None] = 15
LARGEST_COUNTER_LIMIT: Final = 15  # quorvane.Cache's counters have 4 bits (the native module's more)
DEFAULT_SKETCH_DOORKEEPER: Final = True
# Decisions weigh each reshaping against the shadow over the same sampled
# requests and everything since the last move, try four quanta at a time,
# double a move that keeps winning up to 16, and ignore gains under 0.5 %:
# one window's noise moves nothing, and a shape far from the best gets
# there in a few windows.
DEFAULT_DECISION_BASELINE: Final = "shadow"
DEFAULT_QUANTA_PER_MOVE: Final = 4
DEFAULT_LARGEST_MOVE: Final = 16
DEFAULT_DECISION_MARGIN: Final = 0.005
DEFAULT_CUMULATIVE_SCORES: Final = True
# Below this the sketch's rows take hundreds of megabytes in every one of the
# cache's pipelines.
SMALLEST_SKETCH_ERROR: Final = 1e-6
# A configuration is a few hundred bytes; this keeps a wrong path (a device,
# a data file) from being read whole.
LARGEST_CONFIG_FILE: Final = 1 << 20
# What a configuration file holds, said in the message of one that does not.
CONFIG_LAYOUT: Final = (
    'expected a JSON object with "cache" (an object of capacity, num_of_quanta, num_of_blocks, sample_rate, seed, '
    'decision_window_multiplier, aging_window_multiplier and sample_size), "blocks" (a list of objects with a '
    f'"type", one of {", ".join(BLOCK_TYPES)}, and "initial_quanta") and "count_min_sketch" (an object of error '
    'and probability)')


class CacheSettings(TypedDict, total=False):
    """The keyword settings of `quorvane.Cache` and `@quorvane.cached`, all
    optional. A setting that the cache cannot use raises ValueError or
    TypeError naming it when the cache is made.

    ==============================  ===================  ==========================================
    Setting                         Default              Meaning
    ==============================  ===================  ==========================================
    ``blocks``                      a window and a main  The blocks in pipeline order, each a
                                    block (below)        ``(type, quanta)`` pair or a definition
                                                         ``{"type", "initial_quanta", "admission",
                                                         "least_quanta"}``; types ``"fifo"``,
                                                         ``"alru"``, ``"cost_aware_lfu"``,
                                                         ``"cost_aware_gd"``; at least 2 blocks
                                                         whose quanta add up to a power of two.
    ``sample_rate``                 16                   One key in this many (a power of two) is
                                                         replayed on the shadow caches.
    ``decision_window_multiplier``  1                    A reshaping decision every this many ×
                                                         maxsize requests (at least 1).
    ``aging_window_multiplier``     20                   The frequency sketch halves its counts
                                                         every this many × maxsize requests; 0:
                                                         never.
    ``seed``                        42                   The sampling hash and the random engines.
    ``sketch_counter_limit``        15                   Where the sketch's counters stop; at most
                                                         15 in ``quorvane.Cache``, and None means 15.
    ``sketch_doorkeeper``           True                 A key's first request in each aging period
                                                         is not counted.
    ``decision_baseline``           ``"shadow"``         What a reshaping must beat: ``"shadow"``
                                                         (the unchanged shadow over the same
                                                         sample) or ``"main"`` (the cache itself).
    ``quanta_per_move``             4                    Quanta a tried reshaping moves; a move
                                                         that wins again moves twice as many...
    ``largest_move``                16                   ...up to this many quanta.
    ``decision_margin``             0.005                The fraction of the baseline a reshaping
                                                         must save to be made (0 to below 1).
    ``cumulative_scores``           True                 Scores add up until the cache moves
                                                         quanta, instead of one window's.
    ``sample_size``                 16                   Accepted and unused by ``quorvane.Cache``,
                                                         whose blocks keep exact orders (the native
                                                         module's sampled blocks use it).
    ``sketch_error``                1 / (2 × maxsize)    Accepted and unused by ``quorvane.Cache``,
                                                         whose sketch grows with its entries (the
                                                         native module's count-min sketch).
    ``sketch_probability``          0.9                  The same.
    ==============================  ===================  ==========================================

    The default blocks are a window ``{"type": "cost_aware_gd",
    "initial_quanta": 1, "admission": "always", "least_quanta": 1}`` before
    a main block ``{"type": "cost_aware_gd", "initial_quanta": 63,
    "admission": "frequency"}``: W-TinyLFU made cost-aware.

    >>> import quorvane
    >>> cache = quorvane.Cache(1024, blocks=[("alru", 8), ("cost_aware_gd", 8)], decision_margin=0.01)
    >>> cache.shape
    'ALRU: 8, CostAwareGD: 8'
    """

    blocks: Sequence[BlockSetting]
    sample_rate: int
    decision_window_multiplier: int
    aging_window_multiplier: int
    sample_size: int
    seed: int
    sketch_error: float
    sketch_probability: float
    sketch_counter_limit: int | None
    sketch_doorkeeper: bool
    decision_baseline: str
    quanta_per_move: int
    largest_move: int
    decision_margin: float
    cumulative_scores: bool


def checked_maxsize(maxsize: object) -> int | None:
    """`maxsize` as a cache takes it: an int from 0 (keep nothing) up, or
    None or math.inf (unbounded, as cachetools takes it)."""
    if maxsize is None or maxsize == math.inf:
        return None
    if isinstance(maxsize, numbers.Real) and not isinstance(maxsize, bool) and maxsize < 0:
        raise ValueError(f"maxsize must be from 0 to 2**64 - 1, not {maxsize}")
    if isinstance(maxsize, bool) or not isinstance(maxsize, int):
        raise TypeError(f"maxsize must be an int, None or math.inf, not {type(maxsize).__name__}")
    if maxsize > MAX_U64:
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




def block_definition(block: BlockSetting) -> BlockDefinition:
    """The definition of a block given either way (not checked)."""
    if isinstance(block, dict):
        return BlockDefinition(**block)
    return BlockDefinition(type=block[0], initial_quanta=block[1])


def _block(index: int, block: object) -> Block:
    if isinstance(block, dict):
        unknown = set(block) - set(BlockDefinition.__annotations__)
        if unknown or "type" not in block or "initial_quanta" not in block:
            raise TypeError(f"blocks[{index}] must have a type and initial_quanta and no other keys than "
                            f"{', '.join(BLOCK_OPTIONS)}")
        definition = dict(block)
    elif not isinstance(block, (str, bytes)) and isinstance(block, Sequence) and len(block) == 2:
        definition = {"type": block[0], "initial_quanta": block[1]}
    else:
        raise TypeError(f"blocks[{index}] must be a (type, initial quanta) pair or a block definition")
    kind = definition["type"]
    if kind not in BLOCK_TYPES:
        raise ValueError(f"blocks[{index}] has type {kind!r}; expected one of {', '.join(BLOCK_TYPES)}")
    checked = Block(type=kind, initial_quanta=_whole(f"blocks[{index}] initial quanta", definition["initial_quanta"]))
    if "admission" in definition:
        if kind != "cost_aware_gd":
            raise ValueError(f"blocks[{index}] has type {kind!r}; only cost_aware_gd blocks take an admission")
        if definition["admission"] not in ADMISSIONS:
            raise ValueError(f"blocks[{index}] has admission {definition['admission']!r}; "
                             f"expected one of {', '.join(ADMISSIONS)}")
        if definition["admission"] != "priority":
            checked["admission"] = definition["admission"]
    least = _whole(f"blocks[{index}] least_quanta", definition.get("least_quanta", 0))
    if least:
        checked["least_quanta"] = least
    return checked


def _blocks(value: object) -> list[Block]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise TypeError("blocks must be a sequence of (type, initial quanta) pairs or block definitions")
    blocks = [_block(index, block) for index, block in enumerate(value)]
    if len(blocks) < 2:
        raise ValueError(f"a cache needs at least 2 blocks, not {len(blocks)}")
    _power_of_two("the blocks' initial quanta together", sum(block["initial_quanta"] for block in blocks))
    return blocks


def _fit_quanta(blocks: list[Block], capacity: int) -> list[Block]:
    """A shape of at most `capacity` quanta (a quantum holds at least one
    entry): each block keeps its share, rounded down but not below its least
    quanta, and the rest goes to the block with the most quanta."""
    total = sum(block["initial_quanta"] for block in blocks)
    if total <= capacity:
        return blocks
    largest = max(range(len(blocks)), key=lambda index: blocks[index]["initial_quanta"])
    fitted = [Block(**block) for block in blocks]
    given = 0
    for index, block in enumerate(fitted):
        if index != largest:
            quanta = block["initial_quanta"]
            share = max(quanta * capacity // total, min(block.get("least_quanta", 0), quanta))
            block["initial_quanta"] = min(share, capacity - given)
            given += block["initial_quanta"]
    fitted[largest]["initial_quanta"] = capacity - given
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
    num_of_quanta = sum(block["initial_quanta"] for block in blocks)
    sample_rate = _power_of_two("sample_rate", settings.get("sample_rate", DEFAULT_SAMPLE_RATE))
    # Every shadow quantum holds at least one entry: the largest power of two
    # that the quantum size allows.
    sample_rate = min(sample_rate, 1 << ((capacity // num_of_quanta).bit_length() - 1))
    windows = {}
    # A decision window of 0 would weigh the shapes after every request; an
    # aging window of 0 means the sketch never halves its counts.
    for name, default, smallest in (("decision_window_multiplier", DEFAULT_DECISION_WINDOW_MULTIPLIER, 1),
                                    ("aging_window_multiplier", DEFAULT_AGING_WINDOW_MULTIPLIER, 0)):
        # The window is this multiple of the capacity and must not wrap around
        # 2^64; a default that would is lowered to the largest that does not.
        largest = MAX_U64 // capacity
        windows[name] = _whole(name, settings.get(name, min(default, largest)), smallest, largest)
    error = _real("sketch_error", settings.get("sketch_error", default_sketch_error(capacity)))
    if not SMALLEST_SKETCH_ERROR <= error <= 1.0:
        raise ValueError(f"sketch_error must be from {SMALLEST_SKETCH_ERROR} to 1, not {error}")
    probability = _real("sketch_probability", settings.get("sketch_probability", DEFAULT_SKETCH_PROBABILITY))
    if not 0.0 < probability < 1.0:
        raise ValueError(f"sketch_probability must be above 0 and below 1, not {probability}")
    sketch = {"error": error, "probability": probability}
    limit = settings.get("sketch_counter_limit", DEFAULT_SKETCH_COUNTER_LIMIT)
    if limit is not None:
        sketch["counter_limit"] = _whole("sketch_counter_limit", limit, 1, 2**32 - 1)
    doorkeeper = settings.get("sketch_doorkeeper", DEFAULT_SKETCH_DOORKEEPER)
    if not isinstance(doorkeeper, bool):
        raise TypeError(f"sketch_doorkeeper must be a bool, not {type(doorkeeper).__name__}")
    if doorkeeper:
        sketch["doorkeeper"] = True
    baseline = settings.get("decision_baseline", DEFAULT_DECISION_BASELINE)
    if baseline not in DECISION_BASELINES:
        raise ValueError(f"decision_baseline must be one of {', '.join(DECISION_BASELINES)}, not {baseline!r}")
    quanta_per_move = _whole("quanta_per_move", settings.get("quanta_per_move", DEFAULT_QUANTA_PER_MOVE), 1)
    largest_move = _whole("largest_move", settings.get("largest_move", max(DEFAULT_LARGEST_MOVE, quanta_per_move)),
                          quanta_per_move)
    margin = _real("decision_margin", settings.get("decision_margin", DEFAULT_DECISION_MARGIN))
    if not 0.0 <= margin < 1.0:
        raise ValueError(f"decision_margin must be from 0 to below 1, not {margin}")
    cumulative = settings.get("cumulative_scores", DEFAULT_CUMULATIVE_SCORES)
    if not isinstance(cumulative, bool):
        raise TypeError(f"cumulative_scores must be a bool, not {type(cumulative).__name__}")
    return {
        "cache": {
            "capacity": capacity,
            "num_of_quanta": num_of_quanta,
            "num_of_blocks": len(blocks),
            "sample_rate": sample_rate,
            "seed": _whole("seed", settings.get("seed", DEFAULT_SEED)),
            **windows,
            "sample_size": _whole("sample_size", settings.get("sample_size", DEFAULT_SAMPLE_SIZE), 1),
            **({"decision_baseline": baseline} if baseline != "main" else {}),
            **({"quanta_per_move": quanta_per_move} if quanta_per_move != 1 else {}),
            **({"largest_move": largest_move} if largest_move != 1 else {}),
            **({"decision_margin": margin} if margin else {}),
            **({"cumulative_scores": True} if cumulative else {}),
        },
        "blocks": blocks,
        "count_min_sketch": sketch,
    }


def native_settings(capacity: int, settings: CacheSettings) -> dict[str, Any]:
    """The settings as the native cache of `capacity` entries (at least 1)
    takes them, by name: blocks as (kind index, quanta, admission index,
    least quanta), then the numbers (a counter limit of 0: counters wrap).
    The sampled pipeline's settings (sample_size, sketch_error,
    sketch_probability) are checked and left out: the engine has no use
    for them."""
    document = build_document(capacity, settings)
    cache, sketch = document["cache"], document["count_min_sketch"]
    if sketch.get("counter_limit", LARGEST_COUNTER_LIMIT) > LARGEST_COUNTER_LIMIT:
        raise ValueError(f"sketch_counter_limit must be from 1 to {LARGEST_COUNTER_LIMIT} in quorvane.Cache, whose "
                         f"counters have 4 bits (or None), not {sketch['counter_limit']}")
    return {
        "blocks": tuple((BLOCK_TYPES.index(block["type"]), block["initial_quanta"],
                         ADMISSIONS.index(block.get("admission", "priority")), block.get("least_quanta", 0))
                        for block in document["blocks"]),
        "sample_rate": cache["sample_rate"],
        "seed": cache["seed"],
        "decision_window_multiplier": cache["decision_window_multiplier"],
        "aging_window_multiplier": cache["aging_window_multiplier"],
        "sketch_counter_limit": sketch.get("counter_limit", 0),
        "sketch_doorkeeper": sketch.get("doorkeeper", False),
        "shadow_baseline": cache.get("decision_baseline", "main") == "shadow",
        "quanta_per_move": cache.get("quanta_per_move", 1),
        "largest_move": cache.get("largest_move", 1),
        "decision_margin": cache.get("decision_margin", 0.0),
        "cumulative_scores": cache.get("cumulative_scores", False),
    }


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
        # A block with options keeps its definition; the others become pairs.
        blocks: list[BlockSetting] = [
            cast(BlockDefinition, dict(block)) if set(block) & set(BLOCK_OPTIONS)
            else (block["type"], block["initial_quanta"]) for block in document["blocks"]]
        if len(blocks) != cache["num_of_blocks"]:
            raise ValueError(f"{name}: cache.num_of_blocks differs from the number of blocks")
        if sum(block["initial_quanta"] for block in document["blocks"]) != cache["num_of_quanta"]:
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
            sketch_counter_limit=sketch.get("counter_limit"),
            sketch_doorkeeper=sketch.get("doorkeeper", False),
            decision_baseline=cache.get("decision_baseline", "main"),
            quanta_per_move=cache.get("quanta_per_move", 1),
            largest_move=cache.get("largest_move", 1),
            decision_margin=cache.get("decision_margin", 0.0),
            cumulative_scores=cache.get("cumulative_scores", False),
        )
    except (KeyError, TypeError, IndexError, AttributeError) as error:
        found = f"no {error}" if isinstance(error, KeyError) else "a part of the wrong type"
        raise ValueError(f"{name} is not a cache configuration ({found}): {CONFIG_LAYOUT}") from None
