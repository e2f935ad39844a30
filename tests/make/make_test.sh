#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the shipped parts with the plain Makefile under one make program and runs its make check,
# from a build directory of its own. Exits 77 (CTest: skipped) when that make is not installed.
# Usage: make_test.sh MAKE SOURCE_DIR BUILDDIR SETTING...   (SETTING: NAME=VALUE for make)
set -u
make=$1 src=$2 build=$3
shift 3
if ! command -v "$make" >/dev/null; then
    echo "skipped: $make is not installed (apt-get install $make)"
    exit 77
fi
cd "$src" || exit 2
rm -rf "$build"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$make" -j2 BUILDDIR="$build" "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: $make did not build"
    exit 1
fi
"$make" check BUILDDIR="$build" "$@" >"$log" 2>&1
rc=$?
grep -E 'passed|FAIL' "$log"
# Both summaries, each with nothing failed: a check that ran nothing must not pass.
vectors=$(grep -Ec '^vectors: [1-9][0-9]* passed, 0 failed$' "$log")
tool=$(grep -Ec '^tool: [1-9][0-9]* passed, 0 failed$' "$log")
if [ "$rc" != 0 ] || [ "$vectors" != 1 ] || [ "$tool" != 1 ]; then
    tail -n 40 "$log"
    echo "FAIL: $make check (exit status $rc)"
    exit 1
fi
