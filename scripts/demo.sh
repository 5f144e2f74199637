#!/usr/bin/env bash
# The main job: sets up if needed, builds and installs the module, then runs
# the demonstration in examples/ (extra arguments go to it; see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh
source scripts/env.sh
python examples/demo.py "$@"
