#!/usr/bin/env bash
# Builds the extension module and installs it into .venv. The build folder
# is kept, so a rebuild compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
python -m pip install --quiet --disable-pip-version-check --no-build-isolation . 2>&1 | grep -v '^WARNING: Location' || true
python -c 'import _quorvane_impl' 
