#!/usr/bin/env bash
# Builds what a release publishes, into dist/: for each supported CPython a
# manylinux wheel (glibc 2.28 or older: RHEL 8 and its rebuilds, Amazon
# Linux 2023, Ubuntu 20.04) and a musllinux_1_2 wheel (Alpine), and the
# source distribution. The wheels are cross-compiled by zig (ziglang, from
# PyPI), whose clang links against an older glibc's symbols or against musl
# and links libc++ in, so they need nothing of this machine's newer glibc
# or libstdc++; auditwheel repairs each and `auditwheel show` reports its
# tag. Each manylinux wheel is then installed into a fresh virtual
# environment that has no build tools and no compiler headers on its path,
# and the Python tests run against it (no musl CPython runs here, so the
# musllinux wheels are checked by their tag). CPython 3.14 and 3.15 are
# Debian's unstable suite's: their wheels are built and tested the same way
# in its chroot (scripts/sid.sh, where this script runs with --in-sid). The
# sdist is installed the way pip installs it from PyPI (in an isolated
# build) and imported; `pip install .` of a clean clone must leave the
# clone as it was; twine checks every file.
#
#   bash scripts/wheel.sh [VERSION ...]   (default: 3.10 3.11 3.12 3.13 3.14 3.15)
set -euo pipefail
cd "$(dirname "$0")/.."
in_sid=false
if [ "${1:-}" = --in-sid ]; then
    in_sid=true
    shift
fi
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13 3.14 3.15)
SID_VERSIONS=" 3.14 3.15 "
here=() sid=()
for version in "${versions[@]}"; do
    if [ "$in_sid" = false ] && [[ "$SID_VERSIONS" == *" $version "* ]]; then
        sid+=("$version")
    else
        here+=("$version")
    fi
done
source scripts/pythons.sh
if [ "$in_sid" = true ]; then
    # The tools (auditwheel and the patchelf it runs) in an environment of
    # the chroot's first CPython.
    tools_version=${here[0]}
    make_venv "$tools_version" ".venv-tools-$tools_version" requirements-dev.txt
    tools=".venv-tools-$tools_version/bin"
    export PATH="$PWD/$tools:$PATH"
else
    bash scripts/setup.sh
    tools=.venv/bin
fi
source scripts/env.sh
arch=$(uname -m)
rm -rf dist build/wheels/*.whl build/wheels/repaired
mkdir -p dist build/wheels/repaired

# The cross-compiler, in an environment of its own, and a compiler pair for
# each target that calls it.
make_venv "${tools_version:-3.13}" .venv-wheel requirements-wheel.txt
zig=$(.venv-wheel/bin/python -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
declare -A zig_targets=([manylinux]="$arch-linux-gnu.2.28" [musllinux]="$arch-linux-musl")
for platform in "${!zig_targets[@]}"; do
    mkdir -p "build/wheels/zig-$platform"
    for compiler in cc c++; do
        printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' "$zig" "$compiler" "${zig_targets[$platform]}" \
            > "build/wheels/zig-$platform/$compiler"
        chmod +x "build/wheels/zig-$platform/$compiler"
    done
done
# The header-only dependencies alone, so that the cross build does not see
# this machine's /usr/include (its glibc headers are newer than the target's);
# and Debian's CPythons keep pyconfig.h in the multiarch folder, where zig's
# clang does not look.
headers=build/wheels/include
mkdir -p "$headers"
for header in boost nlohmann xxhash.h; do
    ln -sfn "/usr/include/$header" "$headers/$header"
done
for version in "${here[@]}"; do
    if [ -d "/usr/include/$arch-linux-gnu/python$version" ]; then
        mkdir -p "$headers/$arch-linux-gnu"
        ln -sfn "/usr/include/$arch-linux-gnu/python$version" "$headers/$arch-linux-gnu/python$version"
    fi
done

for version in "${here[@]}"; do
    # The environments the tests build in: .venv (from scripts/setup.sh) for
    # 3.13, .venv-X.Y as scripts/test_python.sh makes them for the others.
    venv=.venv
    if [ "$version" != 3.13 ] || [ "$in_sid" = true ]; then
        venv=.venv-$version
        make_venv "$version" "$venv" requirements-build.txt requirements-test.txt
    fi
    for platform in manylinux musllinux; do
        echo "== CPython $version: $platform wheel"
        suffix=() musl=()
        if [ "$platform" = musllinux ]; then
            # scikit-build-core names the modules by this ABI tag, as a musl CPython looks for them.
            suffix=(SETUPTOOLS_EXT_SUFFIX=".cpython-${version/./}-$arch-linux-musl.so")
            musl=(--config-settings=cmake.define.QUORVANE_MUSL_LOADER="libc.musl-$arch.so.1")
        fi
        out="build/wheels/$platform-$version"
        rm -rf "$out"
        if ! env "${suffix[@]}" CC="$PWD/build/wheels/zig-$platform/cc" CXX="$PWD/build/wheels/zig-$platform/c++" \
                PATH="$PWD/$venv/bin:$PATH" "$venv/bin/python" -m pip wheel --disable-pip-version-check \
                --no-build-isolation --no-deps --config-settings=build-dir="build/wheels/build-$platform-{wheel_tag}" \
                --config-settings=cmake.define.CMAKE_INCLUDE_PATH="$PWD/$headers" "${musl[@]}" --wheel-dir "$out" . \
                > "$out.log" 2>&1; then
            grep -v '^WARNING: Location' "$out.log" >&2
            echo "wheel: building the $platform wheel failed (CPython $version)" >&2
            exit 1
        fi
        "$tools/auditwheel" repair --wheel-dir build/wheels/repaired "$out"/quorvane-*.whl 2>&1 | tail -n 1
    done
done

echo "== The tags auditwheel reports"
for wheel in build/wheels/repaired/*.whl; do
    tag=$("$tools/auditwheel" show "$wheel" 2>/dev/null | tr '\n' ' ' | grep -o '"[a-z]*linux_[0-9]*_[0-9]*_[a-z0-9_]*"' | head -n 1)
    echo "$(basename "$wheel"): $tag"
    case "$tag" in
        \"manylinux_2_*) glibc=${tag#\"manylinux_2_}; glibc=${glibc%%_*}
                         [ "$glibc" -le 28 ] || { echo "needs glibc 2.$glibc, more than 2.28" >&2; exit 1; } ;;
        \"musllinux_1_2_*) ;;
        *) echo "unexpected tag $tag" >&2; exit 1 ;;
    esac
    cp "$wheel" dist/
done

for version in "${here[@]}"; do
    echo "== CPython $version: the Python tests against the manylinux wheel"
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

if [ "$in_sid" = true ]; then
    exit 0  # the rest is the host's
fi
if [ ${#sid[@]} -gt 0 ]; then
    bash scripts/sid.sh bash scripts/wheel.sh --in-sid "${sid[@]}"
    cp build/sid/work/main/dist/*.whl dist/
fi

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
