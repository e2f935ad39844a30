#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's first command on a truly fresh machine: a minimal Debian root made with mmdebstrap
# from this machine's apt sources, holding a clone of the commit under test (HEAD; uncommitted changes
# are not in it). Inside it, as root: `bash scripts/demo.sh`, then the packages that test.sh installs and
# the unit and cli suites of the build that the demo made. Prints how long each stage took.
#
# Needs root (for the chroot, its mounts and apt-get inside). Without root, or where the root cannot be
# made, it says so in one line and exits 77 (skipped). Everything runs in private mount and PID
# namespaces, so the mounts and any process left inside end with the run on every exit path, and the
# root is removed afterwards (set VMANGLE_FRESH_KEEP=1 to keep it and print where it is).
#
#   VMANGLE_FRESH_SUITE     the Debian release (default: this machine's, else bookworm)
#   VMANGLE_FRESH_TIMEOUT   seconds each stage may take (default 1800)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

skip() {
    echo "fresh-machine: SKIPPED: $*"
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root to make and enter a Debian root"
command -v apt-get >/dev/null || skip "needs apt-get to make a Debian root"
# Inside a chroot, / is no mount point and cannot be made private: the root's mounts would show outside.
unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make private mounts here (unshare --mount fails: inside a chroot or a container?)"
vmangle_need_packages mmdebstrap git || skip "could not install mmdebstrap"

commit=$(git rev-parse --verify HEAD)
suite=${VMANGLE_FRESH_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
suite=${suite:-bookworm}
limit=${VMANGLE_FRESH_TIMEOUT:-1800}
# The packages, a JDK and two builds take about 3 GiB.
base=${TMPDIR:-/var/tmp}
free_kib=$(df -Pk "$base" | awk 'NR == 2 {print $4}')
[ "$free_kib" -ge $((4 * 1024 * 1024)) ] || skip "less than 4 GiB free in $base"

work=$(mktemp -d "$base/vmangle-fresh.XXXXXX")
root=$work/root
child=
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    # unshare --kill-child ends every process of the namespace with it, and the mounts with them.
    if [ -n "$child" ]; then
        kill -TERM "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    if [ "${VMANGLE_FRESH_KEEP:-0}" = 1 ]; then
        echo "fresh-machine: the root is kept in $root"
    else
        rm -rf --one-file-system "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# stage NAME CMD...: runs CMD in the background (so that a signal reaches the trap at once), bounded in
# time, and prints how long it took; a failed stage ends the run with its status.
stage() {
    local name=$1 start status=0
    shift
    start=$(date +%s)
    echo "== fresh-machine: $name"
    timeout --kill-after=30 "$limit" "$@" &
    child=$!
    wait "$child" || status=$?
    child=
    local took=$(($(date +%s) - start))
    if [ "$status" -eq 124 ]; then
        echo "fresh-machine: $name: FAILED: stopped after $took s (the limit is $limit s)" >&2
    elif [ "$status" -ne 0 ]; then
        echo "fresh-machine: $name: FAILED (exit status $status) after $took s" >&2
    else
        echo "fresh-machine: $name: done in $took s"
    fi
    return "$status"
}

# This machine's enabled apt sources, so that the root gets its packages where this machine does.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
done

echo "fresh-machine: commit $commit, Debian $suite, in $work"
git diff --quiet HEAD 2>/dev/null || echo "fresh-machine: note: uncommitted changes are not tested"

stage "make a minimal $suite root" mmdebstrap --quiet --variant=minbase --include=ca-certificates,git \
    "$suite" "$root" "${sources[@]}" </dev/null || skip "could not make a Debian root with mmdebstrap"

stage "clone the commit" sh -c 'git clone --quiet --no-local --no-checkout "$1" "$2" &&
    git -C "$2" checkout --quiet --detach "$3"' sh "$PWD" "$root/root/libvmangle" "$commit"

# inside NAME SCRIPT: runs the shell SCRIPT in the root, in the checkout, as root with a clean
# environment and the root's own PATH.
inside() {
    local name=$1
    stage "$name" unshare --mount --pid --fork --kill-child --propagation private sh -c '
        set -e
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        exec chroot "$1" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            bash -euo pipefail -c "cd /root/libvmangle && $2"' sh "$root" "$2"
}

inside "the README's first command: bash scripts/demo.sh" 'bash scripts/demo.sh'
inside "the unit and cli suites of the demo's build" '. scripts/deps.sh
    vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}"
    vmangle_java_home
    cmake --preset default -DVMANGLE_BUILD_TESTS=ON >/dev/null
    cmake --build --preset default -j "$(nproc)" >/dev/null
    ctest --preset default -j "$(nproc)" -L "^(unit|cli)$" -LE "^slow$"'
echo "fresh-machine: passed"
