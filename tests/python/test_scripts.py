"""What the project's scripts promise a developer."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("given, jobs", [(None, str(len(os.sched_getaffinity(0)))), ("1", "1"), ("7", "7")])
def test_builds_run_as_many_jobs_as_cmake_build_parallel_level_says_by_default_one_per_core(given, jobs):
    environment = {name: value for name, value in os.environ.items() if name != "CMAKE_BUILD_PARALLEL_LEVEL"}
    if given is not None:
        environment["CMAKE_BUILD_PARALLEL_LEVEL"] = given
    result = subprocess.run(["bash", "-c", "source scripts/env.sh && echo $CMAKE_BUILD_PARALLEL_LEVEL"], cwd=ROOT,
                            env=environment, capture_output=True, text=True, check=True)
    assert result.stdout == f"{jobs}\n"
