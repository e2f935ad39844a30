#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything and runs every test suite in two tiers. The first fails fast: scripts/lint.sh
# (the format check and shellcheck), the -Wall -Wextra -Werror build and the unit suite without its
# slow cases. The second, on the same build: the rest of the CTest suites, then the reliability runs.
# test.sh --first-tier stops after the first. Installs missing Debian packages when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
case ${1:-} in
'' | --first-tier) ;;
*) echo "usage: test.sh [--first-tier]" >&2; exit 2 ;;
esac

vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}"
vmangle_java_home
jobs=$(nproc)

echo "== first tier: format, shellcheck, the -Wall -Wextra -Werror build, the fast unit tests"
bash scripts/lint.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs" -L unit -LE slow
[ "${1:-}" != --first-tier ] || exit 0

echo "== the other tests"
ctest --preset ci -j "$jobs" -LE unit
# A suite that cannot run here (another install of the library, a missing tool) says why in one
# SKIPPED line, which CTest keeps only in its log.
awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 } /^SKIPPED: / { print test ": " $0 }' \
    build/ci/Testing/Temporary/LastTest.log
ctest --preset ci -j "$jobs" -L unit -L slow

echo "== reliability: sanitizers, memcheck, fuzzing, big-endian"
bash scripts/reliability.sh
