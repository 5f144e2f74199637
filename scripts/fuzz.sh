#!/usr/bin/env bash
# Fuzzes the configuration readings for the given number of seconds (60 by
# default), starting from tests/fuzz/seeds and the corpus of earlier runs in
# build/fuzz/corpus. Fails on any crash, sanitizer report, hang or
# undocumented outcome; the failing input is left in build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh
source scripts/env.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DQUORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target config_fuzzer
mkdir -p build/fuzz/corpus
cd build/fuzz
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ./config_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=4096 \
    -dict=../../tests/fuzz/config.dict -print_final_stats=1 corpus ../../tests/fuzz/seeds 2>&1 |
    grep -E '^(#[0-9]+ +DONE|Done|stat::number_of_executed_units|==|SUMMARY|unexpected|INFO: seed corpus)|corpus' | tail -n 8
status=${PIPESTATUS[0]}
echo "fuzz: corpus now holds $(ls corpus | wc -l) inputs"
exit "$status"
