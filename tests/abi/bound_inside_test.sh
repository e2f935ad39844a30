#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails on any relocation of the library that names one of its exported functions: each such call
# would reach a host's function of the same name. MD5DebugFD, the one exported variable, is the
# exception: a host that reads or sets it must share the library's.
# bound_inside_test.sh READELF MAPFILE LIBRARY
set -euo pipefail
readelf=$1 map=$2 lib=$3
names=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);[[:space:]]*$/\1/p' "$map")
[ "$(grep -c . <<<"$names")" -gt 1 ] || { echo "no names read from $map"; exit 1; }
relocs=$("$readelf" -rW "$lib")
grep -q 'Relocation section' <<<"$relocs" || { echo "no relocations read from $lib"; exit 1; }
status=0
for name in $names; do
    [ "$name" = MD5DebugFD ] && continue
    # The symbol column, with any version after '@'.
    if awk -v n="$name" '$5 == n || index($5, n "@") == 1 { found = 1 } END { exit !found }' <<<"$relocs"; then
        echo "a relocation names the exported $name"
        status=1
    fi
done
exit $status
