#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh machine:
# Debian's packages (redis-server among them: the tests start their own; and
# debootstrap, for the chroot of CPython 3.14 and 3.15, scripts/sid.sh), a
# virtual environment on CPython 3.13 in .venv, and the pinned Python tools.
# Each step is skipped when it is already done, so a second run takes a
# second or two.
set -euo pipefail
cd "$(dirname "$0")/.."

# Bookworm names two of them by version; later releases (sid) do not.
if grep -q '^VERSION_CODENAME=bookworm$' /etc/os-release 2>/dev/null; then
    VERSIONED=(libclang-rt-14-dev libboost1.81-dev)
else
    VERSIONED=(libclang-rt-dev libboost-dev)
fi
APT_PACKAGES=(g++ clang "${VERSIONED[@]}" nlohmann-json3-dev libxxhash-dev libgtest-dev redis-server redis-tools debootstrap)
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

source scripts/pythons.sh
# requirements-dev.txt takes in the build and test requirements.
make_venv 3.13 "$VENV" requirements-dev.txt requirements-build.txt requirements-test.txt
