#!/usr/bin/env bash
# Runs the Python tests on another CPython version, for example
# `scripts/test_python.sh 3.10`: a virtual environment on that version in
# .venv-3.10 with the build and test requirements, the package built and
# installed into it, then pytest. With --plain, the package is installed as
# a user installs it, `pip install .` building it in isolation.
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:?usage: scripts/test_python.sh VERSION [--plain], for example 3.10}
source scripts/pythons.sh
venv=.venv-$version
make_venv "$version" "$venv" requirements-build.txt requirements-test.txt
if [[ ${2:-} == --plain ]]; then
    mkdir -p build
    log=build/plain-install-$version.log
    if ! "$venv/bin/python" -m pip install --disable-pip-version-check . > "$log" 2>&1; then
        cat "$log" >&2
        echo "test_python: pip install . failed on CPython $version" >&2
        exit 1
    fi
else
    bash scripts/install.sh "$venv"
fi
"$venv/bin/python" -m pytest
