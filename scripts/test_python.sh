#!/usr/bin/env bash
# Runs the Python tests on another CPython version, for example
# `scripts/test_python.sh 3.10`: a virtual environment on that version in
# .venv-3.10 with the build and test requirements, the package built and
# installed into it, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:?usage: scripts/test_python.sh VERSION, for example 3.10}
source scripts/pythons.sh
venv=.venv-$version
make_venv "$version" "$venv" requirements-build.txt requirements-test.txt
bash scripts/install.sh "$venv"
"$venv/bin/python" -m pytest
