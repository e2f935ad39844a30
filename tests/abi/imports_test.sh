#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails on any dynamic symbol that the library or the tool imports and the allowlist does not take.
# imports_test.sh NM ALLOWLIST LIBRARY TOOL [portable]: with `portable`, names marked `checked` fail too.
set -euo pipefail
nm=$1 list=$2 lib=$3 tool=$4 portable=${5:-}

declare -A section checked exports
while read -r name sec mark _; do
    [ -n "$name" ] && [ "${name:0:1}" != "#" ] || continue
    section[$name]=$sec
    [ "$mark" = checked ] && checked[$name]=1
    if [[ $sec != @(2|3C|startup) && $mark != checked ]]; then
        echo "$list: $name: a $sec extension must be marked checked" >&2
        exit 1
    fi
done <"$list"
while read -r _ _ sym; do exports[${sym%%@*}]=1; done < <("$nm" -D --defined-only "$lib")

failed=0
fail() {
    echo "$1" >&2
    failed=1
}
for bin in "$lib" "$tool"; do
    n=0
    while read -r _ sym; do
        n=$((n + 1))
        name=${sym%%@*} version=
        [ "$name" = "$sym" ] || version=${sym#*@}
        version=${version#@}
        if [[ $version == @(GLIBCXX_|CXXABI_|GCC_)* ]]; then
            [ "$bin" = "$tool" ] || fail "$bin: imports $sym from the C++ runtime, which the library must not need"
            continue
        fi
        if [ "$bin" = "$tool" ] && [ -n "${exports[$name]:-}" ]; then continue; fi
        [[ $name =~ ^__(.+)_chk$ ]] && name=${BASH_REMATCH[1]}
        [[ $name =~ ^__isoc(99|23)_(.+)$ ]] && name=${BASH_REMATCH[2]}
        if [ -z "${section[$name]:-}" ]; then
            fail "$bin: imports $sym, which $list does not list: check that Solaris 10 has it"
        elif [ -n "$portable" ] && [ -n "${checked[$name]:-}" ]; then
            fail "$bin: imports $sym in the portable build: its fallback must stand in for it"
        fi
    done < <("$nm" -D --undefined-only "$bin")
    echo "$bin: $n imports"
done
exit "$failed"
