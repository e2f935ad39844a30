#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The reliability runs, each a section: reliability.sh [SECTION...] runs the named ones in order, all
# of the CI's with none named. Installs missing Debian packages when run as root.
#
#   asan      the unit suite built with ASan + UBSan (preset asan), without the slow 4 GiB cases
#   tsan      the concurrency suites built with TSan (preset tsan)
#   valgrind  memcheck over every native unit test binary of the ci build, each binary run once
#   fuzz      every libFuzzer target for $VMANGLE_FUZZ_SECONDS seconds (30 by default; preset fuzz)
#   s390x     the tests that need no OpenSSL, cross-built for big-endian s390x and run under qemu-user
#   portable  the unit and cli suites built with the portable fallback for every C library extension
#   fresh     the README's first command, then the unit and cli suites, in a new minimal Debian root
#             (scripts/fresh-machine.sh; skipped, saying so, where it cannot be made or without root)
#   fuzz-long (not in the CI) every target for $VMANGLE_FUZZ_RUNS executions (10 million by default),
#             all targets at once, $VMANGLE_FUZZ_JOBS processes each (see fuzz_long)
#
# Each section ends with its wall time in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

jobs=$(nproc)
ci_sections=(asan tsan valgrind fuzz s390x portable fresh)

section_asan() {
    vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}"
    cmake --preset asan >/dev/null
    cmake --build --preset asan -j "$jobs"
    # A failure anywhere stops the test with a report instead of running on.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --preset asan -j "$jobs" -LE slow
}

section_tsan() {
    vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}"
    cmake --preset tsan >/dev/null
    cmake --build --preset tsan -j "$jobs"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$jobs"
}

# Runs each native test binary of the ci build once under memcheck, with the environment and arguments
# that CTest gives it, leaving out tests labelled slow; any error or definite leak fails the section.
section_valgrind() {
    vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}" valgrind python3
    if [ ! -f build/ci/CTestTestfile.cmake ]; then
        vmangle_java_home
        cmake --preset ci >/dev/null
        cmake --build --preset ci -j "$jobs"
    fi
    ctest --test-dir build/ci --show-only=json-v1 >build/ci/tests.json
    python3 - build/ci/tests.json "$PWD/build/ci" <<'EOF' >build/ci/valgrind-runs.txt
# One line per binary: the working directory, the environment and the command, separated by the
# unit separator (0x1f), with the gtest cases of a binary joined into one filter.
import json, os, sys
build = os.path.realpath(sys.argv[2]) + "/"
runs = {}
for t in json.load(open(sys.argv[1]))["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    labels = props.get("LABELS", [])
    cmd = t.get("command", [])
    # Our own binaries only: not the system tools that some tests run.
    if "slow" in labels or "unit" not in labels or not cmd or not os.path.realpath(cmd[0]).startswith(build):
        continue
    try:
        with open(cmd[0], "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
    except OSError:
        continue
    env = " ".join(props.get("ENVIRONMENT", []))
    cwd = props.get("WORKING_DIRECTORY", ".")
    filt = [a for a in cmd[1:] if a.startswith("--gtest_filter=")]
    if filt:
        run = runs.setdefault(cmd[0], [cwd, env, cmd[0], []])
        run[3].append(filt[0][len("--gtest_filter="):])
    else:
        runs[" ".join(cmd)] = [cwd, env, " ".join(cmd), None]
for cwd, env, cmd, cases in runs.values():
    if cases is not None:
        cmd += " --gtest_filter=" + ":".join(cases)
    print("\x1f".join([cwd, env, cmd]))
EOF
    # glibc's dynamic loader compares strings a word at a time, past their ends.
    cat >build/ci/valgrind.supp <<'EOF'
{
   ld.so-strncmp-reads-whole-words
   Memcheck:Addr8
   fun:strncmp
   fun:is_dst
}
EOF
    # The set-id test needs the kernel, not valgrind, to start the tool: only then does the C library
    # see the ids it was started with.
    local failed=0 cwd env cmd n=0 supp=$PWD/build/ci/valgrind.supp
    while IFS=$'\x1f' read -r cwd env cmd; do
        n=$((n + 1))
        echo "-- valgrind: ${cmd%% *}"
        # shellcheck disable=SC2086  # env and cmd are word lists
        if ! (cd "$cwd" && env $env valgrind --quiet --error-exitcode=99 --leak-check=full \
            --suppressions="$supp" --trace-children-skip='*/src/tools/vmangle' \
            --errors-for-leak-kinds=definite --trace-children=yes --track-fds=no $cmd >/dev/null); then
            echo "valgrind: FAILED: $cmd" >&2
            failed=1
        fi
    done <build/ci/valgrind-runs.txt
    echo "valgrind: $n binaries checked"
    return "$failed"
}

section_fuzz() {
    vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}" clang-14 libclang-rt-14-dev
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    ctest --preset fuzz -j "$jobs"
}

# Long runs, for a separate command: VMANGLE_FUZZ_RUNS executions per target (10 million by default),
# every target at once, each in VMANGLE_FUZZ_JOBS processes (by default sized to each target's speed on
# a 15-core machine). Prints, per target, the executions done and the reproducers that were found.
section_fuzz-long() {
    vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}" clang-14 libclang-rt-14-dev
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    local runs=${VMANGLE_FUZZ_RUNS:-10000000} t j pids=() work=build/fuzz/long
    local -A share=([digest_line]=1 [key_file]=1 [md5_engine]=2 [unmangle]=3 [file_digest]=5)
    rm -rf "$work"
    for t in "${!share[@]}"; do
        j=${VMANGLE_FUZZ_JOBS:-${share[$t]}}
        VMANGLE_FUZZ_RUNS=$runs VMANGLE_FUZZ_JOBS=$j sh fuzz/run_fuzz.sh "build/fuzz/fuzz/fuzz_$t" \
            "fuzz/corpus/$t" "$PWD/$work/$t" >"$work-$t.out" 2>&1 &
        pids+=($!)
    done
    local status=0 pid
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    for t in digest_line unmangle md5_engine file_digest key_file; do
        local execs findings
        # With several jobs each one's statistics are in its own log (and echoed to the output).
        local logs=("$work/$t"/fuzz-*.log)
        [ -e "${logs[0]}" ] || logs=("$work-$t.out")
        execs=$(sed -n 's/^stat::number_of_executed_units: //p' "${logs[@]}" | awk '{s += $1} END {print s + 0}')
        findings=$(find "$work/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' \) | wc -l)
        printf 'fuzz_%-12s %12d executions, %d findings\n' "$t" "$execs" "$findings"
    done
    return "$status"
}

# The tests that need no OpenSSL, built for s390x: the published vectors (RFC 1321 suite, keyed
# digests, file digest lines, mangled strings) and the digest-line suite. GoogleTest is built from the
# sources that the googletest package ships. The test helpers declare libcrypto's MD5 for the other
# suites; here a header of declarations stands in, and any use of them would fail the link.
section_s390x() {
    vmangle_need_packages g++-s390x-linux-gnu qemu-user googletest
    local out=build/s390x cxx=s390x-linux-gnu-g++ gt=/usr/src/googletest/googletest
    mkdir -p "$out/obj" "$out/include/openssl"
    cat >"$out/include/openssl/md5.h" <<'EOF'
/* Declarations only: the cross-built tests must not use libcrypto. */
#include <stddef.h>
typedef struct { unsigned A, B, C, D, Nl, Nh, data[16], num; } MD5_CTX;
int MD5_Init(MD5_CTX *c);
int MD5_Update(MD5_CTX *c, const void *data, size_t len);
int MD5_Final(unsigned char *md, MD5_CTX *c);
EOF
    # No configure checks run for the cross build: it takes every portable fallback. The library's
    # sources are built as C++14, as on the target platform.
    local flags=(-std=c++20 -O2 -pthread -Wall -Wextra -Werror)
    local lib_flags=(-std=c++14 -Isrc/common/include -Isrc/common/lib -DVMANGLE_RELEASE='"s390x"'
        -DVMANGLE_DEFAULT_KEY_FILE='"/nonexistent/keyblocks"')
    local test_flags=(-Isrc/common/include -Itests -I"$out/include" -I"$gt/include"
        -DVMANGLE_VECTORS="\"$PWD/tests/vectors/vectors.txt\"")
    local pids=() status=0 pid
    [ -f "$out/obj/gtest-all.o" ] ||
        { $cxx -std=c++20 -O1 -pthread -I"$gt/include" -I"$gt" -c "$gt/src/gtest-all.cc" -o "$out/obj/gtest-all.o" & pids+=($!); }
    [ -f "$out/obj/gtest_main.o" ] ||
        { $cxx -std=c++20 -O1 -pthread -I"$gt/include" -I"$gt" -c "$gt/src/gtest_main.cc" -o "$out/obj/gtest_main.o" & pids+=($!); }
    # The library's code, as mk/sources.txt lists it.
    local group source lib_objects=()
    while read -r group source; do
        case $group in library | keytable) ;; *) continue ;; esac
        lib_objects+=("$out/obj/lib_$(basename "$source" .cpp).o")
        $cxx "${flags[@]}" "${lib_flags[@]}" -c "$source" -o "${lib_objects[-1]}" & pids+=($!)
    done <mk/sources.txt
    $cxx "${flags[@]}" "${test_flags[@]}" -c tests/vectors/vectors_test.cpp -o "$out/obj/vectors_test.o" & pids+=($!)
    $cxx "${flags[@]}" "${test_flags[@]}" -c tests/digest_line_test.cpp -o "$out/obj/digest_line_test.o" & pids+=($!)
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    [ "$status" -eq 0 ] || return 1

    install -m 0600 tests/data/test.keyblocks "$out/test.keyblocks"
    local t
    for t in vectors_test digest_line_test; do
        $cxx -pthread "$out/obj/$t.o" "${lib_objects[@]}" "$out/obj/gtest-all.o" "$out/obj/gtest_main.o" -o "$out/$t"
        s390x-linux-gnu-readelf -h "$out/$t" | grep -q "big endian" || { echo "$t is not big-endian" >&2; return 1; }
        echo "-- qemu-s390x $t"
        VMANGLE_KEY_FILE="$PWD/$out/test.keyblocks" qemu-s390x -L /usr/s390x-linux-gnu "$out/$t" --gtest_brief=1
    done
}

# The build that the target platform's C library gets: every extension replaced by its fallback.
section_portable() {
    vmangle_need_packages "${VMANGLE_BUILD_PACKAGES[@]}"
    cmake --preset portable >/dev/null
    cmake --build --preset portable -j "$jobs"
    ctest --preset portable -j "$jobs"
}

section_fresh() {
    local status=0
    bash scripts/fresh-machine.sh || status=$?
    # 77: skipped, and the script has said why.
    [ "$status" -eq 0 ] || [ "$status" -eq 77 ]
}

[ $# -gt 0 ] || set -- "${ci_sections[@]}"
for s in "$@"; do
    declare -F "section_$s" >/dev/null || { echo "unknown section: $s" >&2; exit 2; }
done
for s in "$@"; do
    echo "== reliability: $s"
    start=$(date +%s)
    "section_$s"
    echo "== reliability: $s done in $(($(date +%s) - start)) s"
done
