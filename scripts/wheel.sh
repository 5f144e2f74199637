#!/usr/bin/env bash
# Builds what a release publishes, into dist/: a manylinux wheel for each
# supported CPython (built, then repaired by auditwheel) and the source
# distribution. Each wheel is then installed into a fresh virtual
# environment that has no build tools and no compiler headers on its path,
# and the Python tests run against it; the sdist is installed the way pip
# installs it from PyPI (in an isolated build) and imported; `pip install .`
# of a clean clone must leave the clone as it was; twine checks every file.
#
#   bash scripts/wheel.sh [VERSION ...]   (default: 3.10 3.11 3.12 3.13)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/pythons.sh
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)
source scripts/env.sh
tools=.venv/bin
rm -rf dist build/wheels
mkdir -p dist build/wheels

for version in "${versions[@]}"; do
    echo "== CPython $version: wheel"
    # The environments the tests build in: .venv (from scripts/setup.sh) for
    # 3.13, .venv-X.Y as scripts/test_python.sh makes them for the others.
    venv=.venv
    if [ "$version" != 3.13 ]; then
        venv=.venv-$version
        make_venv "$version" "$venv" requirements-build.txt requirements-test.txt
    fi
    # The build folder is the one scripts/install.sh keeps for this Python.
    PATH="$PWD/$venv/bin:$PATH" "$venv/bin/python" -m pip wheel --quiet --disable-pip-version-check \
        --no-build-isolation --no-deps --config-settings=build-dir='build/install-{wheel_tag}' \
        --wheel-dir "build/wheels/$version" . 2>&1 | grep -v '^WARNING: Location' || true
    PATH="$PWD/$tools:$PATH" "$tools/auditwheel" repair --wheel-dir dist "build/wheels/$version"/quorvane-*.whl 2>&1 | tail -n 1

    echo "== CPython $version: the Python tests against the repaired wheel"
    test_venv=build/wheels/venv-$version
    rm -rf "$test_venv"
    "$(find_python "$version")" -m venv "$test_venv"
    "$test_venv/bin/python" -m pip install --quiet --disable-pip-version-check -r requirements-test.txt \
        2>&1 | grep -v '^WARNING: Location' || true
    wheel=$(ls dist/quorvane-*-cp${version/./}-cp${version/./}-*manylinux*.whl)
    "$test_venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps "$wheel" \
        2>&1 | grep -v '^WARNING: Location' || true
    # Only the environment's own programs and the system's, no include paths.
    env -u CPATH -u C_INCLUDE_PATH -u CPLUS_INCLUDE_PATH PATH="$PWD/$test_venv/bin:/usr/bin:/bin" \
        "$test_venv/bin/python" -m pytest -q -p no:cacheprovider
done

echo "== The source distribution, and pip installing it as from PyPI"
"$tools/python" -m build --sdist --outdir dist . > build/wheels/sdist.log 2>&1 || { cat build/wheels/sdist.log >&2; exit 1; }
tail -n 1 build/wheels/sdist.log
sdist_venv=build/wheels/venv-sdist
rm -rf "$sdist_venv"
"$(find_python 3.13)" -m venv "$sdist_venv"
"$sdist_venv/bin/python" -m pip install --quiet --disable-pip-version-check dist/quorvane-*.tar.gz \
    2>&1 | grep -v '^WARNING: Location' || true
(cd build && "../$sdist_venv/bin/python" -c "import quorvane; c = quorvane.Cache(4); c[1] = 2; print('sdist install: quorvane', quorvane.__version__, c[1])")

echo "== pip install . from a clean clone leaves the clone as it was"
clone=build/wheels/clone
rm -rf "$clone"
git clone --quiet . "$clone"
"$sdist_venv/bin/python" -m pip install --quiet --disable-pip-version-check --force-reinstall --no-deps "./$clone" \
    2>&1 | grep -v '^WARNING: Location' || true
left=$(git -C "$clone" status --porcelain --ignored)
if [ -n "$left" ]; then
    echo "pip install . left files in the source tree:" >&2
    echo "$left" >&2
    exit 1
fi
echo "clean"

echo "== twine check"
"$tools/twine" check --strict dist/*
ls -l dist
