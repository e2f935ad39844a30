#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The plain make build and the CMake build make the same products from the same sources and flags:
# the library's exports, both binaries' imports, dynamic tags and segments, each compilation unit's
# name and the code-generation flags GCC records for it, the configure decisions, the release and
# key-file strings, and the jar's contents and, given SOURCE_DATE_EPOCH, the times of its entries. The
# make rules' header list names every header of src/, so that a changed header builds again what
# includes it. For Developer Studio on SunOS, which is not here to build with, the switches of each
# compile and link line: those that the make build would run (make -n) and those that CMake generates
# with tests/solaris/studio-toolchain.cmake.
# Usage: same_as_cmake_test.sh SOURCE_DIR MAKE_BUILDDIR CMAKE_LIB CMAKE_TOOL CMAKE_JAR "CMAKE_DEFINITIONS"
#        NM READELF JAR CMAKE
set -u
src=$1 mb=$2 clib=$3 ctool=$4 cjar=$5 cdefs=$6 nm=$7 readelf=$8 jar=$9 cmake=${10}
mlib=$(ls "$mb"/lib/libVmangle.so.*.*.* 2>/dev/null)
mtool=$mb/bin/vmangle
mjar=$(ls "$mb"/java/vmangle-*.jar 2>/dev/null)
for f in "$mlib" "$mtool" "$mjar" "$mb/config.mk"; do
    [ -f "$f" ] || { echo "FAIL: the make build has no $f"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# compare WHAT A B: the files A, the CMake side, and B, the make side, hold the same lines, and A some.
compare() {
    local what=$1 a=$2 b=$3
    if [ ! -s "$a" ]; then
        echo "FAIL: $what: nothing to compare"
        failures=$((failures + 1))
    elif diff "$a" "$b" >"$work/diff"; then
        echo "same: $what ($(wc -l <"$a") lines)"
    else
        echo "FAIL: $what differ (< CMake, > make):"
        cat "$work/diff"
        failures=$((failures + 1))
    fi
}

# same WHAT CFILE MFILE COMMAND...: COMMAND FILE prints the same for the CMake file and the make file.
same() {
    local what=$1 cfile=$2 mfile=$3
    shift 3
    "$@" "$cfile" >"$work/cmake" 2>&1
    "$@" "$mfile" >"$work/make" 2>&1
    compare "$what" "$work/cmake" "$work/make"
}

exports() { "$nm" -D --defined-only "$1" | awk '{ print $NF }' | sort; }
imports() { "$nm" -D --undefined-only "$1" | awk '{ print $NF }' | sort; }
tags() { "$readelf" -dW "$1" | sed -n 's/^ *0x[0-9a-f]* (\(NEEDED\|SONAME\|FLAGS\|FLAGS_1\|RUNPATH\|RPATH\)) *\(.*\)/\1 \2/p'; }
segments() { "$readelf" -lW "$1" | awk '/^  [A-Z_]+ / { print $1 }' | sort -u; }
# Each compilation unit: its file's name and the producer, which with GCC holds the code-generation
# switches (not -D, -I or -W).
units() {
    "$readelf" --debug-dump=info "$1" | awk '
        /DW_TAG_compile_unit/ { unit = 1; producer = ""; next }
        unit && /DW_AT_producer/ { sub(/.*DW_AT_producer *: (\(indirect string[^)]*\): )?/, ""); producer = $0 }
        unit && /DW_AT_name/ { sub(/.*: /, ""); n = split($0, p, "/"); print p[n] ": " producer; unit = 0 }' | sort
}
marks() { strings -a "$1" | grep -E '@\(#\)|keyblocks|^libVmangle [0-9]|^[0-9]+\.[0-9]+\.[0-9]+$' | sort; }
jar_contents() {
    local d file
    d=$work/jar$RANDOM
    case $1 in /*) file=$1 ;; *) file=$PWD/$1 ;; esac
    mkdir "$d" && (cd "$d" && "$jar" xf "$file" && find . -type f | sort | xargs cksum)
}

same "library exports" "$clib" "$mlib" exports
same "library imports" "$clib" "$mlib" imports
same "tool imports" "$ctool" "$mtool" imports
same "library dynamic tags" "$clib" "$mlib" tags
same "tool dynamic tags" "$ctool" "$mtool" tags
same "library segments" "$clib" "$mlib" segments
same "tool segments" "$ctool" "$mtool" segments
same "library compilation units" "$clib" "$mlib" units
same "tool compilation units" "$ctool" "$mtool" units
same "library what-strings and key file" "$clib" "$mlib" marks
same "tool version and key file" "$ctool" "$mtool" marks
same "jar contents" "$cjar" "$mjar" jar_contents

# A jar that takes --date stamps each entry of the make build's jar with SOURCE_DATE_EPOCH's time, in
# which the fixture built it; zip keeps local time to the even second, here UTC.
if [ -n "${SOURCE_DATE_EPOCH:-}" ] && "$jar" --help 2>&1 | grep -q -- --date=; then
    python3 -c 'import sys, time, zipfile
want = time.gmtime(int(sys.argv[2]) // 2 * 2)[:6]
for entry in zipfile.ZipFile(sys.argv[1]).infolist():
    print(entry.filename, "stamped" if entry.date_time == want else entry.date_time)' "$mjar" "$SOURCE_DATE_EPOCH" \
        >"$work/make.stamps"
    sed 's/ .*/ stamped/' "$work/make.stamps" >"$work/wanted.stamps"
    compare "jar entries stamped with SOURCE_DATE_EPOCH (< wanted, > make)" "$work/wanted.stamps" "$work/make.stamps"
fi

printf '%s\n' $cdefs | sort >"$work/cmake.defs"
sed -n 's/^CONFIG_DEFS =//p' "$mb/config.mk" | tr ' ' '\n' | sed -n 's/^-D//p' | sort >"$work/make.defs"
compare "configure decisions" "$work/cmake.defs" "$work/make.defs"

(cd "$src" && find src -name '*.h' | sort) >"$work/headers"
sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$mb/config.mk" | sed -n 's/^HEADERS = //p' |
    tr ' \t' '\n\n' | grep '^src/' | sort -u >"$work/listed"
compare "headers of src/ (<) and those the make rules list (>)" "$work/headers" "$work/listed"

# switches: the words of each line of standard input that are switches, one a line and sorted, in
# one spelling (-z defs, -Qoption ld -z,defs and -zdefs alike as -z,defs), without -c, -D, -I and -o.
switches() {
    sed -e 's/-Qoption ld \(-[A-Za-z]\),/\1 /g' -e 's/ \(-[hMRz]\) / \1/g' -e "s/[\"'\\\\]//g" | tr ' \t' '\n\n' |
        sed -n -e 's/^-\([hMz]\)\(..*\)/-\1,\2/' -e 's/^\(-M,\).*\//\1/' -e '/^-[DIo]/d' -e '/^-c$/d' -e '/^-/p' | sort
}
studio=$work/studio
mkdir "$studio" "$studio/make" && cp "$mb/config.mk" "$studio/make/" || exit 1
# The Makefile's defaults for Studio, and the -m64 that the guide gives CMake.
make -n -f "$studio/make/config.mk" -f mk/vmangle.mk -C "$src" BUILDDIR="$studio/make" SYSTEM=SunOS FAMILY=studio \
    TARGET=studio_SunOS CC=cc CXX=CC CFLAGS='-xO2 -g -DNDEBUG' CXXFLAGS='-xO2 -g -DNDEBUG' HARDENING= all \
    2>&1 | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' >"$studio/make.lines"
# The same run-path choice as the make build's, and none of the linker flags that a package build
# exports for its own compiler (GNU ld's -z relro, say).
skip_runpath=$(sed -n 's/^SKIP_RUNPATH = //p' "$mb/config.mk")
env -u LDFLAGS JAVA_HOME="${jar%/bin/jar}" "$cmake" -S "$src" -B "$studio/cmake" -G "Unix Makefiles" -Wno-dev \
    -DCMAKE_SKIP_INSTALL_RPATH="${skip_runpath:-0}" \
    -DCMAKE_TOOLCHAIN_FILE="$src/tests/solaris/studio-toolchain.cmake" -DCMAKE_HAVE_LIBC_PTHREAD=1 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS=-m64 -DCMAKE_CXX_FLAGS=-m64 \
    -DVMANGLE_BUILD_TESTS=OFF -DVMANGLE_BUILD_BENCH=OFF -DVMANGLE_BUILD_FUZZ=OFF >"$studio/cmake.log" 2>&1 ||
    { echo "FAIL: CMake with the Studio toolchain file:"; cat "$studio/cmake.log"; exit 1; }
cm=$studio/cmake/src
# studio_line WHAT MAKE_PATTERN CMAKE_FILE: the make line that matches MAKE_PATTERN, the CMake line of
# CMAKE_FILE (a flags.make's CXX_FLAGS, or a link.txt).
studio_line() {
    grep -E "^CC .*$2" "$studio/make.lines" | switches >"$work/make"
    case $3 in
    */flags.make) sed -n 's/^CXX_FLAGS = //p' "$3" ;;
    *) cat "$3" ;;
    esac | switches >"$work/cmake"
    compare "Studio $1 switches" "$work/cmake" "$work/make"
}
studio_line "library compile" "-c src/common/lib/text_file.cpp" "$cm/common/libVmangle/CMakeFiles/Vmangle.dir/flags.make"
studio_line "library link" "-o [^ ]*/lib/libVmangle.so" "$cm/common/libVmangle/CMakeFiles/Vmangle.dir/link.txt"
studio_line "tool compile" "-c src/tools/vmangle/main.cpp" "$cm/tools/CMakeFiles/vmangle_objects.dir/flags.make"
studio_line "tool link" "-o [^ ]*/bin/vmangle " "$cm/tools/CMakeFiles/vmangle_install.dir/link.txt"
[ "$failures" = 0 ]
