"""Random sequences of operations against what must hold whatever the
policies decide: stored keys read back their last value, sizes agree,
nothing is invented or duplicated, and the quanta always add up."""

import json
import tempfile
from pathlib import Path

import hypothesis.strategies as st
import pytest
from conftest import SENTINEL, config_document, quanta_of
from hypothesis import HealthCheck, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from _quorvane_impl import QuorvaneImpl

BLOCK_KINDS = ["fifo", "alru", "cost_aware_lfu", "cost_aware_gd"]
KEYS = st.integers(min_value=0, max_value=40) | st.sampled_from([2**64 - 1, 2**63])
COSTS = st.floats(min_value=-10.0, max_value=1e6, allow_nan=False) | st.integers(min_value=0, max_value=100)


class CacheModel(RuleBasedStateMachine):
    @initialize(
        kinds=st.lists(st.sampled_from(BLOCK_KINDS), min_size=2, max_size=4),
        window=st.integers(min_value=0, max_value=2),
        data=st.data(),
    )
    def build(self, kinds, window, data):
        # 16 entries in 8 quanta, every key replayed on the shadows, and a
        # decision every `window` * 16 requests, so quanta move often.
        quanta = [0] * len(kinds)
        for _ in range(8):
            quanta[data.draw(st.integers(min_value=0, max_value=len(kinds) - 1))] += 1
        document = config_document(
            blocks=list(zip(kinds, quanta)),
            capacity=16,
            num_of_quanta=8,
            sample_rate=1,
            decision_window_multiplier=window,
            sample_size=3,
        )
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "cache.json"
            path.write_text(json.dumps(document))
            self.cache = QuorvaneImpl(str(path))
        self.last_value = {}  # every key ever assigned -> its last value
        self.values_of = {}  # every key -> every value it was ever given
        self.popped = set()  # keys handed out by popitem and not assigned since
        self.assignments = 0

    @rule(key=KEYS, cost=COSTS)
    def assign(self, key, cost):
        # Every assignment has a weight of its own, so that reading another
        # entry's value can never pass for reading the right one.
        self.assignments += 1
        value = (float(cost), 2**64 - self.assignments)
        self.cache[key] = value
        self.last_value[key] = value
        self.values_of.setdefault(key, set()).add(value)
        self.popped.discard(key)

    @rule(key=KEYS)
    def read(self, key):
        if key in self.cache:
            assert self.cache[key] == self.last_value[key]
            assert self.cache.get(key, (5.0, 5)) == self.last_value[key]
        else:
            with pytest.raises(KeyError):
                self.cache[key]
            assert self.cache.get(key, (5.0, 5)) == (5.0, 5)

    @rule(key=KEYS)
    def delete(self, key):
        before = key in self.cache
        del self.cache[key]
        assert (key in self.cache) == before

    @rule()
    def pop(self):
        item = self.cache.popitem()
        if item == SENTINEL and SENTINEL[1] not in self.values_of.get(0, ()):
            return  # nothing was waiting
        key, value = item
        assert value in self.values_of[key]
        if key not in self.cache:
            self.popped.add(key)

    @rule(keys=st.lists(KEYS, min_size=1, max_size=24), costs=st.lists(COSTS, min_size=1, max_size=4))
    def assign_many(self, keys, costs):
        # Fills the cache quickly, so that windows end and quanta move.
        for index, key in enumerate(keys):
            self.assign(key, costs[index % len(costs)])

    @precondition(lambda self: len(self.cache) > 0)
    @rule(roll=st.integers(min_value=0, max_value=9))
    def clear(self, roll):
        if roll:
            return  # clearing only one time in ten keeps the cache mostly full
        self.cache.clear()
        assert len(self.cache) == 0 and self.cache.empty()

    @invariant()
    def sizes_agree(self):
        keys = self.cache.keys()
        values = self.cache.values()
        assert len(self.cache) == self.cache.currsize == len(keys) == len(values) <= self.cache.maxsize
        assert len(set(keys)) == len(keys)
        assert self.cache.empty() == (len(keys) == 0)
        for key, value in zip(keys, values):
            assert key in self.last_value  # never invented
            assert value == self.last_value[key]
            assert key not in self.popped

    @invariant()
    def quanta_add_up(self):
        assert sum(quanta for _, quanta in quanta_of(self.cache)) == 8


CacheModel.TestCase.settings = settings(
    max_examples=300,
    stateful_step_count=60,
    deadline=None,
    derandomize=True,  # the same examples in every run
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
TestCacheModel = CacheModel.TestCase
