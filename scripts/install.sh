#!/usr/bin/env bash
# Builds the extension module and installs it into .venv. The build folder
# is kept, so a rebuild compiles only what changed; a failed build prints
# pip's output and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
mkdir -p build
if ! python -m pip install --disable-pip-version-check --no-build-isolation . > build/install.log 2>&1; then
    grep -v '^WARNING: Location' build/install.log >&2
    echo "install: building the module failed" >&2
    exit 1
fi
