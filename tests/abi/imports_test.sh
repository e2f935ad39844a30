#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails on any dynamic symbol that the library or the tool imports and the allowlist does not take.
# The tool is judged by its object files, since it links the C++ runtime in: what that runtime imports
# is the platform's own build of it, GCC's on Solaris, glibc's needs here. A tool given as a linked
# program is judged by its dynamic imports.
# With --libc-map, each name also stands in Solaris libc's version map (its amd64 symbols) under
# SUNW_1.22, Solaris 10's, or an older version, unless it is marked `checked`; names of the compiler's
# and the C runtime's (`startup`) have other names there. Exits 77 (CTest: skipped) without the map.
# imports_test.sh [--libc-map MAPFILE] NM ALLOWLIST LIBRARY TOOL... [portable]: with `portable`, names
# marked `checked` fail too.
set -euo pipefail
map=
if [ "$1" = --libc-map ]; then
    map=$2
    shift 2
    if [ ! -f "$map" ]; then
        echo "SKIPPED: no libc version map at $map"
        exit 77
    fi
fi
nm=$1 list=$2 lib=$3
shift 3
portable=
if [ "${*: -1}" = portable ]; then
    portable=portable
    set -- "${@:1:$#-1}"
fi
# CTest passes a list of object files as one argument, separated by semicolons.
tools=()
IFS=';' read -r -a tools <<<"$(IFS=';'; echo "$*")"
for f in "${tools[@]}"; do
    [ -f "$f" ] || { echo "no such file: $f" >&2; exit 1; }
done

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

# The map's names for amd64, each with its version; those above SUNW_1.22's block came after Solaris
# 10, and SUNWprivate is no interface to build on.
declare -A libc_version libc_late
if [ -n "$map" ]; then
    while read -r name version late; do
        libc_version[$name]=$version
        [ "$late" = 0 ] || libc_late[$name]=1
    done < <(awk '
        # A $if condition: identifiers joined by && and ||, each perhaps negated with !.
        function holds(expr,   any, all, n, m, i, j, t, v) {
            n = split(expr, any, /\|\|/)
            for (i = 1; i <= n; i++) {
                m = split(any[i], all, /&&/); v = 1
                for (j = 1; j <= m; j++) {
                    t = all[j]; gsub(/[ \t]/, "", t)
                    if (substr(t, 1, 1) == "!") { if (t ~ /^!(_x86|_ELF64|amd64)$/) v = 0 }
                    else if (t !~ /^(_x86|_ELF64|amd64)$/) v = 0
                }
                if (v) return 1
            }
            return 0
        }
        BEGIN { depth = 0; on[0] = 1; late = 1 }
        /^\$if/ { c = holds(substr($0, 4)); depth++; taken[depth] = c; on[depth] = on[depth - 1] && c; next }
        /^\$elif/ { c = !taken[depth] && holds(substr($0, 6)); if (c) taken[depth] = 1; on[depth] = on[depth - 1] && c; next }
        /^\$else/ { c = !taken[depth]; taken[depth] = 1; on[depth] = on[depth - 1] && c; next }
        /^\$endif/ { depth--; next }
        !on[depth] { next }
        /^SYMBOL_VERSION/ { version = $2; if (version == "SUNW_1.22") late = 0; next }
        version != "" && /^[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*[;{]/ {
            name = $1; sub(/[;{].*/, "", name)
            print name, version, (late || version ~ /private/) ? 1 : 0
        }' "$map")
    [ "${#libc_version[@]}" -gt 0 ] || { echo "$map: no names found" >&2; exit 1; }
fi

# The names that one of the tool's object files defines for another.
declare -A own
for obj in "${tools[@]}"; do
    [ "$(od -An -j16 -N1 -tu1 "$obj" | tr -d ' ')" = 1 ] || continue  # ELF type 1: an object file
    while read -r _ _ sym; do own[$sym]=1; done < <("$nm" --defined-only "$obj")
done
# imports FILE: the names FILE takes from shared objects, one a line with its version after an @.
imports() {
    if [ "$(od -An -j16 -N1 -tu1 "$1" | tr -d ' ')" = 1 ]; then
        "$nm" --undefined-only "$1" | while read -r _ sym; do [ -n "${own[$sym]:-}" ] || echo "- $sym"; done
    else
        "$nm" -D --undefined-only "$1"
    fi
}

failed=0
fail() {
    echo "$1" >&2
    failed=1
}
for bin in "$lib" "${tools[@]}"; do
    n=0
    while read -r _ sym; do
        n=$((n + 1))
        name=${sym%%@*} version=
        [ "$name" = "$sym" ] || version=${sym#*@}
        version=${version#@}
        # The C++ runtime: by version in a linked file; in an object file, where names carry no version,
        # every mangled name left undefined and the runtime's support and unwinding entry points.
        if [[ $version == @(GLIBCXX_|CXXABI_|GCC_)* ||
              ( -z $version && $name == @(_Z*|__cxa_*|__gxx_personality_*|_Unwind_*) ) ]]; then
            [ "$bin" != "$lib" ] || fail "$bin: imports $sym from the C++ runtime, which the library must not need"
            continue
        fi
        if [ "$bin" != "$lib" ] && [ -n "${exports[$name]:-}" ]; then continue; fi
        [[ $name =~ ^__(.+)_chk$ ]] && name=${BASH_REMATCH[1]}
        [[ $name =~ ^__isoc(99|23)_(.+)$ ]] && name=${BASH_REMATCH[2]}
        if [ -z "${section[$name]:-}" ]; then
            fail "$bin: imports $sym, which $list does not list: check that Solaris 10 has it"
        elif [ -n "$portable" ] && [ -n "${checked[$name]:-}" ]; then
            fail "$bin: imports $sym in the portable build: its fallback must stand in for it"
        elif [ -z "$map" ] || [ -n "${checked[$name]:-}" ] || [ "${section[$name]}" = startup ]; then
            :
        elif [ -z "${libc_version[$name]:-}" ]; then
            fail "$bin: imports $sym, which Solaris libc does not have ($map)"
        elif [ -n "${libc_late[$name]:-}" ]; then
            fail "$bin: imports $sym, which Solaris libc has from ${libc_version[$name]}, not SUNW_1.22 (Solaris 10) or older: it needs a configure check and a fallback"
        fi
    done < <(imports "$bin")
    echo "$bin: $n imports"
done
exit "$failed"
