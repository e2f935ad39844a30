#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compiles every source of the library and the tool as C++14 without extensions, warnings as errors,
# against stand-ins for the target's headers that differ from glibc's in ways that matter to C++
# (getopt.h, sys/mman.h, and a jni_md.h whose JNIEXPORT is empty), and with no configure results, so
# every fallback too. The natives must still come out exported under hidden visibility.
#   compile_test.sh CXX READELF SOURCE_DIR NATIVE_HEADER_DIR JNI_INCLUDE_DIR...
set -euo pipefail
cxx=$1 readelf=$2 src=$3 native=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

includes=(-I "$src/tests/solaris/include" -I "$src/src/common/include" -I "$src/src/common/lib" -I "$native")
for dir in "$@"; do includes+=(-I "$dir"); done
flags=(-std=c++14 -pedantic-errors -Wall -Wextra -Werror -fvisibility=hidden -fvisibility-inlines-hidden
    -DVMANGLE_RELEASE='"0"' -DVMANGLE_VERSION='"0"' -DVMANGLE_DEFAULT_KEY_FILE='"/etc/vmangle/keyblocks"')

failed=0
n=0
while IFS= read -r -d '' file; do
    n=$((n + 1))
    out=$work/$(basename "$file" .cpp).o
    if ! "$cxx" "${flags[@]}" "${includes[@]}" -c "$file" -o "$out" 2>"$work/log"; then
        echo "${file#"$src"/}: does not compile against the target's headers:" >&2
        cat "$work/log" >&2
        failed=1
    fi
done < <(find "$src/src" -name '*.cpp' -print0 | sort -z)
[ "$n" -gt 0 ] || { echo "no sources found under $src/src" >&2; exit 1; }

jni=$work/Vmangle_jni.o
if [ -f "$jni" ]; then
    for native_method in Java_zorv_common_server_VMangle_mangle Java_zorv_common_server_VMangle_unmangle; do
        "$readelf" -sW "$jni" | grep -Eq "FUNC +GLOBAL +DEFAULT .* $native_method\$" || {
            echo "$native_method is not exported when JNIEXPORT is empty" >&2
            failed=1
        }
    done
fi
[ "$failed" = 0 ] && echo "$n sources compile against the target's headers"
exit "$failed"
