#!/usr/bin/env bash
# Builds the extension modules and installs the package into a virtual
# environment: .venv, or the one given (scripts/test_python.sh passes one
# per Python version). The build folder is kept under build/, one per Python,
# so a rebuild compiles only what changed; a plain `pip install .` builds in
# a temporary folder instead. A failed build prints pip's output and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${1:-.venv}
source scripts/env.sh
export PATH="$PWD/$venv/bin:$PATH"
mkdir -p build
log=build/install-$(basename "$venv").log
if ! python -m pip install --disable-pip-version-check --no-build-isolation \
        --config-settings=build-dir='build/install-{wheel_tag}' . > "$log" 2>&1; then
    grep -v '^WARNING: Location' "$log" >&2
    echo "install: building the module failed (on $(python --version))" >&2
    exit 1
fi
