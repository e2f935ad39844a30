#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails unless each file carries, in its own code, the hardening that CHECKS names (comma-separated):
# stack-protector (imports __stack_chk_fail), fortify (imports a fortified __X_chk call), stack-clash
# (probes each page of a large frame as it grows the stack) and cf-protection (its exported functions
# and main begin with endbr64, the mark of an indirect branch target).
# hardening_test.sh NM OBJDUMP CHECKS FILE...
set -euo pipefail
nm=$1 objdump=$2 checks=,$3,
shift 3

failed=0
fail() {
    echo "$1" >&2
    failed=1
}
for f in "$@"; do
    imports=$("$nm" -D --undefined-only "$f" | awk '{ sub(/@.*/, "", $2); print $2 }')
    code=$("$objdump" -d --no-show-raw-insn "$f")
    if [[ $checks == *,stack-protector,* ]]; then
        grep -qx __stack_chk_fail <<<"$imports" || fail "$f: no stack protector: __stack_chk_fail is not imported"
    fi
    if [[ $checks == *,fortify,* ]]; then
        fortified=$(grep -E '^__.+_chk$' <<<"$imports" | grep -vx __stack_chk_fail | tr '\n' ' ' || true)
        echo "$f: fortified calls: ${fortified:-none}"
        [ -n "$fortified" ] || fail "$f: not fortified: no __X_chk call is imported"
    fi
    if [[ $checks == *,stack-clash,* ]]; then
        probes=$(awk '/sub +\$0x1000,%rsp$/ { page = 1; next }
                      page && /(or|mov)q +\$0x0,\(%rsp\)$/ { n++ }
                      { page = 0 }
                      END { print n + 0 }' <<<"$code")
        echo "$f: stack clash probes: $probes"
        [ "$probes" -gt 0 ] || fail "$f: no stack clash protection: no page of a large frame is probed"
    fi
    if [[ $checks == *,cf-protection,* ]]; then
        entries=$(awk '/^[0-9a-f]+ <[^>]+>:$/ { name = substr($2, 2, length($2) - 3); next }
                       name != "" && /^ +[0-9a-f]+:/ { print name, $2; name = "" }' <<<"$code")
        # A library's exported functions; a program's main only: what a program exports (all of it in a
        # sanitizer build) includes the C++ runtime it links statically, not ours to mark.
        functions=
        if readelf -d "$f" | grep -q '(SONAME)'; then
            functions=$("$nm" -D --defined-only "$f" | awk '$2 == "T" { sub(/@.*/, "", $3); print $3 }')
        fi
        if "$nm" "$f" 2>/dev/null | awk '$2 == "T" && $3 == "main" { found = 1 } END { exit !found }'; then
            functions+=$'\nmain'
        fi
        [ -n "$functions" ] || fail "$f: no exported function and no main to check for endbr64"
        for fn in $functions; do
            first=$(awk -v fn="$fn" '$1 == fn { print $2; exit }' <<<"$entries")
            [ "$first" = endbr64 ] || fail "$f: $fn begins with '${first:-nothing}', not endbr64"
        done
    fi
done
exit "$failed"
