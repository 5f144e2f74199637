"""The replay tool's trace readers, cost models and reference policy."""

import gzip
import statistics

import pytest

from quorvane.replay import cli, costs, traces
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
    assert out.splitlines()[-2].startswith("quorvane replay: requests 6000, hit ratio ")


def test_replay_reports_bad_input_in_one_line(tmp_path, capsys):
    assert cli.main(["replay", str(tmp_path / "absent.lis")]) == 2
    assert cli.main(["replay", write(tmp_path / "t.txt", "1\n"), "--capacity", "100"]) == 2
    assert cli.main(["replay", write(tmp_path / "t.txt", "1\n"), "--capacity", "0"]) == 2
    errors = capsys.readouterr().err.splitlines()
    assert len(errors) == 3 and all(line.startswith("quorvane: ") for line in errors)
    assert "power of two" in errors[1] and "--capacity must be a power of two, not 0" in errors[2]


def test_replay_without_matplotlib_refuses_to_plot_before_replaying(tmp_path, capsys, monkeypatch):
    import importlib.util

    real_find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *rest: None if name == "matplotlib" else real_find_spec(name, *rest))
    assert cli.main(["replay", write(tmp_path / "t.txt", "1\n" * 10), "--plot", str(tmp_path / "p.png")]) == 2
    captured = capsys.readouterr()
    assert "pip install matplotlib" in captured.err and "requests" not in captured.out


def test_fixed_shapes_never_decide():
    from quorvane.replay.configs import fixed_shape_config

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
    assert cli.main(["replay", trace, "--config", write(tmp_path / "bad.json", "{}"), "--no-progress"]) == 2
    assert capsys.readouterr().err.startswith("quorvane: ")
