#!/usr/bin/env bash
# The main job: sets up if needed, builds the core and runs its C++ tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B build/tests -DQUORVANE_TESTS=ON >/dev/null
cmake --build build/tests --parallel
ctest --test-dir build/tests --parallel 2
