"""The replay tool's trace readers, cost models and reference policy."""

import functools
import gzip
import random
import statistics
import subprocess
import sys

import pytest

from quorvane.replay import cli, costs, traces
from quorvane.replay.belady import belady_server
from quorvane.replay.gdsf import GDSFCache


def write(path, text, compress=False):
    if compress:
        with gzip.open(path, "wt") as file:
            file.write(text)
    else:
        path.write_text(text)
    return str(path)


@pytest.mark.parametrize("compress", [False, True])
def test_arc_lines_stand_for_runs_of_consecutive_blocks(tmp_path, compress):
    path = write(tmp_path / "trace.lis", "10 3 0 0\n\n20 1 7 9\n", compress)
    trace = traces.load(path)
    assert trace.keys == [10, 11, 12, 20]
    assert trace.sizes is None


def test_csv_finds_key_and_size_columns_and_gzip_by_content(tmp_path):
    text = "version,time,op,size,lbn\n1,5,r,4096,77\n1,6,w,512,78\n1,7,r,4096,77\n"
    path = write(tmp_path / "trace.data", text, compress=True)  # neither .csv nor .gz in the name
    trace = traces.load(path, "csv")
    assert trace.keys == [77, 78, 77]
    assert trace.sizes == [4096, 512, 4096]
    assert traces.load(path, "csv", key_column="time").keys == [5, 6, 7]


def test_csv_without_a_key_column_is_refused(tmp_path):
    path = write(tmp_path / "trace.csv", "a,b\n1,2\n")
    with pytest.raises(ValueError, match="no column"):
        traces.load(path)


def test_key_lines_hash_what_is_not_an_unsigned_integer(tmp_path):
    path = write(tmp_path / "keys.txt", "# a comment\n5\nuser:42\n-3\n18446744073709551616\n5\n")
    keys = traces.load(path, limit=5).keys
    assert keys[0] == 5 and len(keys) == 5
    assert all(0 <= key < 2**64 for key in keys)
    assert keys[1] == traces.as_key("user:42") != traces.as_key("user:43")


def test_cost_models_are_fixed_by_key_and_seed():
    trace = traces.Trace(keys=list(range(20_000)) * 2, sizes=None)
    classes = costs.request_costs(trace, "classes", seed=3)
    assert classes == costs.request_costs(trace, "classes", seed=3)
    assert classes != costs.request_costs(trace, "classes", seed=4)
    assert classes[:20_000] == classes[20_000:]  # a key always costs the same
    shares = {c: classes[:20_000].count(c) / 20_000 for c in (1.0, 10.0, 100.0)}
    assert shares[1.0] == pytest.approx(0.7, abs=0.02)
    assert shares[10.0] == pytest.approx(0.2, abs=0.02)
    assert shares[100.0] == pytest.approx(0.1, abs=0.02)
    lognormal = costs.request_costs(trace, "lognormal", seed=3)[:20_000]
    assert statistics.median(lognormal) == pytest.approx(1.0, abs=0.05)
    assert min(lognormal) > 0
    assert set(costs.request_costs(trace, "unit")) == {1.0}


def test_size_costs_need_sizes():
    assert costs.request_costs(traces.Trace([1, 2], [300, 5]), "size") == [300.0, 5.0]
    with pytest.raises(ValueError, match="size column"):
        costs.request_costs(traces.Trace([1, 2], None), "size")


def test_gdsf_evicts_the_lowest_frequency_times_cost_and_ages():
    cache = GDSFCache(2)
    cache.insert("dear", 10.0)
    cache.insert("cheap", 1.0)
    cache.insert("new", 1.0)  # "cheap" has the lowest priority: evicted, the clock rises to 1
    assert "cheap" not in cache and "dear" in cache and "new" in cache
    cache.hit("new", 1.0)  # 1 + 2 * 1 = 3, still below "dear" at 10
    cache.insert("other", 1.0)
    assert "new" not in cache and "dear" in cache
    # Each eviction raises the clock, so an expensive entry that is never
    # used again is eventually overtaken by cheap newcomers.
    for key in range(8):
        cache.insert(key, 1.0)
    assert "dear" not in cache


def test_gdsf_by_size_lets_go_of_enough_entries_and_refuses_what_cannot_fit():
    cache = GDSFCache(10, sized=True)
    cache.insert("a", 1.0, 4)   # priority 1/4
    cache.insert("b", 8.0, 4)   # 2
    cache.insert("c", 1.0, 2)   # 1/2
    cache.insert("d", 4.0, 6)   # needs 6: "a" and then "c" go, the clock rises to 1/2
    assert "a" not in cache and "c" not in cache and "b" in cache and "d" in cache
    assert (cache.used, cache.clock) == (10, 0.5)
    cache.insert("huge", 100.0, 11)  # larger than the whole cache: not stored, nothing goes
    assert "huge" not in cache and cache.used == 10


def most_hits(keys, capacity):
    """The most hits any cache of `capacity` entries has on `keys`: every
    choice at every miss (decline the newcomer, or let go of any key held)."""

    @functools.cache
    def best(position, held):
        if position == len(keys):
            return 0
        key = keys[position]
        if key in held:
            return 1 + best(position + 1, held)
        choices = [held] + ([held | {key}] if len(held) < capacity else [held - {gone} | {key} for gone in held])
        return max(best(position + 1, choice) for choice in choices)

    return best(0, frozenset())


def test_belady_has_the_most_hits_any_cache_can_have():
    rng = random.Random(4)
    for _ in range(200):
        capacity = rng.randrange(0, 4)
        keys = [rng.randrange(6) for _ in range(rng.randrange(1, 14))]
        serve = belady_server(keys, capacity)
        assert sum(serve(key, 1.0, 1) for key in keys) == most_hits(keys, capacity), (keys, capacity)


def test_replay_by_size_bounds_every_cache_by_the_traces_sizes(tmp_path, capsys):
    rng = random.Random(2)
    rows = "".join(f"{key},{(key % 7 + 1) * 512}\n" for key in (int(rng.paretovariate(0.7)) % 400 for _ in range(6000)))
    path = write(tmp_path / "trace.csv", "key,size\n" + rows)
    assert cli.main(["replay", path, "--by-size", "--capacity", "65536", "--cost", "classes", "--compare",
                     "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert "capacity 65,536 by size;" in out
    assert "| policy | hit ratio | byte hit ratio | total miss cost |" in out
    policies = [line.split(" | ")[0].removeprefix("| ") for line in out.splitlines() if line.startswith("| ")][1:]
    assert policies[:3] == ["cachetools LRUCache", "cachetools LFUCache", "GDSF (reference)"]
    assert policies[3] == "quorvane (adaptive)" and policies[4].startswith("quorvane best fixed shape of 5 (")
    # The cache counts time in its own requests: the same line on any machine.
    assert out.splitlines()[-2] == SIZED_SUMMARY


def test_replay_prints_shapes_comparison_and_summary(tmp_path, capsys):
    path = write(tmp_path / "trace.txt", "".join(f"{(i * 7919) % 300}\n" for i in range(6000)))
    assert cli.main(["replay", path, "--capacity", "64", "--blocks", "fifo:2,cost_aware_lfu:2",
                     "--cost", "classes", "--compare", "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert "trace " in out and "6,000 requests, 300 keys" in out
    assert "| quorvane (adaptive) |" in out
    assert "| quorvane best fixed shape of 5 (" in out
    assert "| GDSF (reference) |" in out
    assert "| infinite cache (first-touch misses only) |" in out
    assert out.splitlines()[-2].startswith("quorvane replay of the package's default cache, --blocks "
                                           "fifo:2,cost_aware_lfu:2: requests 6000, hit ratio ")


@pytest.mark.parametrize("options, message", [
    (["--capacity", "0"], "--capacity must be from 1 to 2**64 - 1, not 0"),
    (["--capacity", str(2**64)], f"--capacity must be from 1 to 2**64 - 1, not {2**64}"),
    (["--limit", "-1"], "--limit must be at least 1, not -1"),
    (["--limit", "0"], "--limit must be at least 1, not 0"),
    (["--windows", "0"], "--windows must be at least 1, not 0"),
    (["--plot", "{tmp}/absent/out.png"], "--plot {tmp}/absent/out.png: the folder {tmp}/absent does not exist"),
    (["--sample-rate", "3"], "sample_rate must be a power of two, not 3"),
    (["--decision-window", "0"], "decision_window_multiplier must be from 1 to 1125899906842623, not 0"),
])
def test_replay_reports_bad_options_in_one_line_naming_the_option(tmp_path, capsys, options, message):
    # Checked before the trace is read: the trace here is only a name.
    options = [option.format(tmp=tmp_path) for option in options]
    assert cli.main(["replay", str(tmp_path / "not read.txt"), *options]) == 1
    assert capsys.readouterr().err == f"quorvane: {message.format(tmp=tmp_path)}\n"


def test_replay_takes_any_capacity_and_its_help_names_the_defaults(tmp_path, capsys):
    trace = write(tmp_path / "t.csv", "key,size\n" + "".join(f"{key % 40},{key % 7 * 20 + 1}\n" for key in range(2000)))
    assert cli.main(["replay", trace, "--capacity", "1000", "--by-size", "--no-progress"]) == 0
    assert "capacity 1,000 by size;" in capsys.readouterr().out
    with pytest.raises(SystemExit):
        cli.main(["replay", "--help"])
    assert "miss-cost model (default: classes)" in " ".join(capsys.readouterr().out.split())


def test_replay_of_a_missing_trace_says_so_in_one_line(tmp_path, capsys):
    assert cli.main(["replay", str(tmp_path / "absent.lis")]) == 1
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 1 and errors[0].startswith("quorvane: ") and "absent.lis" in errors[0]


def test_compare_names_the_peers_it_leaves_out(tmp_path, capsys, monkeypatch):
    import importlib.util

    real_find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *rest: None if name in ("cachebox", "lru", "theine") else real_find_spec(name, *rest))
    path = write(tmp_path / "trace.txt", "".join(f"{i % 40}\n" for i in range(400)))
    assert cli.main(["replay", path, "--capacity", "16", "--compare", "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert ("--compare leaves out the peers that are not installed: cachebox, lru-dict, theine "
            "(pip install cachebox lru-dict theine)\n") in out
    assert "| cachetools LRUCache |" in out and "cachebox LRUCache" not in out


def test_replay_without_matplotlib_refuses_to_plot_before_replaying(tmp_path, capsys, monkeypatch):
    import importlib.util

    real_find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *rest: None if name == "matplotlib" else real_find_spec(name, *rest))
    assert cli.main(["replay", write(tmp_path / "t.txt", "1\n" * 10), "--plot", str(tmp_path / "p.png")]) == 1
    captured = capsys.readouterr()
    assert "pip install matplotlib" in captured.err and "requests" not in captured.out


def test_fixed_shapes_never_decide():
    from quorvane.replay.configs import cache_config, fixed_shape_config
    from quorvane.replay.policies import quorvane_server, replay

    # A trace whose best shape is far from the one held: an adaptive cache would move.
    keys = [(index * 7919) % 97 if index % 3 else 1000 + index for index in range(40_000)]
    for shape, shown in (((("fifo", 2), ("alru", 2)), "FIFO: 2, ALRU: 2"),
                         ((("alru", 1), ("cost_aware_gd", 3)), "ALRU: 1, CostAwareGD: 3")):
        serve, watch = quorvane_server(fixed_shape_config(64, shape))
        result = replay("fixed", serve, keys, [1.0] * len(keys), 40, None, watch)
        assert result.shapes == [(0, shown)]
    adaptive_serve, adaptive_watch = quorvane_server(cache_config(64, blocks=(("fifo", 2), ("alru", 2))))
    assert len(replay("adaptive", adaptive_serve, keys, [1.0] * len(keys), 40, None, adaptive_watch).shapes) > 1
    # No decision window ends, at any capacity.
    for exponent in (4, 20, 40, 63):
        capacity = 1 << exponent
        cache = fixed_shape_config(capacity, (("fifo", 2), ("alru", 2)))["cache"]
        window = cache["decision_window_multiplier"] * capacity
        assert 2**63 <= window < 2**64


def test_replay_prints_the_command_that_reproduces_it(tmp_path, capsys):
    path = write(tmp_path / "trace.txt", "1\n2\n1\n")
    assert cli.main(["replay", path, "--capacity", "16", "--no-progress"]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"command: quorvane replay {path} --capacity 16 --no-progress"


def test_replay_runs_a_configuration_file_at_the_capacity_asked_for(tmp_path, capsys):
    import json

    from quorvane.library.settings import build_document

    trace = write(tmp_path / "trace.txt", "".join(f"{(i * 7919) % 300}\n" for i in range(3000)))
    document = build_document(1024, {"blocks": [("alru", 2), ("cost_aware_gd", 2)], "sample_size": 8})
    config = write(tmp_path / "cache.json", json.dumps(document))
    assert cli.main(["replay", trace, "--config", config, "--capacity", "64", "--compare", "--no-progress"]) == 0
    out = capsys.readouterr().out
    assert "capacity 64" in out
    assert "| quorvane best fixed shape of 5 (alru " in out and "cost_aware_gd " in out
    assert "| quorvane package default (adaptive) |" in out
    # A file that is no configuration is reported, not handed to the native cache.
    assert cli.main(["replay", trace, "--config", write(tmp_path / "bad.json", "{}"), "--no-progress"]) == 1
    assert capsys.readouterr().err.startswith("quorvane: ")


def test_the_default_is_the_packages_cache_and_the_summary_names_it(tmp_path, capsys):
    from quorvane.library.settings import build_document
    from quorvane.replay.configs import cache_config

    assert cache_config(64) == build_document(64, {})
    assert cli.main(["replay", write(tmp_path / "t.txt", "1\n2\n1\n"), "--capacity", "64", "--cost", "unit",
                     "--no-progress"]) == 0
    summary = capsys.readouterr().out.splitlines()[-2]
    assert summary == ("quorvane replay of the package's default cache: requests 3, hit ratio 0.3333, "
                       "total miss cost 2, final shape CostAwareGD: 1, CostAwareGD: 63")


def gzip_without_its_end(path):
    # Every line is there; the stream's closing checksum and length are not.
    whole = gzip.compress("".join(f"{key}\n" for key in range(50_000)).encode())
    path.write_bytes(whole[:-8])
    return str(path)


def random_bytes(path):
    path.write_bytes(bytes((index * 7919 + 13) % 256 for index in range(3000)))
    return str(path)


# Each bad input ends the command with one line on stderr and a status:
# 1 for what is wrong with a file, 2 for a usage error (argparse).
@pytest.mark.parametrize("make_arguments, status, line", [
    (lambda tmp: [gzip_without_its_end(tmp / "cut.txt.gz")], 1,
     "quorvane: {tmp}/cut.txt.gz: after line 50000: the gzip stream is truncated or corrupt "
     "(Compressed file ended before the end-of-stream marker was reached)"),
    (lambda tmp: [random_bytes(tmp / "noise.bin")], 1,
     "quorvane: {tmp}/noise.bin: line 1, byte 2: not UTF-8 text, so not a trace"),
    (lambda tmp: [write(tmp / "t.txt", "1\n\0\n")], 1, "quorvane: {tmp}/t.txt: line 2: a NUL byte, so not a text trace"),
    (lambda tmp: [write(tmp / "t.lis", "1 2 0 0\nx y\n")], 1,
     "quorvane: {tmp}/t.lis: line 2: expected 'start count ...', got 'x y' (read as the 'lis' format)"),
    (lambda tmp: [write(tmp / "t.lis", "1 99999999999 0 0\n")], 1,
     "quorvane: {tmp}/t.lis: line 1: expected a start from 0 and a count from 0 to 1,048,576 within 64 bits, "
     "got '1 99999999999 0 0' (read as the 'lis' format)"),
    (lambda tmp: [write(tmp / "t.csv", "key,size\n1,2\n3\n")], 1,
     "quorvane: {tmp}/t.csv: line 3: expected a key and a size in columns ['key', 'size'], got '3' "
     "(read as the 'csv' format)"),
    (lambda tmp: [write(tmp / "t.csv", "key,size\n1,2\n1,-5\n")], 1,
     "quorvane: {tmp}/t.csv: line 3: expected a key and a size in columns ['key', 'size'], got '1,-5' "
     "(read as the 'csv' format)"),
    (lambda tmp: [write(tmp / "t.txt", "1\n"), "--by-size"], 1,
     "quorvane: --by-size needs --capacity, in the trace's size units"),
    (lambda tmp: [write(tmp / "t.txt", "1\n"), "--by-size", "--capacity", "1024"], 1,
     "quorvane: --by-size needs a trace with a size column; {tmp}/t.txt has none"),
    (lambda tmp: [write(tmp / "t.csv", "")], 1, "quorvane: {tmp}/t.csv: line 1: expected a CSV header naming the "
     "columns (read as the 'csv' format)"),
    (lambda tmp: [write(tmp / "t.txt", "# nothing\n")], 1,
     "quorvane: {tmp}/t.txt: no requests in it (read as the 'keys' format)"),
    (lambda tmp: [write(tmp / "t.txt", "1\n"), "--blocks", "lru:4"], 2,
     "quorvane replay: error: argument --blocks: bad block 'lru:4': expected TYPE:QUANTA with TYPE one of fifo, "
     "alru, cost_aware_lfu, cost_aware_gd (see quorvane replay --help)"),
    (lambda tmp: [write(tmp / "t.txt", "1\n"), "--config", write(tmp / "c.json", "[1,2,3]")], 1,
     "quorvane: '{tmp}/c.json' is not a cache configuration (a part of the wrong type): expected a JSON object "
     'with "cache" (an object of capacity, num_of_quanta, num_of_blocks, sample_rate, seed, '
     'decision_window_multiplier, aging_window_multiplier and sample_size), "blocks" (a list of objects with a '
     '"type", one of fifo, alru, cost_aware_lfu, cost_aware_gd, and "initial_quanta") and "count_min_sketch" '
     "(an object of error and probability)"),
    (lambda tmp: [write(tmp / "t.txt", "1\n"), "--config", write(tmp / "c.json", "{}"), "--seed", "3"], 1,
     "quorvane: --config replaces --seed: give one or the other"),
])
def test_bad_input_ends_the_command_with_one_line(tmp_path, make_arguments, status, line):
    result = subprocess.run([sys.executable, "-m", "quorvane", "replay", *make_arguments(tmp_path), "--no-progress"],
                            capture_output=True, text=True, timeout=120, check=False)
    assert (result.returncode, result.stderr.splitlines()) == (status, [line.format(tmp=tmp_path)])


def test_version_comes_from_the_package_metadata(capsys):
    from importlib.metadata import version

    import quorvane

    assert quorvane.__version__ == version("quorvane")
    with pytest.raises(SystemExit) as exited:
        cli.main(["--version"])
    assert exited.value.code == 0 and capsys.readouterr().out == f"quorvane {quorvane.__version__}\n"


SIZED_SUMMARY = ("quorvane replay of the package's default cache: requests 6000, hit ratio 0.8928, byte hit ratio 0.8640, "
                 "total miss cost 4315, final shape CostAwareGD: 1, CostAwareGD: 63")

# The cache counts time in its own requests: this line is the same on any machine.
SUMMARY = ("quorvane replay of the package's default cache: requests 20000, hit ratio 0.8315, total miss cost 3670, "
           "final shape CostAwareGD: 1, CostAwareGD: 63")


def test_two_replays_of_one_trace_with_one_seed_print_the_same(tmp_path, capsys):
    rng = random.Random(1)
    path = write(tmp_path / "trace.txt", "".join(f"{int(rng.paretovariate(0.5)) % 3000}\n" for _ in range(20000)))
    arguments = ["replay", path, "--capacity", "64", "--cost", "lognormal", "--cost-seed", "3", "--no-progress"]
    printed = []
    for _ in range(2):
        assert cli.main(arguments) == 0
        printed.append(capsys.readouterr().out)
    assert printed[0] == printed[1]
    assert printed[0].splitlines()[-2] == SUMMARY
