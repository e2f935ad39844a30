# SPDX-License-Identifier: Apache-2.0
# Moving a small deployment to a new key table with the recipe of docs/operations.md; sourced by
# cli_test.sh, whose helpers (t, run, fail, same_file, line_of, keyed_md5_of, model_mangle) it uses.
# shellcheck disable=SC2154  # cli_test.sh sets work

section_rekey() {
    t "old key table" 0 "" "" "$V" keygen old.key
    t "new key table" 0 "" "" "$V" keygen new.key

    # The deployment under the old table: stored mangled strings ("FIRST SECOND HEX" a line), an
    # empty text and one that ends with a carriage return among them, and two keyed files.
    local texts=("hunter2" $'s3cret p\xc3\xa4ssword' "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
        "" $'dos line\r')
    local firsts=(server mail app app web) seconds=(db relay orders empty crlf) i
    : >values
    for i in "${!texts[@]}"; do
        printf '%s %s %s\n' "${firsts[i]}" "${seconds[i]}" \
            "$(printf '%s\n' "${texts[i]}" |
                VMANGLE_KEY_FILE=old.key "$V" mangle --allow-empty --keep-cr "${firsts[i]}" "${seconds[i]}")" >>values
    done
    local app=$'host=db.example\nport=5432\n' db=$'user=orders\n'
    printf '%s' "$app" >app.conf
    printf '%s' "$db" >db.conf
    VMANGLE_KEY_FILE=old.key "$V" sign --keyed app.conf db.conf || fail "signing under the old table"

    # The recipe, as docs/operations.md gives it: its script, and the loop over the keyed files.
    sed -n '/^   ```bash$/,/^   ```$/{ /```/d; s/^   //; p; }' "$HERE/../../docs/operations.md" >remangle
    grep -q '^#!/bin/bash$' remangle || fail "rekey: docs/operations.md gives no remangle script"
    local path
    path=$(dirname "$V"):$PATH
    PATH=$path t "rekey: remangle" 0 "remangle: ${#texts[@]} values moved into values.new"$'\n' "" \
        bash remangle old.key new.key values
    [ "$(stat -c %a values.new)" = 600 ] || fail "rekey: values.new has mode $(stat -c %a values.new)"
    # A last line without its line feed is moved too.
    head -c -1 values >unended
    PATH=$path t "rekey: remangle, last line unended" 0 $'remangle: 5 values moved into unended.new\n' "" \
        bash remangle old.key new.key unended
    cmp -s unended.new values.new || fail "rekey: unended.new differs from values.new"
    # A value that does not go through leaves no output and no partial file, and its line is named: a
    # string that is not hex, and a text holding a line feed, which the tool's one line cannot carry.
    local bad why
    while IFS=$'\t' read -r bad why; do
        { head -n 2 values; echo "$bad"; tail -n 1 values; } >broken
        PATH=$path t "rekey: remangle refuses ${bad% *}" 1 "" "$why${why:+
}^remangle: broken, line 3: not moved; broken.new not written$" bash remangle old.key new.key broken
        if ls broken.new* >/dev/null 2>&1; then fail "rekey: remangle of broken left $(ls broken.new*)"; fi
    done <<EOF
web hex zz	^vmangle: unmangle: .*$
web lf $(model_mangle web lf $'two\nlines' "$work/old.key")	
EOF
    local f
    for f in app.conf db.conf; do
        VMANGLE_KEY_FILE=old.key "$V" verify --keyed --quiet "$f" &&
            VMANGLE_KEY_FILE=new.key "$V" sign --keyed --replace "$f" || fail "re-signing $f"
    done

    i=0
    while read -r first second hex; do
        [ "$hex" = "$(model_mangle "$first" "$second" "${texts[i]}" "$work/new.key")" ] ||
            fail "rekey: $first $second is not the text mangled under the new table: $hex"
        i=$((i + 1))
    done <values.new
    [ "$i" = "${#texts[@]}" ] || fail "rekey: $i values after the rotation, expected ${#texts[@]}"
    same_file "rekey: app.conf" app.conf "$app$(line_of "$(printf '%s' "$app" | keyed_md5_of "$work/new.key")")"$'\n'
    same_file "rekey: db.conf" db.conf "$db$(line_of "$(printf '%s' "$db" | keyed_md5_of "$work/new.key")")"$'\n'
    VMANGLE_KEY_FILE=new.key t "rekey: the files verify under the new table" 0 "" "" \
        "$V" verify --keyed --quiet app.conf db.conf
    VMANGLE_KEY_FILE=old.key t "rekey: and not under the old one" 1 $'app.conf: FAILED\ndb.conf: FAILED\n' \
        "^vmangle: verify: 2 of 2 files FAILED$" "$V" verify --keyed app.conf db.conf
}
