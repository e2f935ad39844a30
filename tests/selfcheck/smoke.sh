# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# The build's smoke run of the tool: keycheck, sign and verify plain and keyed, a changed file
# failing, and mangle/unmangle, each result against the published vectors. POSIX sh and the tool alone.
# Usage: sh smoke.sh VMANGLE KEY_FILE VECTORS WORKDIR   (WORKDIR is made afresh and removed after)

# In a POSIX shell, also on Solaris (no $(...) before this: Bourne syntax).
here=`dirname "$0"`
. "$here/../../mk/posix_sh.sh"
set -u

if [ $# -ne 4 ]; then
    echo "usage: smoke.sh VMANGLE KEY_FILE VECTORS WORKDIR" >&2
    exit 2
fi
V=$1
VECTORS=$3
W=$4
VMANGLE_KEY_FILE=$2
LC_ALL=C
export VMANGLE_KEY_FILE LC_ALL
rm -rf "$W" && mkdir -p "$W" || exit 2
passed=0
failed=0

# t NAME STATUS EXPECTED CMD...: CMD must exit with STATUS and print exactly EXPECTED (one line or
# none) on standard output.
t() {
    name=$1 want_rc=$2 want_out=$3
    shift 3
    "$@" >"$W/out" 2>"$W/err" </dev/null
    rc=$?
    out=$(cat "$W/out")
    if [ "$rc" = "$want_rc" ] && [ "$out" = "$want_out" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $name: exit status $rc (expected $want_rc), output '$out' (expected '$want_out')," \
            "error '$(head -n 1 "$W/err")'"
    fi
}

# The published digest lines of the file "a=1\nb=2\n" and the mangled string of "hunter2".
two_lines='s/^file "two-lines" "a=1\\nb=2\\n" "\([^"]*\)\\n" "\([^"]*\)\\n"$/'
plain_line=$(sed -n "$two_lines\\1/p" "$VECTORS")
keyed_line=$(sed -n "$two_lines\\2/p" "$VECTORS")
mangled=$(sed -n 's/^mangle "server" "db" "hunter2" \([0-9a-f]*\)$/\1/p' "$VECTORS")
if [ -z "$plain_line" ] || [ -z "$keyed_line" ] || [ -z "$mangled" ]; then
    echo "smoke.sh: the vectors lack the two-lines file or the hunter2 mangle record" >&2
    exit 2
fi

t "keycheck" 0 "key table ready" "$V" keycheck

printf 'a=1\nb=2\n' >"$W/plain.conf"
t "sign" 0 "" "$V" sign "$W/plain.conf"
t "sign appends the published digest line" 0 "$plain_line" tail -n 1 "$W/plain.conf"
t "verify" 0 "$W/plain.conf: OK" "$V" verify "$W/plain.conf"
t "verify --keyed a plain line" 1 "$W/plain.conf: FAILED" "$V" verify --keyed "$W/plain.conf"

printf 'a=1\nb=2\n' >"$W/keyed.conf"
t "sign --keyed" 0 "" "$V" sign --keyed "$W/keyed.conf"
t "sign --keyed appends the published digest line" 0 "$keyed_line" tail -n 1 "$W/keyed.conf"
t "verify --keyed" 0 "$W/keyed.conf: OK" "$V" verify --keyed "$W/keyed.conf"

sed 's/^b=2$/b=3/' "$W/plain.conf" >"$W/changed.conf"
t "a changed file fails" 1 "$W/changed.conf: FAILED" "$V" verify "$W/changed.conf"

echo hunter2 >"$W/text"
t "mangle" 0 "$mangled" sh -c '"$1" mangle server db <"$2"' sh "$V" "$W/text"
t "unmangle" 0 "hunter2" "$V" unmangle server db "$mangled"
t "unmangle under other key strings" 1 "" sh -c '"$1" unmangle server dc "$2" | grep "^hunter2$"' sh "$V" "$mangled"

rm -rf "$W"
echo "tool: $passed passed, $failed failed"
[ "$failed" = 0 ]
