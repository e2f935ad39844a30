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
# Until the tree is formatted in one go, only the files listed here are checked. That step:
#   clang-format -i $(find src tests bench fuzz -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \))
# and this line goes.
formatted=" bench/engine_bench.cpp bench/file_bench.cpp bench/main.cpp bench/mangle_bench.cpp fuzz/fuzz_file_digest.cpp fuzz/fuzz_key_file.cpp fuzz/fuzz_md5_engine.cpp fuzz/fuzz_setup.h fuzz/replay_main.cpp src/common/include/vmangle_jni.h src/common/lib/attributes.h src/common/lib/cipher.h src/common/lib/cloexec.h src/common/lib/keytable.h src/common/lib/piece_rule.h src/common/lib/unique_fd.h src/common/lib/wipe.h src/common/shared/hex_alphabet.h src/tools/vmangle/edit.h src/tools/vmangle/file_attributes.h src/tools/vmangle/file_commands.cpp src/tools/vmangle/file_commands.h src/tools/vmangle/key_commands.cpp src/tools/vmangle/key_commands.h src/tools/vmangle/keyed_or_plain.cpp src/tools/vmangle/keyed_or_plain.h src/tools/vmangle/keys.cpp src/tools/vmangle/keys.h src/tools/vmangle/line_input.cpp src/tools/vmangle/line_input.h src/tools/vmangle/listing.cpp src/tools/vmangle/listing.h src/tools/vmangle/locked_file.h src/tools/vmangle/mangle_commands.cpp src/tools/vmangle/mangle_commands.h src/tools/vmangle/messages.cpp src/tools/vmangle/messages.h src/tools/vmangle/names.cpp src/tools/vmangle/names.h src/tools/vmangle/no_dump.cpp src/tools/vmangle/no_dump.h src/tools/vmangle/options.cpp src/tools/vmangle/parallel_check.cpp src/tools/vmangle/parallel_check.h src/tools/vmangle/pieces.h src/tools/vmangle/raw_output.cpp src/tools/vmangle/raw_output.h src/tools/vmangle/replacement.cpp src/tools/vmangle/replacement.h src/tools/vmangle/secret_input.h src/tools/vmangle/signed_copy.cpp src/tools/vmangle/signed_copy.h src/tools/vmangle/target.cpp src/tools/vmangle/target.h src/tools/vmangle/text_scan.cpp src/tools/vmangle/text_scan.h tests/abi_c_test.c tests/abi_ignore_results.c tests/abi_ignore_results.cpp tests/case_bound.h tests/cli/other_library.c tests/fallbacks_test.cpp tests/install/consumer/consumer.c tests/java/host_helpers.cpp tests/keyed_test.cpp tests/mangle_big_test.cpp tests/md5_big_test.cpp tests/solaris/include/jni_md.h tests/solaris/include/sys/mman.h "
checked=() skipped=0
for f in "${sources[@]}"; do
    if [ -z "${formatted:-}" ] || [[ $formatted == *" $f "* ]]; then checked+=("$f"); else skipped=$((skipped + 1)); fi
done
[ "$skipped" -eq 0 ] || echo "format: SKIPPED $skipped of ${#sources[@]} files, not yet formatted"
# With no file named, clang-format would read standard input.
if [ ${#checked[@]} -eq 0 ] || clang-format --dry-run -Werror "${checked[@]}"; then
    echo "format: ${#checked[@]} files as clang-format writes them"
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
