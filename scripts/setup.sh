#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh machine:
# Debian's packages (redis-server among them: the tests start their own), a
# virtual environment on CPython 3.13 in .venv, and the pinned Python tools. Each step is skipped when it is already done, so a
# second run takes a second or two.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ clang libclang-rt-14-dev nlohmann-json3-dev libxxhash-dev libgtest-dev libboost1.81-dev redis-server)
VENV=.venv

missing=()
for package in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing Debian packages: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

is_python_313() {
    "$1" -c 'import sys, venv; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' 2>/dev/null
}

find_python_313() {
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}" candidate
    # Newest pyenv build first (free-threaded "t" builds are left out), then
    # whatever python3.13 the PATH or the system has.
    for candidate in $(ls -d "$pyenv_root"/versions/3.13.* 2>/dev/null | grep -v 't$' | sort -rV) ; do
        if [ -x "$candidate/bin/python3.13" ] && is_python_313 "$candidate/bin/python3.13"; then
            echo "$candidate/bin/python3.13"
            return 0
        fi
    done
    for candidate in "$(command -v python3.13 || true)" /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && is_python_313 "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

if ! { [ -x "$VENV/bin/python" ] && is_python_313 "$VENV/bin/python"; }; then
    if ! python=$(find_python_313); then
        echo "setup: no CPython 3.13 found (looked in ${PYENV_ROOT:-$HOME/.pyenv}/versions and on the PATH)." >&2
        echo "setup: install one, for example 'pyenv install 3.13' or 'apt-get install python3.13 python3.13-venv'." >&2
        exit 1
    fi
    echo "setup: creating $VENV with $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
fi

stamp="$VENV/.requirements.sha256"
wanted=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    echo "setup: installing the Python tools"
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
    echo "$wanted" > "$stamp"
fi
