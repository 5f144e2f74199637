#!/usr/bin/env bash
# Runs every benchmark once and writes the results to build/bench/results.md:
# the native benchmark, throughput and memory against the peers, and trace
# replays with the comparison table and plots (docs/plots), memoization
# against its peers, the cost of expiry, the Redis tier against a server of
# its own, the cost-aware configuration against every reference,
# and the study of the package's default settings. Real traces are
# read from $TRACES (default ../shared/data/traces) when they are there; a
# synthetic Zipf trace is always replayed.
#   bash scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh
source scripts/env.sh
python -m pip install --quiet --disable-pip-version-check -r requirements-bench.txt 2>&1 | grep -v '^WARNING: Location' || true

TRACES=${TRACES:-../shared/data/traces}
out=build/bench/results.md
mkdir -p build/bench docs/plots
: > "$out"
note() { echo "$*" | tee -a "$out"; }
run() {
    note ""
    note "\`$*\`"
    note ""
    "$@" | tee -a "$out"
}

cmake -S . -B build/bench -DQUORVANE_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target quorvane_native_bench >/dev/null
note "## Native core"
run build/bench/quorvane_native_bench 20 4000000

note "## Throughput"
run python benchmarks/throughput.py --capacities 16 20 --rounds 7 --ops 100000

note "## Memory"
run python benchmarks/memory.py --capacities 14 16 18 20

note "## Memoization"
run python benchmarks/memoize.py --calls 100000 --maxsize 1024 --rounds 7

note "## Expiry"
run python benchmarks/expiry.py --rounds 7 --ops 200000

note "## Redis tier"
run python benchmarks/tier.py --workers 4 --keys 1000 --rounds 7 --invalidations 100

note "## Replays"
python benchmarks/zipf_trace.py build/bench/zipf.txt.gz --requests 1000000 --universe 262144 --exponent 0.9
run quorvane replay build/bench/zipf.txt.gz --cost classes --capacity 16384 --compare --plot docs/plots/zipf-classes.png
if [ -f "$TRACES/OLTP.lis.gz" ]; then
    run quorvane replay "$TRACES/OLTP.lis.gz" --cost classes --capacity 16384 --compare --plot docs/plots/oltp-classes.png
fi
if [ -f "$TRACES/P3.lis.gz" ]; then
    run quorvane replay "$TRACES/P3.lis.gz" --cost classes --capacity 65536 --compare --plot docs/plots/p3-classes.png
fi
if [ -f "$TRACES/cloudPhysicsIO.csv.gz" ]; then
    for model in size classes; do
        run quorvane replay "$TRACES/cloudPhysicsIO.csv.gz" --cost "$model" --capacity 4096 --compare \
            --plot "docs/plots/cloudphysics-$model.png"
    done
fi
note "## Cost-aware configuration (the package's default settings)"
run python benchmarks/ranking_blocks.py --capacity 16 --rounds 7 --ops 100000
for block in cost_aware_lfu cost_aware_gd; do
    run build/bench/quorvane_native_bench 16 2000000 "$block"
done
run quorvane replay build/bench/zipf.txt.gz --config examples/cost-aware.json --capacity 16384 --cost classes --compare
for trace in OLTP.lis.gz:16384 P3.lis.gz:65536 cloudPhysicsIO.csv.gz:4096; do
    if [ -f "$TRACES/${trace%:*}" ]; then
        run quorvane replay "$TRACES/${trace%:*}" --config examples/cost-aware.json --capacity "${trace#*:}" \
            --cost classes --compare
    fi
done
note "## Default settings"
run python benchmarks/default_study.py --traces "$TRACES"
echo "results in $out"
