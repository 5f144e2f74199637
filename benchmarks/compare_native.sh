#!/usr/bin/env bash
# The native benchmark of two builds side by side, rounds interleaved:
#   bash benchmarks/compare_native.sh BEFORE_BINARY AFTER_BINARY [rounds, default 3] [exponents, default "16 20"]
#                                     [last block type or package-default, default cost_aware_lfu]
# Each round runs both binaries at every capacity exponent; the tables are
# printed as they come, labelled.
set -euo pipefail
before=$1
after=$2
rounds=${3:-3}
exponents=${4:-16 20}
cache=${5:-cost_aware_lfu}
for round in $(seq "$rounds"); do
    for exponent in $exponents; do
        for label in before after; do
            binary=$before
            [ "$label" = after ] && binary=$after
            echo "round $round, capacity 2^$exponent, $label:"
            "$binary" "$exponent" 2000000 "$cache" | tail -n 3
        done
    done
done
