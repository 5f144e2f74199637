"""Input that cannot work fails at once with a clear error and leaves the
interpreter healthy."""

import subprocess
import sys
import textwrap

import pytest
from conftest import config_document

from _quorvane_impl import QuorvaneImpl


@pytest.mark.parametrize("content", [b"\xff\xfe\x00\x81garbage", bytes(range(128, 256)) * 4, b"{\"cache\": \xc3\x28}"])
def test_a_file_of_undecodable_bytes_raises_runtime_error_with_them_escaped(tmp_path, content):
    path = tmp_path / "garbage.json"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error\.101\] .*\\x"):
        QuorvaneImpl(str(path))


# 64 blocks make 4,032 candidates, each with a copy of a 500 MB sketch: far
# more than any machine has. The child may use 4 GB of address space, so the
# main pipeline and the shadow fit; the candidates' copies must never start.
CHILD = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    from _quorvane_impl import QuorvaneImpl
    try:
        QuorvaneImpl(sys.argv[1])
    except MemoryError:
        print("MemoryError")
    cache = QuorvaneImpl(sys.argv[2])
    cache[1] = (1.0, 1)
    print(len(cache), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""")


def test_storage_that_cannot_fit_raises_memory_error_before_touching_memory(write_config):
    blocks = [("fifo", 16)] + [("alru", 0)] * 63
    huge = config_document(blocks=blocks, num_of_quanta=16)
    huge["count_min_sketch"] = {"error": 1.6e-8, "probability": 0.5}
    result = subprocess.run([sys.executable, "-c", CHILD, write_config(huge), write_config(config_document())],
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    refused, healthy = result.stdout.splitlines()
    length, peak_kilobytes = map(int, healthy.split())
    assert refused == "MemoryError" and length == 1
    assert peak_kilobytes < 512 * 1024  # no candidate's copy was made
