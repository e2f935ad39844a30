#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails on a run path entry that the loader resolves against the working directory: an empty one (a
# leading, trailing or doubled colon) or one that starts neither at / nor at $ORIGIN.
# runpath_test.sh READELF FILE...
set -euo pipefail
readelf=$1
shift

# Absolute, or below the object's own directory ($ORIGIN, also spelt ${ORIGIN}).
anchored='^(/|[$]ORIGIN(/|$)|[$][{]ORIGIN[}](/|$))'
failed=0
for f in "$@"; do
    dynamic=$("$readelf" -dW "$f")
    while read -r tag path; do
        echo "$f: $tag [$path]"
        # The colon appended keeps a trailing empty entry, which read would drop.
        IFS=: read -r -a entries <<<"$path:"
        for entry in "${entries[@]}"; do
            if [[ -z $entry || ! $entry =~ $anchored ]]; then
                echo "$f: $tag [$path] has the entry '$entry', which names the working directory" >&2
                failed=1
            fi
        done
    done < <(sed -nE 's/.*\((RPATH|RUNPATH)\).*: \[(.*)\]$/\1 \2/p' <<<"$dynamic")
done
exit "$failed"
