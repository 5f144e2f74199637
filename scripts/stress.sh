#!/usr/bin/env bash
# Drives hostile keys, values and callbacks through random operations on
# quorvane.Cache (tests/stress/hostile_cache.py) in a child process, with the
# package's native module built under AddressSanitizer and
# UndefinedBehaviorSanitizer and Python's objects allocated by malloc, so
# that a reference released too early or an access out of bounds stops the
# run. Leaks are not checked here: the interpreter itself keeps memory to the
# end (the Python tests check the cache's references instead). Then the
# memoization, size, cache and expiry tests run on the same module, so that
# the single flight, the native async computations, the bound methods, the
# sized stores and the iterations are checked as strictly.
#   bash scripts/stress.sh [OPERATIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
build=build/stress
cmake -S . -B "$build" -DQUORVANE_NATIVE_MODULE=ON -DQUORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DPython_EXECUTABLE="$(command -v python)" >/dev/null
cmake --build "$build" --target _native
# The package from the source tree, with the sanitized module inside it.
rm -rf "$build/package"
mkdir -p "$build/package"
cp -r python/quorvane "$build/package/"
cp "$build"/_native*.so "$build/package/quorvane/"
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$runtime" PYTHONMALLOC=malloc PYTHONPATH="$build/package" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
python tests/stress/hostile_cache.py --operations "${1:-20000}"
# The tests' shared fixtures need the installed package, which this run
# does without.
python -m pytest -q -p no:cacheprovider --noconftest tests/python/test_memoize.py tests/python/test_sizes.py \
    tests/python/test_cache.py tests/python/test_expiry.py
