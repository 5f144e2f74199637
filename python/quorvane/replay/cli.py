"""The `quorvane` command: replays a cache trace through this cache, and with
--compare through the caches a Python program would pick instead.

  quorvane replay TRACE [--cost classes] [--capacity 16384] [--compare] [--plot out.png]
  quorvane replay TRACE --by-size --capacity 67108864 [--compare]

With --by-size every cache is bounded by the sizes of the trace's requests
(a CSV size column) instead of counting entries, and a byte hit ratio (the
share of the requested sizes that hit) is printed beside the hit ratio.
"""

import argparse
import functools
import importlib.util
import itertools
import os
import shlex
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from importlib.metadata import PackageNotFoundError, metadata
from pathlib import Path
from typing import Any, NoReturn, cast

import quorvane
from quorvane.library.settings import (
    MAX_U64,
    BlockDefinition,
    BlockSetting,
    CacheSettings,
    block_definition,
    build_document,
    document_settings,
)
from quorvane.replay import costs as cost_models
from quorvane.replay import traces
from quorvane.replay.configs import (
    fixed_shape_config,
    load_config,
    parse_blocks,
)
from quorvane.replay.policies import (
    ReplayResult,
    infinite_cache_floor,
    missing_peers,
    peers,
    quorvane_server,
    replay,
)
from quorvane.replay.progress import Progress

DEFAULT_CAPACITY = 1 << 14


def documentation() -> str:
    """Where the documentation is, from the package's metadata."""
    try:
        links = metadata("quorvane").get_all("Project-URL") or ()
    except PackageNotFoundError:  # a source tree that was never installed
        links = ()
    for link in links:
        label, _, url = str(link).partition(", ")
        if label == "Documentation":
            return url
    return "docs/ in the source distribution"


def blocks_option(text: str) -> tuple[tuple[str, int], ...]:
    try:
        return parse_blocks(text)
    except ValueError as error:  # argparse would print only "invalid blocks_option value"
        raise argparse.ArgumentTypeError(str(error)) from None


class OneLineParser(argparse.ArgumentParser):
    """Reports a usage error in one line, pointing to --help for the rest."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    parser = OneLineParser(prog="quorvane", description="Tools around the Quorvane cache.",
                           epilog=f"Getting started and the API reference: {documentation()}")
    parser.add_argument("--version", action="version", version=f"%(prog)s {quorvane.__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    replay_parser = commands.add_parser("replay", help="replay a cache trace", description=__doc__,
                                        formatter_class=argparse.RawDescriptionHelpFormatter)
    replay_parser.add_argument("trace", help="trace file: ARC .lis, CSV with a header, or one key per line; gzip or not")
    replay_parser.add_argument("--format", choices=traces.FORMATS, help="trace format (default: from the file name)")
    replay_parser.add_argument("--key-column", help="CSV column holding the key (default: key, obj_id, lbn, ...)")
    replay_parser.add_argument("--size-column", help="CSV column holding the size (default: size, obj_size, ...)")
    replay_parser.add_argument("--limit", type=int, help="replay at most this many requests")
    replay_parser.add_argument("--cost", choices=cost_models.MODELS, default="classes",
                               help="miss-cost model (default: %(default)s)")
    replay_parser.add_argument("--cost-seed", type=int, default=0, help="seed of the cost model (default: %(default)s)")
    replay_parser.add_argument("--capacity", type=int,
                               help=f"entries (default: the configuration's, or {DEFAULT_CAPACITY:,}); "
                                    "with --by-size, in the trace's size units")
    replay_parser.add_argument("--by-size", action="store_true",
                               help="bound the caches by the requests' sizes from the trace, not by entries")
    # Each setting left out is the package's default.
    replay_parser.add_argument("--blocks", type=blocks_option,
                               help="blocks and initial quanta, e.g. fifo:4,alru:8,cost_aware_gd:4 "
                                    "(default: the package's)")
    replay_parser.add_argument("--sample-rate", type=int, help="one key in this many feeds the shadows")
    replay_parser.add_argument("--decision-window", type=int,
                               help="a reshaping decision every this many times capacity requests")
    replay_parser.add_argument("--seed", type=int, help="the cache's seed")
    replay_parser.add_argument("--config", help="a configuration file to use instead of the options above "
                                                "(at the --capacity given, if any)")
    replay_parser.add_argument("--compare", action="store_true",
                               help="also replay the peers, the package's default settings and a grid of fixed "
                                    "shapes of this cache")
    replay_parser.add_argument("--plot", metavar="FILE.png", help="draw miss cost and quanta over time (matplotlib)")
    replay_parser.add_argument("--windows", type=int, default=200,
                               help="windows the run is cut into for the figures, at least 1 (default: %(default)s)")
    replay_parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                               help="progress bar (default: when the standard error stream is a terminal)")
    return parser.parse_args(argv)


def fixed_shapes(blocks: Sequence[BlockSetting]) -> Iterator[tuple[BlockDefinition, ...]]:
    """Every way of giving each block a multiple of a quarter of the quanta;
    each block keeps its options."""
    definitions = [block_definition(block) for block in blocks]
    total = sum(block["initial_quanta"] for block in definitions)
    step = max(total // 4, 1)
    for parts in itertools.product(range(0, total + 1, step), repeat=len(definitions)):
        if sum(parts) == total:
            yield tuple(_with_quanta(block, quanta) for block, quanta in zip(definitions, parts))


def _with_quanta(block: BlockDefinition, quanta: int) -> BlockDefinition:
    shaped = BlockDefinition(**block)
    shaped["initial_quanta"] = quanta
    return shaped


def blocks_text(blocks: Sequence[BlockSetting]) -> str:
    """Blocks as --blocks takes them."""
    return ",".join(f"{block['type']}:{block['initial_quanta']}" for block in map(block_definition, blocks))


def shape_text(blocks: Sequence[BlockSetting]) -> str:
    return ", ".join(f"{block['type']} {block['initial_quanta']}" for block in map(block_definition, blocks))


def run(label: str, make_server: Callable[[], Any], trace: traces.Trace, request_costs: list[float],
        args: argparse.Namespace) -> ReplayResult:
    progress = Progress(label, len(trace), enabled=args.progress)
    made = make_server()
    serve, watch = made if isinstance(made, tuple) else (made, None)
    started = time.perf_counter()
    sizes = cast(list[int] | None, trace.sizes)
    result = replay(label, serve, trace.keys, request_costs, args.windows, progress, watch, sizes)
    progress.close()
    result.seconds = time.perf_counter() - started
    return result


def _fixed_server(capacity: int, shape: Sequence[BlockSetting], settings: CacheSettings, sized: bool) -> Any:
    return quorvane_server(fixed_shape_config(capacity, shape, **settings), sized)


def print_shapes(result: ReplayResult, most: int = 24) -> None:
    """The shape at the start and after each change; a long history is
    shown by its first and last changes."""
    print(f"shape over time ({len(result.shapes) - 1} changes):")
    print(f"  {'request':>12}  shape")
    shown: list[tuple[int, str] | None] = list(result.shapes)
    if len(shown) > most:
        shown = shown[: most // 2] + [None] + shown[-most // 2 :]
    for item in shown:
        if item is None:
            print(f"  {'...':>12}  ({len(result.shapes) - most} more)")
        else:
            print(f"  {item[0]:>12,}  {item[1]}")


def print_comparison(results: list[ReplayResult], floor: float, lru_name: str | None, with_sizes: bool) -> None:
    """One table of every policy, its miss cost also relative to the first
    LRU among the peers (none when no LRU peer is installed), with the byte
    hit ratio when the trace has sizes."""
    lru_cost = next((r.miss_cost for r in results if r.name == lru_name), None)
    print()
    print("| policy | hit ratio |" + (" byte hit ratio |" if with_sizes else "")
          + " total miss cost | miss cost vs LRU | seconds |")
    print("|---|---:|" + ("---:|" if with_sizes else "") + "---:|---:|---:|")
    for result in results:
        relative = f"{result.miss_cost / lru_cost:.3f}" if lru_cost else "-"
        byte_ratio = f" {result.byte_hit_ratio:.4f} |" if with_sizes else ""
        print(f"| {result.name} | {result.hit_ratio:.4f} |{byte_ratio} {result.miss_cost:,.0f} | {relative} | "
              f"{result.seconds:.1f} |")
    relative = f"{floor / lru_cost:.3f}" if lru_cost else "-"
    print("| infinite cache (first-touch misses only) | - |" + (" - |" if with_sizes else "")
          + f" {floor:,.0f} | {relative} | - |")
    if lru_cost is None:
        print("(no LRU peer is installed, so the column 'miss cost vs LRU' is empty)")


def replay_command(args: argparse.Namespace, argv: Sequence[str]) -> int:
    options = {"blocks": ("--blocks", args.blocks), "sample_rate": ("--sample-rate", args.sample_rate),
               "decision_window_multiplier": ("--decision-window", args.decision_window),
               "seed": ("--seed", args.seed)}
    given = {name: value for name, (_, value) in options.items() if value is not None}
    # What would fail only after the whole replay is checked before it.
    if args.capacity is not None and not 1 <= args.capacity <= MAX_U64:
        raise ValueError(f"--capacity must be from 1 to 2**64 - 1, not {args.capacity}")
    if args.limit is not None and args.limit < 1:
        raise ValueError(f"--limit must be at least 1, not {args.limit}")
    if args.windows < 1:
        raise ValueError(f"--windows must be at least 1, not {args.windows}")
    if args.plot:
        folder = Path(args.plot).resolve().parent
        if not folder.is_dir():
            raise ValueError(f"--plot {args.plot}: the folder {folder} does not exist")
        if not os.access(folder, os.W_OK):
            raise ValueError(f"--plot {args.plot}: the folder {folder} cannot be written to")
    if args.by_size and args.capacity is None:
        raise ValueError("--by-size needs --capacity, in the trace's size units")
    if args.plot and importlib.util.find_spec("matplotlib") is None:
        raise ValueError("--plot needs matplotlib: pip install matplotlib (or the package's 'plot' extra)")
    if args.config:
        if given:
            raise ValueError(f"--config replaces {', '.join(options[name][0] for name in given)}: give one or the other")
        document = load_config(args.config, args.capacity)
        described = f"the configuration {args.config}"
    else:
        document = build_document(args.capacity or DEFAULT_CAPACITY, cast(CacheSettings, given))
        described = "the package's default cache" + "".join(
            f", {options[name][0]} {value if name != 'blocks' else blocks_text(value)}" for name, value in given.items())
    capacity = document["cache"]["capacity"]
    trace = traces.load(args.trace, args.format, args.key_column, args.size_column, args.limit)
    if args.by_size and trace.sizes is None:
        raise ValueError(f"--by-size needs a trace with a size column; {args.trace} has none")
    request_costs = cost_models.request_costs(trace, args.cost, args.cost_seed)
    sized = args.by_size
    print(f"trace {args.trace}: {len(trace):,} requests, {len(set(trace.keys)):,} keys; "
          f"cost model {args.cost} (seed {args.cost_seed}); capacity {capacity:,}{' by size' if sized else ''}; "
          f"{described}")

    adaptive = run("quorvane (adaptive)", lambda: quorvane_server(document, sized), trace, request_costs, args)
    print_shapes(adaptive)
    results = [adaptive]
    if args.compare:
        # Fixed shapes keep every other setting of the adaptive run.
        settings = document_settings(document)
        blocks = tuple(settings.pop("blocks"))
        fixed = [run(f"quorvane fixed {shape_text(shape)}", functools.partial(
                     _fixed_server, capacity, shape, settings, sized),
                     trace, request_costs, args)
                 for shape in fixed_shapes(blocks)]
        best = min(fixed, key=lambda r: r.miss_cost)
        best.name = f"quorvane best fixed shape of {len(fixed)} ({best.name.removeprefix('quorvane fixed ')})"
        missing = missing_peers()
        if missing:
            print(f"--compare leaves out the peers that are not installed: {', '.join(missing)} "
                  f"(pip install {' '.join(missing)})")
        if sized:
            print("--by-size compares only the peers that bound sizes: cachetools' with getsizeof and GDSF")
        peer_results = [run(name, make, trace, request_costs, args) for name, make in peers(capacity, sized)]
        results = peer_results + [adaptive, best]
        package_default = build_document(capacity, {})
        if package_default != document:
            results.append(run("quorvane package default (adaptive)",
                               lambda: quorvane_server(package_default, sized), trace, request_costs, args))
        lru = next((r.name for r in results if r.name.endswith("LRUCache") or r.name.endswith("LRU")), None)
        print_comparison(results, infinite_cache_floor(trace.keys, request_costs), lru, trace.sizes is not None)
    if args.plot:
        from quorvane.replay.plot import plot_replay

        title = f"{Path(args.trace).name} ({args.cost} costs, capacity {capacity:,}{' by size' if sized else ''})"
        plot_replay(args.plot, results, title=title)
        print(f"plot written to {args.plot}")
    byte_ratio = f", byte hit ratio {adaptive.byte_hit_ratio:.4f}" if trace.sizes is not None else ""
    print(f"quorvane replay of {described}: requests {adaptive.requests}, hit ratio {adaptive.hit_ratio:.4f}"
          f"{byte_ratio}, total miss cost {adaptive.miss_cost:.0f}, final shape {adaptive.shapes[-1][1]}")
    print("command: quorvane " + shlex.join(argv))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args = parse_arguments(argv)
    try:
        if args.command == "replay":
            return replay_command(args, argv)
    except (OSError, ValueError) as error:
        # Usage errors exit with 2, from argparse; what goes wrong after, with 1.
        print(f"quorvane: {error}", file=sys.stderr)
        return 1
    return 1
