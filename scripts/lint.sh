#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The checks that need no build: the C and C++ files of src/, tests/, bench/ and fuzz/ as clang-format
# writes them (.clang-format), and shellcheck at severity warning over every shell script
# (.shellcheckrc). Installs clang-format and shellcheck when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vmangle_need_packages "${VMANGLE_LINT_PACKAGES[@]}"
status=0

mapfile -t sources < <(find src tests bench fuzz -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
# With no file named, clang-format would read standard input.
if [ ${#sources[@]} -eq 0 ] || clang-format --dry-run -Werror "${sources[@]}"; then
    echo "format: ${#sources[@]} files as clang-format writes them"
else
    echo "format: FAILED: clang-format -i FILE writes the file as .clang-format has it" >&2
    status=1
fi

# Every script: *.sh, and any other file whose first line runs a shell.
mapfile -t scripts < <(find .ci debian fuzz mk scripts tests -type f | LC_ALL=C sort | while read -r f; do
    case $f in
    *.sh) echo "$f" ;;
    *) head -n 1 "$f" | grep -qE '^#!.*[/ ](ba|da|k|)sh( |$)' && echo "$f" ;;
    esac
done)
if shellcheck -S warning "${scripts[@]}"; then
    echo "shellcheck: ${#scripts[@]} scripts without a warning"
else
    echo "shellcheck: FAILED" >&2
    status=1
fi
exit "$status"
