#!/usr/bin/env bash
# A long run under AddressSanitizer and UndefinedBehaviorSanitizer: many
# millions of operations on a Zipf stream with frequent quantum moves.
#   bash scripts/soak.sh [operations, default 20000000] [capacity, default 16384]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B build/tests-sanitized -DQUORVANE_TESTS=ON -DQUORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests-sanitized --target quorvane_soak
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build/tests-sanitized/quorvane_soak "$@"
