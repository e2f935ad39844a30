#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compiles every source of the library and the tool as C++14 without extensions, warnings as errors,
# and with no configure results, so every fallback too. The natives must still come out exported
# under hidden visibility.
# By default against stand-ins for the target's headers that differ from glibc's in ways that matter
# to C++ (getopt.h, sys/mman.h, and a jni_md.h whose JNIEXPORT is empty). With --solaris, as clang's
# Solaris target against the Solaris headers of TARGET_DIR (include/), once with no configure result
# and once with those that Solaris 10's libc gives (issetugid, __fpurge, facl): in MODE gcc with the
# feature macros that GCC on Solaris predefines, in MODE studio with none of them, as Developer
# Studio's CC sees the headers (the caddr_t prototypes). Exits 77 (CTest: skipped) without TARGET_DIR.
#   compile_test.sh [--solaris TARGET_DIR gcc|studio] CXX READELF SOURCE_DIR NATIVE_HEADER_DIR JNI_INCLUDE_DIR...
set -euo pipefail
target='' mode=''
if [ "$1" = --solaris ]; then
    target=$2 mode=$3
    shift 3
    if [ ! -d "$target/include" ]; then
        echo "SKIPPED: no Solaris headers in $target/include"
        exit 77
    fi
fi
cxx=$1 readelf=$2 src=$3 native=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++14 -pedantic-errors -Wall -Wextra -Werror -fvisibility=hidden -fvisibility-inlines-hidden
    -DVMANGLE_RELEASE='"0"' -DVMANGLE_VERSION='"0"' -DVMANGLE_DEFAULT_KEY_FILE='"/etc/vmangle/keyblocks"')
configs=("")
if [ -z "$target" ]; then
    includes=(-I "$src/tests/solaris/include")
else
    # The system's headers are Solaris's, with libstdc++'s and the compiler's own on top of them
    # (and the shim that lets the Linux-configured libstdc++ sit there); the stand-in jni_md.h stays,
    # alone.
    mkdir "$work/jni"
    cp "$src/tests/solaris/include/jni_md.h" "$work/jni/"
    includes=(-I "$work/jni")
    gxx=$(printf "%s\n" /usr/include/c++/[0-9]* | sort -V | tail -n 1)
    flags+=(--target=x86_64-pc-solaris2.11 -m64 -nostdinc -nostdinc++ -isystem "$target/shim"
        -isystem "$gxx" -isystem "/usr/include/x86_64-linux-gnu/c++/${gxx##*/}"
        -isystem "$("$cxx" -print-resource-dir)/include")
    for dir in head uts/common uts/intel uts/i86pc; do flags+=(-isystem "$target/include/$dir"); done
    flags+=(-include "$target/shim/prelude.h" -D__EXTENSIONS__)
    case $mode in
    gcc) ;;
    studio) flags+=(-U_XOPEN_SOURCE -U_FILE_OFFSET_BITS -U_LARGEFILE_SOURCE -U_LARGEFILE64_SOURCE -U__C99FEATURES__) ;;
    *) echo "mode must be gcc or studio, not '$mode'" >&2; exit 2 ;;
    esac
    configs+=("-DVMANGLE_HAVE_ISSETUGID=1 -DVMANGLE_HAVE_FPURGE=1 -DVMANGLE_HAVE_FACL=1")
fi
includes+=(-I "$src/src/common/include" -I "$src/src/common/lib" -I "$native")
for dir in "$@"; do includes+=(-I "$dir"); done

failed=0
n=0
while IFS= read -r -d '' file; do
    n=$((n + 1))
    out=$work/$(basename "$file" .cpp).o
    for config in "${configs[@]}"; do
        # shellcheck disable=SC2086  # the definitions are words
        if ! "$cxx" "${flags[@]}" $config "${includes[@]}" -c "$file" -o "$out" 2>"$work/log"; then
            echo "${file#"$src"/}: does not compile against the target's headers${config:+ with $config}:" >&2
            cat "$work/log" >&2
            failed=1
        fi
    done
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
