"""quorvane.contrib.django.QuorvaneCache against Django's own local-memory
backend: the same calls must give the same answers."""

import asyncio
import subprocess
import sys
import time
import uuid
import warnings

import pytest
from django.core.cache.backends.base import CacheKeyWarning
from django.core.cache.backends.locmem import LocMemCache
from django.core.exceptions import ImproperlyConfigured

from quorvane.contrib.django import QuorvaneCache


def key_function(key, key_prefix, version):
    return f"custom|{key_prefix}|{version}|{key}"


def pair(**params):
    """A LocMemCache and a QuorvaneCache with the same parameters, each on a
    location of its own."""
    return (LocMemCache(f"locmem-{uuid.uuid4()}", params), QuorvaneCache(f"quorvane-{uuid.uuid4()}", params))


# Each step is a method, its arguments and keyword arguments; a step whose
# call raises records the exception's type and message instead of a result.
STEPS = [
    ("get", ("absent",), {}), ("get", ("absent", "fallback"), {}),
    ("set", ("a", 1), {}), ("get", ("a",), {}), ("has_key", ("a",), {}), ("has_key", ("b",), {}),
    ("add", ("a", 2), {}), ("add", ("b", 2), {}), ("get", ("b",), {}),
    ("get_or_set", ("c", 3), {}), ("get_or_set", ("c", 4), {}), ("get_or_set", ("d", lambda: [4]), {}),
    ("get_or_set", ("e", None), {}), ("get", ("e", "unset"), {}),
    ("incr", ("a",), {}), ("incr", ("a", 10), {}), ("decr", ("a", 3), {}), ("get", ("a",), {}),
    ("incr", ("absent",), {}), ("decr", ("absent",), {}), ("incr", ("d",), {}),
    ("set", ("version", "one"), {"version": 1}), ("set", ("version", "two"), {"version": 2}),
    ("get", ("version",), {}), ("get", ("version",), {"version": 2}), ("get", ("version",), {"version": 3}),
    ("incr_version", ("version",), {}), ("get", ("version",), {"version": 2}), ("get", ("version",), {"version": 3}),
    ("decr_version", ("version",), {"version": 3}), ("incr_version", ("absent",), {}),
    ("set_many", ({"m1": 1, "m2": [2], "m3": {"three": 3}},), {}), ("get_many", (["m1", "m2", "m3", "m4"],), {}),
    ("delete_many", (["m1", "m2", "m9"],), {}), ("get_many", (["m1", "m2", "m3"],), {}),
    ("delete", ("m3",), {}), ("delete", ("m3",), {}), ("get", ("m3",), {}),
    ("touch", ("b",), {}), ("touch", ("absent",), {}), ("touch", ("b", None), {}), ("get", ("b",), {}),
    ("set", ("forever", "kept"), {"timeout": None}), ("get", ("forever",), {}),
    ("set", ("a", "replaced"), {"timeout": 0}), ("get", ("a", "gone"), {}), ("has_key", ("a",), {}),
    ("set", ("negative", 1), {"timeout": -5}), ("get", ("negative", "gone"), {}),
    ("add", ("zero", 1), {"timeout": 0}), ("get", ("zero", "gone"), {}), ("add", ("b", 1), {"timeout": 0}),
    ("touch", ("b", 0), {}), ("get", ("b", "gone"), {}),
    ("get", ("a key with spaces",), {}), ("set", ("x" * 300, 1), {}), ("get", ("x" * 300,), {}),
    ("clear", (), {}), ("get_many", (["c", "d", "forever"],), {}),
]


def run_steps(cache):
    answers = []
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        for method, args, kwargs in STEPS:
            try:
                answers.append(getattr(cache, method)(*args, **kwargs))
            except (ValueError, TypeError) as error:
                answers.append((type(error), str(error)))
    return answers, [(type(w.message), str(w.message)) for w in warned]


@pytest.mark.parametrize("params", [
    {},
    {"KEY_PREFIX": "site", "VERSION": 2, "TIMEOUT": None},
    {"KEY_FUNCTION": key_function, "TIMEOUT": 60},
    {"KEY_FUNCTION": "test_django.key_function", "OPTIONS": {"MAX_ENTRIES": 1000}},
])
def test_every_method_answers_as_locmemcache(params):
    locmem, quorvane_cache = pair(**params)
    expected, expected_warnings = run_steps(locmem)
    answers, answer_warnings = run_steps(quorvane_cache)
    assert answers == expected
    assert answer_warnings == expected_warnings and any(kind is CacheKeyWarning for kind, _ in answer_warnings)


def test_the_same_async_calls_answer_as_locmemcache():
    async def steps(cache):
        await cache.aset("a", 1)
        return [await cache.aget("a"), await cache.aadd("a", 2), await cache.aincr("a", 5),
                await cache.aget_or_set("b", [1]), await cache.ahas_key("b"), await cache.atouch("b", 10),
                await cache.aget_many(["a", "b", "c"]), await cache.adelete("a"), await cache.adelete("a")]

    locmem, quorvane_cache = pair()
    assert asyncio.run(steps(quorvane_cache)) == asyncio.run(steps(locmem))


def test_values_are_isolated_from_later_changes():
    _, cache = pair()
    value = {"items": [1]}
    cache.set("key", value)
    value["items"].append(2)
    fetched = cache.get("key")
    fetched["items"].append(3)
    assert cache.get("key") == {"items": [1]}


def test_entries_expire_and_touch_and_incr_treat_lifetimes_as_locmemcache():
    for cache in pair(TIMEOUT=1):
        cache.set("short", 1, timeout=0.2)
        cache.set("touched", 1, timeout=0.2)
        cache.set("counted", 1, timeout=0.2)
        cache.set("default", 1)
        assert cache.touch("touched", 5) and cache.incr("counted") == 2
        time.sleep(0.3)
        assert cache.get("short") is None and not cache.has_key("short") and not cache.touch("short")
        assert cache.get("touched") == 1 and cache.get("default") == 1
        assert cache.get("counted") is None  # incr keeps the entry's lifetime
        with pytest.raises(ValueError, match="not found"):
            cache.incr("short")
        assert cache.add("short", 3) and cache.get("short") == 3


def test_backends_of_one_location_share_a_store_and_max_entries_bounds_it():
    first = QuorvaneCache("shared-location", {"OPTIONS": {"MAX_ENTRIES": 50}})
    second = QuorvaneCache("shared-location", {"OPTIONS": {"MAX_ENTRIES": 50}})
    other = QuorvaneCache("other-location", {})
    first.set("key", "value")
    assert second.get("key") == "value" and other.get("key") is None
    for number in range(500):
        second.set(number, number)
    assert len(first._cache) == 50 and first._cache.maxsize == 50
    first.clear()
    assert second.get("key") is None
    with pytest.raises(ImproperlyConfigured, match="^QuorvaneCache backends with LOCATION 'shared-location' share "
                       "one store of MAX_ENTRIES 50, and this one asks for MAX_ENTRIES 300: give them the same "
                       "bound, or each a LOCATION of its own$"):
        QuorvaneCache("shared-location", {})


def test_max_bytes_bounds_the_pickled_values_added_up():
    backend = QuorvaneCache("bytes-location", {"OPTIONS": {"MAX_BYTES": 10_000}})
    for number in range(100):
        backend.set(f"key{number}", "x" * 500)
    assert 0 < backend._cache.currsize <= 10_000 and len(backend._cache) < 100
    backend.set("small", "kept")
    backend.set("small", "y" * 20_000)  # too large: not stored, and the old value goes
    assert backend.get("small") is None and backend.get("key10") == "x" * 500
    with pytest.raises(ImproperlyConfigured, match="share one store of MAX_BYTES 10000, and this one asks for "
                       "MAX_ENTRIES 300"):
        QuorvaneCache("bytes-location", {})
    for options, message in (({"MAX_BYTES": 10, "MAX_ENTRIES": 5}, "MAX_ENTRIES or MAX_BYTES, not both"),
                             ({"MAX_BYTES": -1}, "MAX_BYTES must be an int from 0, not -1"),
                             ({"MAX_BYTES": "1k"}, "MAX_BYTES must be an int from 0, not '1k'")):
        with pytest.raises(ImproperlyConfigured, match=message):
            QuorvaneCache("invalid-bytes-location", {"OPTIONS": options})


def test_policy_settings_in_options_are_applied_and_checked_and_other_keys_refused():
    location = f"shaped-{uuid.uuid4()}"
    backend = QuorvaneCache(location, {"OPTIONS": {
        "MAX_ENTRIES": 64, "CULL_FREQUENCY": 2, "blocks": [("alru", 1), ("cost_aware_gd", 3)], "sample_rate": 4}})
    assert backend._cache.shape == "ALRU: 1, CostAwareGD: 3" and backend._cache.maxsize == 64
    with pytest.raises(ImproperlyConfigured, match="share one store, made with other policy settings than this "
                                                   "one's"):
        QuorvaneCache(location, {"OPTIONS": {"MAX_ENTRIES": 64}})
    for options, message in [
        ({"MAX_ENTRIES": -1}, "^MAX_ENTRIES must be an int from 0, not -1$"),
        ({"sample_rate": 3}, "^QuorvaneCache's OPTIONS: sample_rate must be a power of two, not 3$"),
        ({"MAX_ENTRIES": 100, "colour": "red", "CULL_FREQENCY": 3}, "^QuorvaneCache's OPTIONS has no "
         "CULL_FREQENCY, colour: it takes MAX_ENTRIES, MAX_BYTES, CULL_FREQUENCY and the keyword settings of "
         "quorvane.Cache$"),
    ]:
        with pytest.raises(ImproperlyConfigured, match=message):
            QuorvaneCache(f"refused-{uuid.uuid4()}", {"OPTIONS": options})


def test_a_timeout_that_is_not_a_number_is_refused_as_locmemcache_refuses_it():
    for cache in pair():
        cache.set("kept", 1)
        for call in (lambda: cache.set("k", 1, timeout="30"), lambda: cache.add("k", 1, timeout="30"),
                     lambda: cache.touch("kept", timeout="30"), lambda: cache.set("k", 1, timeout=[30])):
            with pytest.raises(TypeError):
                call()
        assert cache.get("k") is None and cache.get("kept") == 1
    with pytest.raises(TypeError, match="^timeout must be a number of seconds or None, not str$"):
        pair()[1].set("k", 1, timeout="30")


def test_cost_is_an_extension_of_set_and_add():
    _, cache = pair()
    cache.set("dear", 1, cost=100.0)
    assert cache.add("cheap", 1, cost=0.5) and cache.get("dear") == 1
    assert cache._cache.stats().miss_cost == 100.5
    for bad in (-1.0, float("nan")):
        with pytest.raises(ValueError, match="cost"):
            cache.set("bad", 1, cost=bad)
    assert cache.get("bad") is None


def test_settings_caches_configures_the_backend():
    program = """
from django.conf import settings
settings.configure(CACHES={"default": {"BACKEND": "quorvane.contrib.django.QuorvaneCache",
                                       "OPTIONS": {"MAX_ENTRIES": 10000}}})
from django.core.cache import caches
cache = caches["default"]
cache.set("greeting", "hello")
print(type(cache).__name__, cache.get("greeting"), cache._cache.maxsize)
"""
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout == "QuorvaneCache hello 10000\n"


def test_the_backend_shows_only_what_every_backend_has():
    import quorvane.contrib.django as module

    public = {name for name in vars(QuorvaneCache) if not name.startswith("_")}
    assert public == {"add", "get", "set", "touch", "incr", "has_key", "delete", "clear"}
    assert [name for name, value in vars(module).items()
            if not name.startswith("_") and getattr(value, "__module__", None) == module.__name__] == ["QuorvaneCache"]
