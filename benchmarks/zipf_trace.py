"""Writes a synthetic trace, one key per line (gzip), drawn from a Zipf
distribution: the default workload when no real trace is at hand.

  python benchmarks/zipf_trace.py OUT.gz [--requests 1000000] [--universe 262144] [--exponent 0.9] [--seed 1]
"""

import argparse
import gzip

from common import zipf_keys


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--requests", type=int, default=1_000_000)
    parser.add_argument("--universe", type=int, default=1 << 18)
    parser.add_argument("--exponent", type=float, default=0.9)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    keys = zipf_keys(args.requests, args.universe, args.exponent, args.seed)
    with gzip.open(args.out, "wt") as out:
        out.write("\n".join(map(str, keys)) + "\n")


if __name__ == "__main__":
    main()
