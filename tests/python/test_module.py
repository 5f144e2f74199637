import subprocess
import sys

import pytest
from conftest import SENTINEL, config_document, drain, quanta_of

import _quorvane_impl
from _quorvane_impl import QuorvaneImpl

MEMBERS = [
    "__init__", "__getitem__", "__setitem__", "__delitem__", "__contains__", "__len__", "__repr__",
    "popitem", "get", "keys", "values", "clear", "maxsize", "currsize", "empty",
]


def test_module_holds_one_documented_class():
    assert _quorvane_impl.__doc__ == "The internal native implementation of The Quorvane."
    own = [name for name in vars(_quorvane_impl) if not name.startswith("__")]
    assert own == ["QuorvaneImpl"]
    registered = [name for name in vars(QuorvaneImpl) if name in MEMBERS]
    assert registered == MEMBERS


@pytest.mark.parametrize(
    "member, signature",
    [
        ("__init__", "__init__(self: _quorvane_impl.QuorvaneImpl, arg0: str) -> None"),
        ("__setitem__", "__setitem__(self: _quorvane_impl.QuorvaneImpl, arg0: typing.SupportsInt, "
                        "arg1: tuple[typing.SupportsFloat, typing.SupportsInt]) -> None"),
        ("get", "get(self: _quorvane_impl.QuorvaneImpl, key: typing.SupportsInt, "
                "default: tuple[typing.SupportsFloat, typing.SupportsInt] = (0.0, 0)) -> tuple[float, int]"),
        ("popitem", "popitem(self: _quorvane_impl.QuorvaneImpl) -> tuple[int, tuple[float, int]]"),
        ("keys", "keys(self: _quorvane_impl.QuorvaneImpl) -> list[int]"),
    ],
)
def test_signatures(member, signature):
    assert getattr(QuorvaneImpl, member).__doc__.splitlines()[0] == signature


def test_init_docstring():
    assert "Initialize Pipeline cache with config file path" in QuorvaneImpl.__init__.__doc__


def test_new_cache(make_cache):
    cache = make_cache()
    assert len(cache) == cache.currsize == 0
    assert cache.maxsize == 64
    assert cache.empty()
    assert cache.popitem() == SENTINEL
    assert cache.keys() == [] and cache.values() == []
    assert repr(cache) == "FIFO: 2, ALRU: 1, CostAwareLFU: 1\n"


def test_values_round_trip_and_ints_become_floats(make_cache):
    cache = make_cache()
    cache[1] = (1, 2)
    cache[2**64 - 1] = [2.5, 2**64 - 1]

    class Index:
        def __index__(self):
            return 3

    cache[Index()] = (-0.5, 0)
    assert cache[1] == (1.0, 2) and isinstance(cache[1][0], float)
    assert cache[2**64 - 1] == (2.5, 2**64 - 1)
    assert cache.get(3, (9.0, 9)) == cache[3] == (-0.5, 0)
    assert 3 in cache and 4 not in cache
    assert sorted(zip(cache.keys(), cache.values())) == [(1, (1.0, 2)), (3, (-0.5, 0)), (2**64 - 1, (2.5, 2**64 - 1))]


@pytest.mark.parametrize(
    "key, value",
    [
        (1.5, (1.0, 1)),
        (-1, (1.0, 1)),
        (2**64, (1.0, 1)),
        ("1", (1.0, 1)),
        (1, (1.0, -2)),
        (1, (1.0, 2**64)),
        (1, (1.0, 2.0)),
        (1, (1.0,)),
        (1, (1.0, 2, 3)),
        (1, ("cost", 1)),
        (1, 7),
    ],
)
def test_arguments_that_do_not_convert_change_nothing(make_cache, key, value):
    cache = make_cache()
    cache[5] = (1.0, 1)
    with pytest.raises(TypeError):
        cache[key] = value
    assert len(cache) == 1 and cache.keys() == [5] and cache[5] == (1.0, 1)


def test_wrong_self_and_wrong_arguments_raise_type_error(make_cache):
    cache = make_cache()
    with pytest.raises(TypeError):
        QuorvaneImpl.__len__(object())
    with pytest.raises(TypeError):
        cache.get(1, (1.0,))
    with pytest.raises(TypeError):
        1.0 in cache
    with pytest.raises(TypeError):
        del cache[-1]


def test_missing_key_reads_raise_or_default_and_add_nothing(make_cache):
    cache = make_cache()
    cache[1] = (2.0, 3)
    with pytest.raises(KeyError) as error:
        cache[42]
    assert error.value.args == (42,)
    assert cache.get(42) == (0.0, 0)
    assert cache.get(key=42, default=(7, 8)) == (7.0, 8)
    assert 42 not in cache and len(cache) == 1 and cache.keys() == [1]


def test_delete_changes_nothing(make_cache):
    cache = make_cache()
    cache[1] = (2.0, 3)
    del cache[1]
    del cache[99]
    assert 1 in cache and len(cache) == 1 and cache[1] == (2.0, 3)


def test_assigning_a_stored_key_updates_it(make_cache):
    cache = make_cache()
    cache[1] = (2.0, 3)
    cache[1] = (4.0, 5)
    assert cache[1] == (4.0, 5) and len(cache) == 1


def test_popitem_hands_out_evicted_entries_newest_first(make_cache):
    cache = make_cache(blocks=(("fifo", 2), ("fifo", 2)), capacity=4)
    for key in range(1, 6):
        cache[key] = (0.5, key)
    assert cache.popitem() == (1, (0.5, 1))
    assert cache.popitem() == SENTINEL
    cache[6] = (1.0, 1)
    cache[7] = (1.0, 1)
    assert drain(cache) == [(3, (0.5, 3)), (2, (0.5, 2))]
    assert 2 not in cache and 3 not in cache


def test_size_capacity_and_clear(make_cache):
    cache = make_cache()
    for key in range(100):
        cache[key] = (1.0, 1)
    assert len(cache) == cache.currsize == cache.maxsize == 64
    assert not cache.empty()
    shape = repr(cache)
    cache.clear()
    assert len(cache) == 0 and cache.empty() and cache.keys() == [] and 99 not in cache
    assert cache.maxsize == 64 and repr(cache) == shape
    with pytest.raises(AttributeError):
        cache.maxsize = 5


def test_instances_have_no_dict_but_the_class_can_be_subclassed(write_config):
    path = write_config(config_document())
    cache = QuorvaneImpl(path)
    with pytest.raises(AttributeError):
        cache.note = 1

    class Named(QuorvaneImpl):
        pass

    named = Named(path)
    named[1] = (1.0, 1)
    assert named[1] == (1.0, 1)


def construct_in_child(path):
    return subprocess.run(
        [sys.executable, "-c", "import sys, _quorvane_impl; _quorvane_impl.QuorvaneImpl(sys.argv[1]); print('built')", path],
        capture_output=True, text=True, timeout=60,
    )


@pytest.mark.parametrize(
    "edit, line",
    [
        (lambda d: d["cache"].update(num_of_quanta=0), "num_of_quanta is not a power of 2"),
        (lambda d: d["cache"].update(capacity="64"),
         "ERROR: Failed to read cache config: [json.exception.type_error.302] type must be number, but is string"),
        (lambda d: d["blocks"][0].update(type="FIFO"), "ERROR: Unknown block type: FIFO"),
        (lambda d: d["cache"].update(num_of_blocks=5), "mismatch between the number of blocks and their definitions"),
        (lambda d: d["blocks"][0].update(initial_quanta=3), "the total quanta isn't the same as the num_of_quanta"),
    ],
)
def test_configuration_errors_end_the_process_with_one_line(write_config, edit, line):
    document = config_document()
    edit(document)
    result = construct_in_child(write_config(document))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", line + "\n")


def test_missing_file_ends_the_process(tmp_path):
    path = str(tmp_path / "absent.json")
    result = construct_in_child(path)
    assert (result.returncode, result.stderr) == (1, f"ERROR: Failed to open config file: {path}\n")


@pytest.mark.parametrize(
    "text, message",
    [
        ("{} // comment", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
                          "parsing value - invalid literal; last read: '{} /'; expected end of input"),
        ("[]", "[json.exception.type_error.305] cannot use operator[] with a string argument with array"),
        ("42", "[json.exception.type_error.305] cannot use operator[] with a string argument with number"),
    ],
)
def test_malformed_json_raises_runtime_error(write_config, capfd, text, message):
    with pytest.raises(RuntimeError) as error:
        QuorvaneImpl(write_config(text))
    assert str(error.value) == message
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("text", ["", '{"cache": {},}', "{} {}"])
def test_other_syntax_errors_raise_runtime_error(write_config, text):
    with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error\.101\]"):
        QuorvaneImpl(write_config(text))


def test_quanta_in_repr_always_add_up(make_cache):
    cache = make_cache(decision_window_multiplier=0)
    for key in range(3000):
        if key % 3 and key // 3 in cache:
            cache[key // 3]
        else:
            cache[key] = (float(key % 11), 1 + key % 5)
        drain(cache)
        assert sum(quanta for _, quanta in quanta_of(cache)) == 4
    assert [name for name, _ in quanta_of(cache)] == ["FIFO", "ALRU", "CostAwareLFU"]


@pytest.mark.parametrize(
    "edit",
    [
        lambda d: d["count_min_sketch"].update(probability=-1),  # 2^32 - 1 rows of 200 counters
        lambda d: d["cache"].update(capacity=2**40, num_of_quanta=4),  # rings of 2^40 entries
    ],
)
def test_sizes_that_cannot_be_allocated_raise_memory_error(write_config, edit):
    document = config_document()
    edit(document)
    with pytest.raises(MemoryError):
        QuorvaneImpl(write_config(document))


def test_an_instance_whose_init_never_ran_raises_instead_of_crashing(write_config):
    cache = QuorvaneImpl.__new__(QuorvaneImpl)
    uses = [len, repr, lambda c: c.keys(), lambda c: c.maxsize, lambda c: c.popitem(),
            lambda c: c.__setitem__(1, (1.0, 1)), lambda c: c.__delitem__(1), lambda c: 1 in c]
    for use in uses:
        with pytest.raises(TypeError, match=r"__init__\(\) must be called"):
            use(cache)
    cache.__init__(write_config(config_document()))
    cache[1] = (1.0, 1)
    assert len(cache) == 1


def test_a_path_with_a_nul_byte_opens_no_file(write_config):
    # The part before the NUL is a valid file, which must not be read instead.
    path = write_config(config_document())
    result = subprocess.run(
        [sys.executable, "-c", "import sys, _quorvane_impl; _quorvane_impl.QuorvaneImpl(sys.argv[1] + '\\0.bak')", path],
        capture_output=True, text=True, timeout=60,
    )
    assert (result.returncode, result.stderr) == (1, f"ERROR: Failed to open config file: {path}\0.bak\n")
