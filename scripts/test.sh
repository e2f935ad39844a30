#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything and runs every test suite: the warning-free build with all CTest suites, then the
# sanitizer runs. Installs missing Debian packages when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}"
vmangle_java_home
jobs=$(nproc)

echo "== build (-Wall -Wextra -Werror) and all tests"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

echo "== reliability: sanitizers, memcheck, fuzzing, big-endian"
bash scripts/reliability.sh
