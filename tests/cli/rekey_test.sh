# SPDX-License-Identifier: Apache-2.0
# Moving a small deployment to a new key table with the recipe of docs/operations.md; sourced by
# cli_test.sh, whose helpers (t, run, fail, same_file, line_of, keyed_md5_of, model_mangle) it uses.

section_rekey() {
    t "old key table" 0 "" "" "$V" keygen old.key
    t "new key table" 0 "" "" "$V" keygen new.key

    # The deployment under the old table: stored mangled strings ("FIRST SECOND HEX" a line) and two
    # keyed files.
    local texts=("hunter2" $'s3cret p\xc3\xa4ssword' "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
    local firsts=(server mail app) seconds=(db relay orders) i
    : >values
    for i in 0 1 2; do
        printf '%s %s %s\n' "${firsts[i]}" "${seconds[i]}" \
            "$(printf '%s\n' "${texts[i]}" | VMANGLE_KEY_FILE=old.key "$V" mangle "${firsts[i]}" "${seconds[i]}")" >>values
    done
    local app=$'host=db.example\nport=5432\n' db=$'user=orders\n'
    printf '%s' "$app" >app.conf
    printf '%s' "$db" >db.conf
    VMANGLE_KEY_FILE=old.key "$V" sign --keyed app.conf db.conf || fail "signing under the old table"

    # The recipe, as docs/operations.md gives it.
    local first second hex new
    while read -r first second hex; do
        new=$(VMANGLE_KEY_FILE=old.key "$V" unmangle "$first" "$second" "$hex" |
            VMANGLE_KEY_FILE=new.key "$V" mangle "$first" "$second") || fail "re-mangling $first $second"
        printf '%s %s %s\n' "$first" "$second" "$new"
    done <values >values.new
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
    [ "$i" = 3 ] || fail "rekey: $i values after the rotation, expected 3"
    same_file "rekey: app.conf" app.conf "$app$(line_of "$(printf '%s' "$app" | keyed_md5_of "$work/new.key")")"$'\n'
    same_file "rekey: db.conf" db.conf "$db$(line_of "$(printf '%s' "$db" | keyed_md5_of "$work/new.key")")"$'\n'
    VMANGLE_KEY_FILE=new.key t "rekey: the files verify under the new table" 0 "" "" \
        "$V" verify --keyed --quiet app.conf db.conf
    VMANGLE_KEY_FILE=old.key t "rekey: and not under the old one" 1 $'app.conf: FAILED\ndb.conf: FAILED\n' \
        "^vmangle: verify: 2 of 2 files FAILED$" "$V" verify --keyed app.conf db.conf
}
