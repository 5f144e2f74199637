#!/usr/bin/env bash
# Fetches cachetools' source distribution (the version pinned in
# requirements-test.txt) from PyPI into build/, and runs its tests of caches
# and decorators on quorvane.Cache as installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
version=$(python -c "import cachetools; print(cachetools.__version__)")
tree=build/cachetools-$version
if [ ! -d "$tree/tests" ]; then
    python -m pip download --quiet --disable-pip-version-check --no-deps --no-binary :all: \
        --dest build "cachetools==$version" 2>&1 | grep -v '^WARNING: Location' || true
    tar -xzf "build/cachetools-$version.tar.gz" -C build
fi
python scripts/cachetools_suite.py "$tree"
