#!/usr/bin/env bash
# Runs a command in Debian's unstable suite (sid), the one that serves
# CPython 3.14 and 3.15, in a chroot of the project's own under build/sid:
#   bash scripts/sid.sh COMMAND...
# for example `bash scripts/sid.sh bash scripts/test_python.sh 3.14`. The
# chroot is made once (debootstrap, with debootstrap's default mirror) and
# kept, marked by a stamp of what it was made with; a later run reuses it.
# The command runs on a copy of this checkout's files (its changes included)
# with ../shared beside it, and its virtual environments and build folders
# stay there between runs. Needs root, or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: bash scripts/sid.sh COMMAND..." >&2; exit 2; }

ROOT=build/sid
STAMP=$ROOT/.quorvane-made
PACKAGES=(python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++ cmake ninja-build git
          nlohmann-json3-dev libxxhash-dev libboost-dev redis-server redis-tools ca-certificates)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
made_with=$(echo "${PACKAGES[*]}" | sha256sum | cut -d' ' -f1)

mounted=()
unmount() {
    local point
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        point=${mounted[i]}
        "${sudo_cmd[@]}" umount -l "$point" 2>/dev/null || true
    done
}
trap unmount EXIT
mount_into() {  # mount_into POINT ARGUMENTS...
    local point=$ROOT/$1
    shift
    "${sudo_cmd[@]}" mkdir -p "$point"
    "${sudo_cmd[@]}" mount "$@" "$point"
    mounted+=("$point")
}

if [ "$(cat "$STAMP" 2>/dev/null)" != "$made_with" ]; then
    echo "sid: making the chroot in $ROOT (about a minute)"
    "${sudo_cmd[@]}" rm -rf "$ROOT"
    mkdir -p "$ROOT"
    "${sudo_cmd[@]}" debootstrap --variant=minbase sid "$ROOT" > build/sid-debootstrap.log 2>&1 || {
        tail -20 build/sid-debootstrap.log >&2
        exit 1
    }
    # The archive here is a dated copy whose Release file is past its Valid-Until.
    printf 'Acquire::Check-Valid-Until "false";\nAcquire::Check-Date "false";\n' |
        "${sudo_cmd[@]}" tee "$ROOT/etc/apt/apt.conf.d/99quorvane" > /dev/null
    # No daemon starts when a package (redis-server) is installed.
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$ROOT/usr/sbin/policy-rc.d" > /dev/null
    "${sudo_cmd[@]}" chmod +x "$ROOT/usr/sbin/policy-rc.d"
fi

"${sudo_cmd[@]}" cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
mount_into proc -t proc proc
mount_into sys -t sysfs sysfs
mount_into dev --bind /dev
mount_into dev/pts --bind /dev/pts
mount_into dev/shm --bind /dev/shm
in_chroot() {
    "${sudo_cmd[@]}" chroot "$ROOT" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

if [ "$(cat "$STAMP" 2>/dev/null)" != "$made_with" ]; then
    in_chroot apt-get update -qq
    in_chroot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" \
        > build/sid-packages.log 2>&1 || {
        tail -20 build/sid-packages.log >&2
        exit 1
    }
    # pip reaches the package index through this machine's own authorities.
    if compgen -G "/usr/local/share/ca-certificates/*.crt" > /dev/null; then
        "${sudo_cmd[@]}" cp /usr/local/share/ca-certificates/*.crt "$ROOT/usr/local/share/ca-certificates/"
    fi
    in_chroot update-ca-certificates > /dev/null
    echo "$made_with" | "${sudo_cmd[@]}" tee "$STAMP" > /dev/null
fi

# This checkout's files (tracked, and new ones not ignored), over the last
# copy's virtual environments and build folders.
copy=$ROOT/work/main
"${sudo_cmd[@]}" mkdir -p "$copy"
"${sudo_cmd[@]}" find "$copy" -mindepth 1 -maxdepth 1 ! -name '.venv-*' ! -name build -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | "${sudo_cmd[@]}" tar -xf - -C "$copy"
if [ -d ../shared ]; then
    "${sudo_cmd[@]}" rm -rf "$ROOT/work/shared"
    "${sudo_cmd[@]}" cp -r ../shared "$ROOT/work/shared"
fi
in_chroot bash -c 'cd /work/main && exec "$@"' sid "$@"
