#!/usr/bin/env bash
# Builds the documentation (docs/: the getting-started page and the API
# reference from the docstrings of the package installed in .venv) into
# build/docs/html with Sphinx, failing on any warning. Sets up and installs
# the package first, as demo.sh and test.sh do.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh
source scripts/env.sh
python -m sphinx -W --keep-going -q -b html docs build/docs/html
echo "docs: build/docs/html/index.html"
