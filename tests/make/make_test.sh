#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the shipped parts with the plain Makefile under one make program and runs its make check,
# from a build directory of its own. Exits 77 (CTest: skipped) when that make is not installed.
# With --solaris, the make is SunPro make from TARGET_DIR, the recipes and sh run in the Bourne shell
# and POSIX_SH stands in for /usr/xpg4/bin/sh (solaris_tools.sh); configure then decides as it does in
# this system's shell, and on SunOS without the POSIX shell it stops with one line naming its package.
# Usage: make_test.sh [--solaris TARGET_DIR POSIX_SH] "MAKE [OPTION...]" SOURCE_DIR BUILDDIR SETTING...
#        (SETTING: NAME=VALUE for make)
set -u
target='' posix_sh=''
if [ "$1" = --solaris ]; then
    target=$2 posix_sh=$3
    shift 3
fi
read -r -a make <<<"$1"
src=$2 build=$3
shift 3
cd "$src" || exit 2
rm -rf "$build"
settings=() system_path=$PATH
if [ -n "$target" ]; then
    . "$src/tests/make/solaris_tools.sh"
    solaris_tools "$target" "$posix_sh" "$build/tools"
    settings=("${solaris_make_settings[@]}")
elif ! command -v "${make[0]}" >/dev/null; then
    echo "skipped: ${make[0]} is not installed (apt-get install ${make[0]})"
    exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failures=0
if ! "${make[@]}" BUILDDIR="$build" "${settings[@]}" "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: ${make[*]} did not build"
    exit 1
fi
"${make[@]}" check BUILDDIR="$build" "${settings[@]}" "$@" >"$log" 2>&1
rc=$?
grep -E 'passed|FAIL' "$log"
# Both summaries, each with nothing failed: a check that ran nothing must not pass.
vectors=$(grep -Ec '^vectors: [1-9][0-9]* passed, 0 failed$' "$log")
tool=$(grep -Ec '^tool: [1-9][0-9]* passed, 0 failed$' "$log")
if [ "$rc" != 0 ] || [ "$vectors" != 1 ] || [ "$tool" != 1 ]; then
    tail -n 40 "$log"
    echo "FAIL: ${make[*]} check (exit status $rc)"
    failures=1
fi

if [ -n "$target" ]; then
    # The same settings configured by bash, outside the stand-ins, decide the same.
    env -u VMANGLE_XPG4_BIN PATH="$system_path" bash mk/configure.sh "$build/bash" "$@" >"$log" 2>&1 ||
        { cat "$log"; exit 1; }
    for f in CONFIG_DEFS HARDENING; do
        ours=$(grep "^$f =" "$build/config.mk") theirs=$(grep "^$f =" "$build/bash/config.mk")
        [ "$ours" = "$theirs" ] || { echo "FAIL: under $posix_sh configure decided '$ours', under bash '$theirs'"; failures=1; }
    done
    # As on SunOS (uname says so): without /usr/xpg4/bin/sh, and with a GCC that links with GNU ld,
    # configure stops with one line naming what is missing; with Solaris ld (a compiler that says so
    # when asked) it probes with -m64, as the build compiles.
    sunos=$build/sunos
    mkdir -p "$sunos" && printf '#!/bin/sh\necho SunOS\n' >"$sunos/uname" || exit 2
    for c in cc c++; do
        printf '#!/bin/sh\necho "$*" >>%s/probes\ncase " $* " in *" -Wl,-V "*) echo "ld: Solaris Link Editors: 5.10" ;; esac\nexec %s "$@"\n' \
            "$sunos" "$(command -v $c)" >"$sunos/solaris-ld-$c"
    done
    chmod +x "$sunos"/*
    # stops WHAT PATTERN VARIABLE=VALUE... : configure as on SunOS stops with one line matching PATTERN.
    stops() {
        local what=$1 pattern=$2
        shift 2
        env PATH="$sunos:$PATH" "$@" sh mk/configure.sh "$sunos/build" "${settings_given[@]}" >"$log" 2>&1
        local rc=$?
        if [ "$rc" = 0 ] || [ "$(wc -l <"$log")" != 1 ] || ! grep -q "$pattern" "$log"; then
            echo "FAIL: configure on SunOS $what (exit status $rc) said: $(cat "$log")"
            failures=1
        fi
    }
    settings_given=("$@")
    stops "without the POSIX shell" SUNWxcu4 VMANGLE_XPG4_BIN="$build/none"
    stops "with GNU ld" "does not link with Solaris ld" VMANGLE_XPG4_BIN="$VMANGLE_XPG4_BIN"
    settings_given+=(CC="$sunos/solaris-ld-cc" CXX="$sunos/solaris-ld-c++")
    if ! PATH=$sunos:$PATH sh mk/configure.sh "$sunos/build" "${settings_given[@]}" >"$log" 2>&1; then
        echo "FAIL: configure on SunOS with Solaris ld: $(cat "$log")"
        failures=1
    elif ! grep -q probe "$sunos/probes" || grep probe "$sunos/probes" | grep -v -e ' -m64 ' >"$log"; then
        echo "FAIL: configure on SunOS probed without -m64: $(head -n 1 "$log")"
        failures=1
    fi
fi
[ "$failures" = 0 ]
