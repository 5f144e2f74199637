import json

import pytest

import _quorvane_impl

SENTINEL = (0, (0.0, 2**64 - 1))


def config_document(blocks=(("fifo", 2), ("alru", 1), ("cost_aware_lfu", 1)), **cache):
    """A valid configuration: 64 entries in 4 quanta unless `cache` says otherwise."""
    settings = {
        "capacity": 64,
        "num_of_quanta": 4,
        "num_of_blocks": len(blocks),
        "sample_rate": 1,
        "seed": 7,
        "decision_window_multiplier": 1000,
        "aging_window_multiplier": 4,
        "sample_size": 8,
    }
    settings.update(cache)
    return {
        "cache": settings,
        "blocks": [{"type": kind, "initial_quanta": quanta} for kind, quanta in blocks],
        "count_min_sketch": {"error": 0.01, "probability": 0.99},
    }


@pytest.fixture
def write_config(tmp_path):
    """Writes a document (or raw text) to a fresh file and returns its path."""
    counter = iter(range(1_000_000))

    def write(document):
        path = tmp_path / f"cache{next(counter)}.json"
        path.write_text(document if isinstance(document, str) else json.dumps(document))
        return str(path)

    return write


@pytest.fixture
def make_cache(write_config):
    def make(**kwargs):
        return _quorvane_impl.QuorvaneImpl(write_config(config_document(**kwargs)))

    return make


def drain(cache):
    """Pops every evicted item, newest first."""
    items = []
    while (item := cache.popitem()) != SENTINEL:
        items.append(item)
    return items


def quanta_of(cache):
    """The block names and quanta shown by repr, in pipeline order."""
    text = repr(cache)
    assert text.endswith("\n")
    return [(name, int(quanta)) for name, quanta in (item.split(": ") for item in text[:-1].split(", "))]
