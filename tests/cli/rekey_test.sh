# SPDX-License-Identifier: Apache-2.0
# Rotating the key table: the steps of docs/operations.md run as the page gives them (rekey), and
# sign --from-key-file and remangle on a deployment with files and values that cannot be rotated
# (rotate); sourced by cli_test.sh, whose helpers (t, run, fail, same_file, line_of, keyed_md5_of,
# model_mangle) and edit_test.sh's (signed_text, keep, as_kept, no_leftovers) it uses.
# shellcheck disable=SC2154  # cli_test.sh sets work

# The texts of the stored values: a canary first, an empty text, one that ends with a carriage return
# and one of 64 bytes among them.
rotation_texts=("canary-2027" "hunter2" $'s3cret p\xc3\xa4ssword' ""
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" $'dos line\r')

# mangled_values KEY_FILE: the texts mangled under KEY_FILE with the key strings "app orders", one a line.
mangled_values() {
    local text
    for text in "${rotation_texts[@]}"; do
        printf '%s\n' "$text" | VMANGLE_KEY_FILE=$1 "$V" mangle --allow-empty --keep-cr app orders || return 1
    done
}

# check_values NAME FILE KEY_FILE: FILE holds the texts mangled under KEY_FILE, each of which unmangles
# under it to its text.
check_values() {
    local i=0 hex
    while read -r hex; do
        [ "$hex" = "$(model_mangle app orders "${rotation_texts[i]}" "$3")" ] ||
            fail "$1: line $((i + 1)) is not its text mangled under the new table: $hex"
        [ "$("$V" unmangle --key-file="$3" app orders "$hex"; echo x)" = "${rotation_texts[i]}"$'\nx' ] ||
            fail "$1: line $((i + 1)) does not unmangle to its text under the new table"
        i=$((i + 1))
    done <"$2"
    [ "$i" = "${#rotation_texts[@]}" ] || fail "$1: $i values, expected ${#rotation_texts[@]}"
}

# is_rotated NAME FILE TEXT KEY_FILE: FILE holds TEXT and one digest line under KEY_FILE.
is_rotated() {
    same_file "$1" "$2" "$3$(line_of "$(printf '%s' "$3" | keyed_md5_of "$4")")"$'\n'
}

section_rekey() {
    # The deployment in the page's paths, below the work directory: the old table, two keyed files and
    # the stored values.
    mkdir -p etc/vmangle etc/app
    local old=$work/etc/vmangle/keyblocks
    "$V" keygen "$old" >/dev/null || fail "rekey: keygen"
    local app=$'host=db.example\nport=5432\n' db=$'user=orders\n'
    printf '%s' "$app" >etc/app/app.conf
    printf '%s' "$db" >etc/app/db.conf
    VMANGLE_KEY_FILE=$old "$V" sign --keyed etc/app/app.conf etc/app/db.conf || fail "rekey: signing under the old table"
    mangled_values "$old" >etc/app/values || fail "rekey: mangling under the old table"
    cp "$old" old.copy

    # The page's blocks, in order, as one script. The test's user stands for the service account: it
    # owns the tables, so runuser and chown drop out.
    awk '/^## Rotating the key table/ { on = 1; next } /^## / { on = 0 } on' "$HERE/../../docs/operations.md" |
        sed -n '/^   ```sh$/,/^   ```$/{ /```/d; s/^   //; p; }' |
        sed "s|/etc/|$work/etc/|g; s|runuser -u app -- ||; /^chown app /d" >recipe
    grep -q 'vmangle sign --replace --keyed --from-key-file=' recipe && grep -q 'vmangle remangle --from-key-file=' recipe ||
        fail "rekey: docs/operations.md does not rotate with sign --from-key-file and remangle"
    PATH=$(dirname "$V"):$PATH VMANGLE_KEY_FILE=$old run bash -e recipe
    [ "$rc" = 0 ] || fail "rekey: the steps exit with $rc: $err"
    printf '%s' "$err" | grep -Eqx 'vmangle: sign: 2 rotated, 0 already rotated, 0 refused' ||
        fail "rekey: no summary of the rotation: $err"

    # The new table is in the old one's place, the old one beside it, the files and values rotated.
    cmp -s old.copy "$old.old" || fail "rekey: the old table is not kept beside the new one"
    [ ! -e etc/vmangle/keyblocks.new ] && [ ! -e etc/app/values.new ] || fail "rekey: files left behind"
    check_values "rekey: values" etc/app/values "$old"
    is_rotated "rekey: app.conf" etc/app/app.conf "$app" "$old"
    is_rotated "rekey: db.conf" etc/app/db.conf "$db" "$old"
    VMANGLE_KEY_FILE=$old.old t "rekey: the files do not verify under the old table" 1 \
        $'etc/app/app.conf: FAILED\netc/app/db.conf: FAILED\n' "^vmangle: verify: 2 of 2 files FAILED$" \
        "$V" verify --keyed etc/app/app.conf etc/app/db.conf
}

section_rotate() {
    "$V" keygen new.key >/dev/null || fail "keygen new.key"
    local old=$work/key new=$work/new.key  # the test's table is the old one
    local rotate=("$V" sign --replace --keyed --from-key-file="$old" --key-file="$new")

    # Files: two signed under the old table (one in a subdirectory, one of mode 0640), one rotated
    # already, one changed since it was signed, one signed plainly and one unsigned.
    mkdir -p tree/sub
    local a=$'a=1\n' b=$'b=2\n' c=$'c=3\n'
    signed_text "$a" keyed >tree/a.conf
    chmod 640 tree/a.conf
    signed_text "$b" keyed >tree/sub/b.conf
    printf '%s' "$c" >tree/c.conf
    VMANGLE_KEY_FILE=$new "$V" sign --keyed tree/c.conf || fail "rotate: signing c.conf under the new table"
    signed_text $'d=4\n' keyed | sed 's/d=4/d=5/' >tree/d.conf
    signed_text $'e=5\n' >tree/e.conf
    printf 'f=6\n' >tree/f.conf
    local f
    for f in c d e f; do keep "tree/$f.conf"; done
    find tree -name '*.conf' -print0 | sort -z >list
    t "rotate: files" 1 $'tree/a.conf: rotated\ntree/c.conf: already rotated\ntree/d.conf: refused
tree/e.conf: refused\ntree/f.conf: refused\ntree/sub/b.conf: rotated\n' \
        "^vmangle: tree/d.conf: verifies under neither the old key table nor the new; not rotated$
^vmangle: tree/e.conf: is signed without --keyed; not rotated$
^vmangle: tree/f.conf: has no digest line; not rotated$
^vmangle: sign: 2 rotated, 1 already rotated, 3 refused$" "${rotate[@]}" --files-from=list --null
    is_rotated "rotate: a.conf" tree/a.conf "$a" "$new"
    is_rotated "rotate: b.conf" tree/sub/b.conf "$b" "$new"
    [ "$(stat -c %a tree/a.conf)" = 640 ] || fail "rotate: a.conf has mode $(stat -c %a tree/a.conf)"
    for f in c d e f; do as_kept "rotate: $f.conf" "tree/$f.conf"; done
    no_leftovers "rotate" tree
    no_leftovers "rotate" tree/sub
    VMANGLE_KEY_FILE=$new t "rotate: the rotated files verify under the new table" 0 "" "" \
        "$V" verify --keyed --quiet tree/a.conf tree/sub/b.conf tree/c.conf
    t "rotate: and not under the old one" 1 $'tree/a.conf: FAILED\ntree/sub/b.conf: FAILED\n' \
        "^vmangle: verify: 2 of 2 files FAILED$" "$V" verify --keyed tree/a.conf tree/sub/b.conf
    t "rotate: a second run, --json; an error wins over a refusal" 2 '{"file": "tree/a.conf", "status": "already rotated"}
{"file": "tree/d.conf", "status": "refused"}
{"file": "missing.conf", "status": "error"}
' "^vmangle: tree/d.conf: verifies under neither .*$
^vmangle: missing.conf: cannot open for update: No such file or directory$
^vmangle: sign: 0 rotated, 1 already rotated, 1 refused, 1 not rotated for an error$" \
        "${rotate[@]}" --json tree/a.conf tree/d.conf missing.conf

    # A writer that takes no lock appends after the check and before the copy: the file is not rotated,
    # and what it wrote is neither lost nor signed. The copy's creation, found in a trace of a first
    # rotation, is held until the append is done.
    if strace -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null; then
        # LeakSanitizer cannot run under strace.
        local traced=(env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -e trace=openat)
        signed_text "$a" keyed >late.conf
        "${traced[@]}" -o late.trace "${rotate[@]}" late.conf >/dev/null 2>&1
        local n pid i
        n=$(grep -n '\.vmangle\.' late.trace | head -n 1 | cut -d: -f1)
        signed_text "$a" keyed >late.conf
        "${traced[@]}" -o /dev/null -e inject=openat:delay_exit=3000000:when="$n" \
            "${rotate[@]}" late.conf >late.out 2>late.err &
        pid=$!
        for ((i = 0; i < 400; i++)); do
            [ -n "$(find . -maxdepth 1 -name '.vmangle.??????')" ] && break
            sleep 0.01
        done
        printf 'x=9\n' >>late.conf
        rc=0
        wait "$pid" || rc=$?
        [ "$rc" = 2 ] || fail "rotate: an append after the check: exit status $rc"
        grep -qx 'vmangle: late.conf: changed while it was being checked; not rotated' late.err ||
            fail "rotate: an append after the check: $(cat late.err)"
        same_file "rotate: an append after the check" late.conf "$(signed_text "$a" keyed)"$'\nx=9\n'
        no_leftovers "rotate: an append after the check" .
    fi

    # What is refused before any file is touched.
    keep tree/d.conf
    ln "$old" old.link
    cp "$old" loose.key && chmod 644 loose.key
    local usage="; try 'vmangle sign --help'$"
    t "rotate: the same table under another name" 2 "" "^vmangle: sign: --from-key-file names the new key table's file; rotate to another table$usage" \
        "$V" sign --replace --keyed --from-key-file=old.link tree/d.conf
    t "rotate: an old table of mode 0644" 2 "" "^vmangle: key file loose.key: mode 0644 .* \(--from-key-file\)$" \
        "${rotate[@]/#--from-key-file=*/--from-key-file=loose.key}" tree/d.conf
    t "rotate: without --replace" 2 "" "^vmangle: sign: --from-key-file needs --replace and --keyed$usage" \
        "$V" sign --keyed --from-key-file="$old" --key-file="$new" tree/d.conf
    t "rotate: --json without --from-key-file" 2 "" "^vmangle: sign: --json applies to --from-key-file$usage" \
        "$V" sign --json tree/d.conf
    as_kept "rotate: refused uses" tree/d.conf

    # Values: a list with lines that are not mangled strings among them, each named and passed over.
    local want
    want=$(mangled_values "$new"; echo x)
    want=${want%x}
    mangled_values "$old" >values
    { head -n 2 values; echo zz; head -n 4 values | tail -n 2; echo; tail -n 2 values | head -n 1
        printf '%0130d\n' 0; tail -n 1 values; } >listed
    t "remangle: a list" 2 "$want" "^vmangle: remangle: line 3: not a mangled string: .*$
^vmangle: remangle: line 6: not a mangled string: .*$
^vmangle: remangle: line 8: not a mangled string: .*$" \
        "$V" remangle --from-key-file="$old" --key-file="$new" --expect=canary-2027 app orders <listed
    printf '%s' "$out" >values.new
    check_values "remangle: a list" values.new "$new"
    t "remangle: HEX" 0 "$(head -n 2 values.new | tail -n 1)"$'\n' "" \
        "$V" remangle --from-key-file="$old" --key-file="$new" app orders "$(head -n 2 values | tail -n 1)"
    local refused="^vmangle: remangle: line 1: the first value does not unmangle to the --expect text .*; nothing remangled$"
    t "remangle: another canary" 1 "" "$refused" \
        "$V" remangle --from-key-file="$old" --key-file="$new" --expect=canary-2026 app orders <values
    t "remangle: a wrong old table" 1 "" "$refused" \
        "$V" remangle --from-key-file="$new" --key-file="$old" --expect=canary-2027 app orders <values
    t "remangle: other key strings" 1 "" "$refused" \
        "$V" remangle --from-key-file="$old" --key-file="$new" --expect=canary-2027 app order <values
    t "remangle: the same table" 2 "" "^vmangle: remangle: --from-key-file names the new key table's file; .*$" \
        "$V" remangle --from-key-file=old.link app orders <values

    # Interrupted, remangle leaves whole lines behind, those of the values before.
    mkfifo slow
    { head -n 2 values; sleep 30; tail -n +3 values; } >slow &
    local feeder=$! pid i
    "$V" remangle --from-key-file="$old" --key-file="$new" app orders <slow >partial &
    pid=$!
    for ((i = 0; i < 200; i++)); do
        [ -f partial ] && [ "$(wc -l <partial)" = 2 ] && break
        sleep 0.02
    done
    kill -TERM "$pid"
    rc=0
    wait "$pid" || rc=$?
    kill "$feeder" 2>/dev/null
    wait "$feeder" 2>/dev/null
    [ "$rc" = 143 ] || fail "remangle: SIGTERM: exit status $rc"
    cmp -s partial <(head -n 2 values.new) || fail "remangle: SIGTERM left $(printf '%q' "$(cat partial)")"
}
