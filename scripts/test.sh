#!/usr/bin/env bash
# Sets up if needed, then runs every test: the C++ tests in a normal build
# and again under AddressSanitizer and UndefinedBehaviorSanitizer, a
# one-minute fuzz of the configuration readings, a stress run of hostile
# keys and callbacks on the package's cache under the sanitizers (and the
# memoization tests on the same module), then the Python tests
# against the module installed into the virtual environment (model check and
# leak check included), after a strict type check and a lint of the package,
# and the Python tests again on CPython 3.10, and on 3.14 and 3.15 in a chroot
# of Debian's unstable suite (scripts/sid.sh), made on the first run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh

run_cpp_tests() {
    local build_dir=$1
    shift
    # A warning fails the build: the tests keep it free of them.
    cmake -S . -B "$build_dir" -DQUORVANE_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
    cmake --build "$build_dir"
    ctest --test-dir "$build_dir" --output-on-failure 2
}

echo "== C++ tests"
run_cpp_tests build/tests
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_cpp_tests build/tests-sanitized -DQUORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

echo "== Hostile keys, values and callbacks on quorvane.Cache, and the memoization tests, under the sanitizers"
bash scripts/stress.sh 20000

echo "== Fuzzing the configuration readings for a minute"
bash scripts/fuzz.sh 60

echo "== Type check and lint of the Python package"
mypy
ruff check python benchmarks examples

echo "== Python tests"
bash scripts/install.sh
python -m pytest
echo "== The documentation, built without warnings"
bash scripts/docs.sh
echo "== cachetools' own tests on quorvane.Cache"
bash scripts/cachetools_suite.sh 2>/dev/null

# The oldest CPython the package supports; 3.13 ran above.
echo "== Python tests on CPython 3.10"
bash scripts/test_python.sh 3.10
# The newest, which only Debian's unstable suite serves here: in its chroot,
# installed by a plain `pip install .`, as a user there would.
bash scripts/sid.sh bash -c 'for version in 3.14 3.15; do
    echo "== Python tests on CPython $version"
    bash scripts/test_python.sh "$version" --plain
done'
