# SPDX-License-Identifier: Apache-2.0
# The edit command and sign --replace, driven with scripted editors; sourced by cli_test.sh, whose
# helpers (t, run, fail, same_file, line_of, md5_of, keyed_md5_of) it uses.
# shellcheck disable=SC2154  # cli_test.sh sets work and err

# editor NAME BODY: a shell script $work/bin/NAME that an edit runs as its editor, the file in $1.
editor() {
    mkdir -p "$work/bin"
    printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}

# signed_text TEXT [keyed]: TEXT followed by its plain or keyed digest line.
signed_text() {
    local d
    if [ "${2:-}" = keyed ]; then d=$(printf '%s' "$1" | keyed_md5_of); else d=$(printf '%s' "$1" | md5_of); fi
    printf '%s%s\n' "$1" "$(line_of "$d")"
}

# is_signed NAME FILE TEXT [keyed]: FILE holds TEXT and its digest line, nothing else.
is_signed() {
    same_file "$1" "$2" "$(signed_text "$3" "${4:-}")"$'\n'
}

# keep FILE: notes FILE's bytes, mode, owner, group and inode; as_kept NAME FILE checks they are the same.
keep() {
    cp "$1" "$1.kept"
    stat -c '%a %U %G %i' "$1" >"$1.kept-stat"
}
as_kept() {
    cmp -s "$2" "$2.kept" || fail "$1: $2 changed: $(printf '%q' "$(cat "$2")")"
    [ "$(stat -c '%a %U %G %i' "$2")" = "$(cat "$2.kept-stat")" ] ||
        fail "$1: $2 is now $(stat -c '%a %U %G %i' "$2"), was $(cat "$2.kept-stat")"
    rm -f "$2.kept" "$2.kept-stat"
}

# no_leftovers NAME DIR: no temporary file was left in DIR.
no_leftovers() {
    local left
    left=$(find "$2" -maxdepth 1 -name '.vmangle.??????' -newer "$work/key")
    [ -z "$left" ] || fail "$1: temporary files left: $left"
}

# read_only_dir DIR TEXT: DIR holding app.conf, TEXT signed, in a directory this user may not write,
# its bytes and mode noted with keep; sets the caller's `as` to the words that run the tool as that
# user. Root may write any directory, so root's tool then runs as nobody, from a copy of the tool and
# its library in the work directory: the checkout may lie below a directory that nobody may not enter.
read_only_dir() {
    mkdir "$1"
    signed_text "$2" >"$1/app.conf"
    as=("$V")
    if [ "$(id -u)" = 0 ]; then
        chown -R nobody:nogroup "$1"
        as_nobody
    fi
    chmod 555 "$1"
    keep "$1/app.conf"
}

# as_nobody: sets the caller's `as` to the words that run, as root, the tool as nobody (see read_only_dir).
as_nobody() {
    chmod 755 "$work"
    if [ ! -x "$work/nobody/vmangle" ]; then
        mkdir -p "$work/nobody"
        cp "$V" "$(ldd "$V" | awk '$1 ~ /^libVmangle/ { print $3 }')" "$work/nobody/"
    fi
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups
        env LD_LIBRARY_PATH="$work/nobody" "$work/nobody/vmangle")
}

# A user who may write a file of another's, or a file of its own in a group it is not in, in a
# directory of its own, cannot give the new file that owner or group: edit and sign --replace refuse,
# edit before the editor runs (one line, no edited text kept), and leave the file as it was; --force
# replaces it, owned by this user. Needs root, to run the tool as nobody.
owner_is_not_taken() {
    [ "$(id -u)" = 0 ] || return 0
    local text=$'a=1\nb=2\n' as cmd i
    as_nobody
    mkdir -p theirs
    chown nobody:nogroup theirs
    local -a cases=(
        # owner:group  mode  not kept  after --force
        root:nogroup   664   owner     "nobody:nogroup 664"
        nobody:root    660   group     "nobody:nogroup 600"
    )
    for ((i = 0; i < ${#cases[@]}; i += 4)); do
        for cmd in edit "sign --replace"; do
            signed_text "$text" >theirs/app.conf
            chown "${cases[i]}" theirs/app.conf
            chmod "${cases[i + 1]}" theirs/app.conf
            keep theirs/app.conf
            VISUAL=$work/bin/append t "$cmd: ${cases[i]}" 2 "" \
                "^vmangle: theirs/app.conf: cannot give the new file its ${cases[i + 2]}: Operation not permitted; not replaced \(--force" \
                "${as[@]}" $cmd theirs/app.conf
            as_kept "$cmd: ${cases[i]}" theirs/app.conf
            no_leftovers "$cmd: ${cases[i]}" theirs
            VISUAL=$work/bin/append t "$cmd --force: ${cases[i]}" 0 "" \
                "^vmangle: theirs/app.conf: the new file is owned by this user.*could not be kept$" \
                "${as[@]}" $cmd --force theirs/app.conf
            [ "$(stat -c '%U:%G %a' theirs/app.conf)" = "${cases[i + 3]}" ] ||
                fail "$cmd --force: ${cases[i]} is $(stat -c '%U:%G %a' theirs/app.conf)"
        done
    done
}

section_edit() {
    editor change 'sed -i "s/b=2/b=3/" "$1"'   # sed -i writes a new file in place of the copy
    editor append 'printf "c=3\n" >>"$1"'       # writes into the copy itself
    editor fail 'printf "c=3\n" >>"$1"; exit 3'
    editor marker 'touch "$0.ran"'
    editor killed 'kill -TERM $$'
    editor unfinished 'printf "\ny=2" >>"$1"'
    editor meanwhile "printf 'late=1\n' >>'$work/busy.conf'; printf 'c=3\n' >>\"\$1\""
    # Records what it was given: its arguments, the copy's (the last one) mode and text; then changes it.
    editor record 'printf "%s\n" "$@" >"$0.args"; for f; do :; done
stat -c %a "$f" >"$0.mode"; cat "$f" >"$0.text"; printf "c=3\n" >>"$f"'
    local text=$'a=1\nb=2\n' changed=$'a=1\nb=3\n'

    signed_text "$text" >app.conf
    chmod 640 app.conf
    VISUAL=$work/bin/change t "a change" 0 "" "" "$V" edit app.conf
    is_signed "a change is signed" app.conf "$changed"
    [ "$(stat -c %a app.conf)" = 640 ] || fail "a change: mode $(stat -c %a app.conf), expected 640"
    no_leftovers "a change" .

    # The copy: private, beside the file, without the digest lines wherever they stood; the editor's
    # words are its own arguments and the file name is never part of the command's text.
    local odd=$'odd \' "$(touch pwned)" name.conf'
    {
        printf 'a=1\n'
        line_of 00112233445566778899aabbccddeeff
        printf 'b=2\n'
    } >"$odd"
    printf '%s\n' "$(line_of "$(printf '%s' "$text" | md5_of)")" >>"$odd"
    VISUAL="$work/bin/record --opt 'two words'" t "the editor's arguments" 0 "" "" "$V" edit "$odd"
    local args
    mapfile -t args <"$work/bin/record.args"
    [ "${#args[@]}" = 3 ] && [ "${args[0]}" = --opt ] && [ "${args[1]}" = "two words" ] ||
        fail "the editor's arguments: $(printf '%q ' "${args[@]}")"
    case ${args[2]:-} in
    "$work/.vmangle."??????) ;;
    *) fail "the copy is not beside the file: ${args[2]:-}" ;;
    esac
    [ ! -e pwned ] || fail "the file name was run as a command"
    [ "$(cat "$work/bin/record.mode")" = 600 ] || fail "the copy has mode $(cat "$work/bin/record.mode")"
    same_file "the copy holds the text alone" "$work/bin/record.text" "$text"
    is_signed "the digest lines are replaced by one" "$odd" "${text}c=3"$'\n'
    no_leftovers "the editor's arguments" .

    # A digest line that the editor wrote is dropped with the others: no stale line above the fresh one.
    editor stale 'printf "c=3\n#VMD5_DIGEST=00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\nd=4\n" >>"$1"'
    signed_text "$text" >stale.conf
    VISUAL=$work/bin/stale t "a digest line from the editor" 0 "" "" "$V" edit stale.conf
    is_signed "a digest line from the editor is dropped" stale.conf "${text}c=3"$'\n'"d=4"$'\n'

    signed_text "$text" >same.conf
    keep same.conf
    # An editor that returns at once may have gone on in the background, and save later into a copy that
    # is gone: told. One that took its time is not.
    VISUAL=true t "no change, the editor returned at once" 0 "" \
        "^vmangle: same.conf: not changed; the editor returned within a second: one that goes on in the background must be told to wait \(such as -f or --wait\)$" \
        "$V" edit same.conf
    as_kept "no change, the editor returned at once" same.conf
    keep same.conf
    VISUAL="sleep 1.2; :" t "no change" 0 "" "^vmangle: same.conf: not changed$" "$V" edit same.conf
    as_kept "no change" same.conf
    keep same.conf
    VISUAL=$work/bin/fail t "the editor fails" 2 "" "^vmangle: same.conf: the editor failed with exit status 3" \
        "$V" edit same.conf
    as_kept "the editor fails" same.conf
    keep same.conf
    VISUAL=$work/bin/killed t "the editor is killed" 2 "" "same.conf: the editor was ended by signal 15" \
        "$V" edit same.conf
    as_kept "the editor is killed" same.conf
    no_leftovers "the editor fails" .
    # What the editor leaves at the copy's name is read only as a regular file of this user's with no
    # other name: not a copy removed, a FIFO (whose open must not wait) or a symbolic link.
    editor removes 'rm -f "$1"'
    editor fifo 'rm -f "$1"; mkfifo "$1"'
    editor symlink 'rm -f "$1"; ln -s "'"$work"'/same.conf" "$1"'
    local how want copy_re="$work/\.vmangle\.[^/]{6}"
    while IFS='|' read -r how want; do
        keep same.conf
        VISUAL=$work/bin/$how t "the editor leaves $how" 2 "" "^vmangle: same.conf: ${want//COPY/$copy_re}; not installed$" \
            "$V" edit same.conf
        as_kept "the editor leaves $how" same.conf
        no_leftovers "the editor leaves $how" .
    done <<'EOF'
removes|cannot open the edited copy COPY: No such file or directory
fifo|COPY is not a file of this user's with no other name
symlink|cannot open the edited copy COPY: Too many levels of symbolic links
EOF

    VISUAL='' EDITOR=$work/bin/append t "EDITOR when VISUAL is empty" 0 "" "" "$V" edit same.conf
    is_signed "EDITOR when VISUAL is empty" same.conf "${text}c=3"$'\n'

    signed_text "$text" >bad.conf
    sed -i 's/a=1/a=0/' bad.conf
    keep bad.conf
    rm -f "$work/bin/marker.ran"
    VISUAL=$work/bin/marker t "FAILED is refused" 1 "" "^vmangle: bad.conf: FAILED .*--force" "$V" edit bad.conf
    as_kept "FAILED is refused" bad.conf
    [ ! -e "$work/bin/marker.ran" ] || fail "FAILED is refused: the editor ran"
    VISUAL=$work/bin/append t "FAILED with --force" 0 "" "" "$V" edit --force bad.conf
    is_signed "FAILED with --force" bad.conf $'a=0\nb=2\nc=3\n'

    # A keyed file stays keyed unless told: without --keyed or --plain it is refused, even with --force.
    signed_text "$text" keyed >keyed.conf
    local force
    for force in "" --force; do
        keep keyed.conf
        rm -f "$work/bin/marker.ran"
        VISUAL=$work/bin/marker t "a keyed file edited plainly${force:+ $force}" 1 "" \
            "^vmangle: keyed.conf: is signed with --keyed; not edited \(--keyed keeps it keyed, --plain signs it plainly\)$" \
            "$V" edit $force keyed.conf
        as_kept "a keyed file edited plainly${force:+ $force}" keyed.conf
        [ ! -e "$work/bin/marker.ran" ] || fail "a keyed file edited plainly${force:+ $force}: the editor ran"
    done
    VISUAL=$work/bin/change t "keyed" 0 "" "" "$V" edit --keyed keyed.conf
    is_signed "keyed" keyed.conf "$changed" keyed
    VISUAL=$work/bin/append t "--plain signs a keyed file plainly" 0 "" "" "$V" edit --plain keyed.conf
    is_signed "--plain signs a keyed file plainly" keyed.conf "${changed}c=3"$'\n'
    VISUAL=$work/bin/append t "--keyed signs a plain file keyed" 0 "" "" "$V" edit --keyed keyed.conf
    is_signed "--keyed signs a plain file keyed" keyed.conf "${changed}c=3"$'\n'"c=3"$'\n' keyed
    t "--keyed and --plain" 2 "" "^vmangle: edit: --keyed and --plain exclude each other; try" \
        "$V" edit --keyed --plain keyed.conf
    VMANGLE_KEY_FILE=$work/missing t "keyed without a key table" 2 "" "^vmangle: key file" \
        "$V" edit --keyed keyed.conf

    printf 'x=1' >nolf.conf
    keep nolf.conf
    VISUAL=true t "no final line feed, no change" 0 "" "not changed;" "$V" edit nolf.conf
    as_kept "no final line feed, no change" nolf.conf
    VISUAL=$work/bin/unfinished t "no final line feed" 0 "" "" "$V" edit nolf.conf
    is_signed "no final line feed" nolf.conf $'x=1\ny=2\n'

    mkdir real
    signed_text "$text" >real/app.conf
    ln -s real/app.conf link.conf
    VISUAL=$work/bin/append t "a link" 0 "" "" "$V" edit link.conf
    [ -L link.conf ] && [ "$(readlink link.conf)" = real/app.conf ] || fail "a link: link.conf is no longer the link"
    is_signed "a link is edited through" real/app.conf "${text}c=3"$'\n'
    no_leftovers "a link" real

    # A name as long as a name may be: the copy's own name is short.
    local longest
    longest=$(head -c 250 /dev/zero | tr '\0' n).conf
    signed_text "$text" >"$longest"
    VISUAL=$work/bin/append t "the longest name" 0 "" "" "$V" edit "$longest"
    is_signed "the longest name" "$longest" "${text}c=3"$'\n'
    rm -f "$longest"

    signed_text "$text" >owned.conf
    if [ "$(id -u)" = 0 ]; then
        chown nobody:nogroup owned.conf
        chmod 604 owned.conf
        VISUAL=$work/bin/append t "owner and group kept" 0 "" "" "$V" edit owned.conf
        [ "$(stat -c '%U:%G %a' owned.conf)" = "nobody:nogroup 604" ] ||
            fail "owner and group kept: $(stat -c '%U:%G %a' owned.conf)"
    fi

    # A directory this user may not write: no temporary file, nothing changed.
    local as
    read_only_dir ro "$text"
    VISUAL=$work/bin/append t "a read-only directory" 2 "" "^vmangle: ro/app.conf: cannot create a temporary file in .*/ro: Permission denied" \
        "${as[@]}" edit ro/app.conf
    as_kept "a read-only directory" ro/app.conf
    chmod 755 ro

    t "standard input is refused" 2 "" "^vmangle: edit: cannot edit standard input \('-'\)" "$V" edit -
    t "a missing file" 2 "" "^vmangle: missing.conf: cannot open for update: No such file" "$V" edit missing.conf
    t "one file only" 2 "" "^vmangle: edit: expected one FILE" "$V" edit a.conf b.conf

    # Another program appends while the editor runs, ignoring the lock: its line is not lost.
    signed_text "$text" >busy.conf
    VISUAL=$work/bin/meanwhile run "$V" edit busy.conf
    [ "$rc" = 2 ] || fail "a change meanwhile: exit status $rc"
    [[ $err == $'vmangle: busy.conf: was changed by another program meanwhile; not replaced\nvmangle: busy.conf: the edited text is kept in '"$work"/.vmangle.??????$'\n' ]] ||
        fail "a change meanwhile: stderr $(printf '%q' "$err")"
    same_file "a change meanwhile is kept" busy.conf "$(signed_text "$text")"$'\nlate=1\n'
    local kept
    kept=$(find . -maxdepth 1 -name '.vmangle.??????')
    [ -n "$kept" ] && same_file "the edited text is kept" "$kept" "${text}c=3"$'\n'
    rm -f "$kept"

    owner_is_not_taken
    edit_waits_for_sign
    edit_waits_for_sign linked
    sign_held_before_its_lock
    edit_ended_by_a_signal
    edit_drops_what_the_library_drops
}

# edit and sign --replace drop exactly the pieces that the library takes for digest lines, as it cuts
# a file into pieces: after a line feed, after 1023 bytes of a line, at the end. The text left is what
# the library hashed, and md5sum of the text written here must give the same digest. The old digest
# lines do not match: --force.
edit_drops_what_the_library_drops() {
    editor unchanged 'exit 0'
    editor add 'printf "c=3\n" >>"$1"'
    editor writes 'cat "$0.src" >"$1"'
    local d=00112233445566778899aabbccddeeff long
    long=$(head -c 1023 /dev/zero | tr '\0' x)
    local -a cases=(
        # a digest line as the second piece of a line of 1023+ bytes
        "$long$(line_of $d)"$'\na=1\n'  "$long"$'a=1\n'
        # text after the sixteenth byte, and a CRLF digest line
        $'a=1\n'"$(line_of $d) trailing"$'\nb=2\n'"$(line_of $d)"$'\r\n'  $'a=1\nb=2\n'
        # a malformed digest line is text
        $'a=1\n#VMD5_DIGEST=00 11 zz\n'  $'a=1\n#VMD5_DIGEST=00 11 zz\n'
        # a 1023-byte piece that is not a digest line, and a digest line after it
        "$long"$'\n'"$(line_of $d)"$'\n'  "$long"$'\n'
        # a last digest line without its line feed, which sign would end first
        $'a=1\n'"$(line_of $d)"  $'a=1\n'
    )
    local i text
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        text=${cases[i + 1]}
        printf '%s' "${cases[i]}" >pieces.conf
        keep pieces.conf
        VISUAL=$work/bin/unchanged t "pieces $i: no change" 0 "" "^vmangle: pieces.conf: not changed;" \
            "$V" edit --force pieces.conf
        as_kept "pieces $i: no change" pieces.conf
        cp pieces.conf replaced.conf
        VISUAL=$work/bin/add t "pieces $i: edit" 0 "" "" "$V" edit --force pieces.conf
        is_signed "pieces $i: edit" pieces.conf "${text}c=3"$'\n'
        t "pieces $i: sign --replace" 0 "" "" "$V" sign --replace replaced.conf
        is_signed "pieces $i: sign --replace" replaced.conf "$text"
        # The same pieces written by the editor.
        printf '%s' "${cases[i]}" >"$work/bin/writes.src"
        printf 'x=0\n' >written.conf
        VISUAL=$work/bin/writes t "pieces $i: written by the editor" 0 "" "" "$V" edit written.conf
        is_signed "pieces $i: written by the editor" written.conf "$text"
    done
}

# An edit ended by a signal (any that ends a process by default) ends its editor and removes the copy;
# the file stays as it was.
edit_ended_by_a_signal() {
    editor stuck 'touch "$0.started"
i=0; while [ ! -e "$0.go" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
printf "c=3\n" >>"$1"'
    local sig pid i
    for sig in TERM HUP USR1 ALRM PIPE; do
        signed_text $'a=1\n' >ended.conf
        keep ended.conf
        rm -f "$work/bin/stuck.started" "$work/bin/stuck.go"
        VISUAL=$work/bin/stuck "$V" edit ended.conf 2>/dev/null &
        pid=$!
        i=0
        while [ ! -e "$work/bin/stuck.started" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
        kill -"$sig" "$pid"
        local rc=0
        wait "$pid" 2>/dev/null || rc=$?
        [ "$rc" = $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig during the edit: exit status $rc"
        # An editor left running would write the copy back once told to go on.
        touch "$work/bin/stuck.go"
        sleep 0.2
        as_kept "SIG$sig during the edit" ended.conf
        no_leftovers "SIG$sig during the edit" .
    done
}

# A sign while an edit holds the file waits, then signs the edited file: no digest line is lost to
# the rename, though its lock was first taken on the file that the rename replaced. A file with a
# second name keeps one after the rename, so the name is looked up again, and the other name keeps
# the old text untouched.
edit_waits_for_sign() {
    editor slow 'printf "c=3\n" >>"$1"; touch "$0.started"
i=0; while [ ! -e "$0.go" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done'
    local text=$'a=1\nb=2\n' edit_pid sign_pid linked=${1:-}
    signed_text "$text" >shared.conf
    rm -f other-name.conf
    [ -z "$linked" ] || ln shared.conf other-name.conf
    rm -f "$work/bin/slow.started" "$work/bin/slow.go"
    VISUAL=$work/bin/slow "$V" edit shared.conf 2>edit.err &
    edit_pid=$!
    local i=0
    while [ ! -e "$work/bin/slow.started" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    "$V" sign shared.conf 2>sign.err &
    sign_pid=$!
    sleep 0.3
    kill -0 "$sign_pid" 2>/dev/null || fail "sign did not wait for the edit"
    touch "$work/bin/slow.go"
    wait "$edit_pid" || fail "the edit beside a sign failed: $(cat edit.err)"
    wait "$sign_pid" || fail "the sign beside an edit failed: $(cat sign.err)"
    signed_after_the_edit "edit, then the waiting sign${linked:+ (linked)}" "$text" "$linked"
}

# signed_after_the_edit NAME TEXT [linked]: shared.conf holds TEXT and c=3, signed by the edit and then
# by the sign; other-name.conf, when linked, still holds TEXT as it was signed.
signed_after_the_edit() {
    same_file "$1" shared.conf "$(signed_text "${2}c=3"$'\n')"$'\n'"$(line_of "$(printf '%s' "${2}c=3"$'\n' | md5_of)")"$'\n'
    [ -z "${3:-}" ] || same_file "$1: the other name" other-name.conf "$(signed_text "$2")"$'\n'
}

# A sign held between its open and its lock (strace delays its first fcntl on the file) while an edit
# replaces a file with a second name: its lock is then had at once, on the file that the other name
# keeps, and only a look-up of the name finds the edited file.
sign_held_before_its_lock() {
    if ! strace -o /dev/null true 2>/dev/null; then
        echo "note: strace cannot run here; a sign held between its open and its lock was not tried"
        return
    fi
    editor quick 'printf "c=3\n" >>"$1"'
    local text=$'a=1\nb=2\n' sign_pid i=0
    signed_text "$text" >shared.conf
    rm -f other-name.conf sign.trace
    ln shared.conf other-name.conf
    # LeakSanitizer, where the tool is built with it, cannot run under a tracer.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o sign.trace -P shared.conf \
        -e trace=openat,fcntl -e inject=fcntl:delay_enter=1500000:when=1 "$V" sign shared.conf 2>sign.err &
    sign_pid=$!
    while ! grep -qs '^fcntl(' sign.trace && [ $i -lt 200 ]; do sleep 0.02; i=$((i + 1)); done
    VISUAL=$work/bin/quick t "an edit while a sign is held before its lock" 0 "" "" "$V" edit shared.conf
    wait "$sign_pid" || fail "the sign held before its lock failed: $(cat sign.err)"
    signed_after_the_edit "the sign held before its lock" "$text" linked
}

section_replace() {
    local text=$'a=1\nb=2\n'
    {
        printf 'a=1\n'
        line_of 00112233445566778899aabbccddeeff
        printf 'b=2\n'
        line_of ffeeddccbbaa99887766554433221100
    } >two.conf
    chmod 640 two.conf
    local inode
    inode=$(stat -c %i two.conf)
    t "replace" 0 "" "" "$V" sign --replace two.conf
    is_signed "replace drops every digest line" two.conf "$text"
    [ "$(stat -c %a two.conf)" = 640 ] || fail "replace: mode $(stat -c %a two.conf)"
    [ "$(stat -c %i two.conf)" != "$inode" ] || fail "replace: written in place, not renamed"

    signed_text "$text" >keyed.conf
    t "replace --keyed" 0 "" "" "$V" sign --keyed --replace keyed.conf
    is_signed "replace --keyed" keyed.conf "$text" keyed
    printf 'x=1' >bare.conf
    printf '%s' "$text" >bare2.conf
    t "replace files without digest lines" 0 "" "" "$V" sign --replace bare.conf bare2.conf
    is_signed "replace ends the last line" bare.conf $'x=1\n'
    is_signed "replace signs a bare file" bare2.conf "$text"

    mkdir real
    signed_text "$text" >real/app.conf
    ln -s real/app.conf link.conf
    t "replace through a link" 0 "" "" "$V" sign --keyed --replace link.conf
    [ -L link.conf ] || fail "replace through a link: the link is gone"
    is_signed "replace through a link" real/app.conf "$text" keyed

    local as
    read_only_dir ro "$text"
    t "replace in a read-only directory" 2 "" "cannot create a temporary file in .*/ro: Permission denied" \
        "${as[@]}" sign --replace ro/app.conf
    as_kept "replace in a read-only directory" ro/app.conf
    chmod 755 ro
    local longest
    longest=$(head -c 250 /dev/zero | tr '\0' n).conf
    signed_text "$text" >"$longest"
    t "replace the longest name" 0 "" "" "$V" sign --replace "$longest"
    is_signed "replace the longest name" "$longest" "$text"
    t "--force is for --replace" 2 "" "^vmangle: sign: --force applies to --replace; try 'vmangle sign --help'$" \
        "$V" sign --force two.conf
    t "replace refuses standard input" 2 "" "^vmangle: sign: cannot sign standard input" "$V" sign --replace -

    # Past the file-size limit (1024 bytes) the copy or its digest line cannot be written: the message
    # names the file given, whose copy is removed, and the file stays as it was.
    local size
    for size in 1000 2000; do
        head -c "$size" /dev/zero | tr '\0' x | fold -w 99 >"big$size.conf"
        keep "big$size.conf"
    done
    t "replace past the file-size limit" 2 "" "^vmangle: big1000.conf: cannot append a digest line: File too large$" \
        bash -c 'ulimit -f 1 && exec "$0" sign --replace big1000.conf' "$V"
    t "a copy past the file-size limit" 2 "" "^vmangle: big2000.conf: cannot write its new copy: File too large$" \
        bash -c 'ulimit -f 1 && exec "$0" sign --replace big2000.conf' "$V"
    as_kept "replace past the file-size limit" big1000.conf
    as_kept "a copy past the file-size limit" big2000.conf
    no_leftovers "replace" .
    no_leftovers "replace" real
}

# The digest covers a line only up to its first zero byte: sign, sign --replace and edit name the lines
# of the text they sign that hold one, in the file as it is then (digest lines count for sign, which
# keeps them, not for the others, which drop them), and sign as usual.
section_zero_bytes() {
    local d=00112233445566778899aabbccddeeff cmd long
    long=$(head -c 1100 /dev/zero | tr '\0' x)
    editor writes 'cat "$0.src" >"$1"'
    local -a cases=(
        # bytes                                               sign         sign --replace / edit
        "$(line_of $d)"$'\na=\\0x\nb=2\nc\\0\\0\n'            "lines 2 and 4" "lines 1 and 3"
        "${long}"'\0'$'\na=1\n'                               "line 1"     "line 1"
        "$long"$'\n''\0'                                      "line 2"     "line 2"
        "$(printf '%.0sz\\0\\n' {1..10})"                     "lines 1, 2, 3, 4, 5, 6, 7, 8 and 2 more" "lines 1, 2, 3, 4, 5, 6, 7, 8 and 2 more"
        $'a=1\nb=2\n'                                          ""           ""
    )
    local i lines
    for ((i = 0; i < ${#cases[@]}; i += 3)); do
        for cmd in sign "sign --replace" edit; do
            printf "${cases[i]//%/%%}" >"$work/bin/writes.src"
            if [ "$cmd" = edit ]; then printf 'x\n' >zero.conf; else cp "$work/bin/writes.src" zero.conf; fi
            [ "$cmd" = sign ] && lines=${cases[i + 1]} || lines=${cases[i + 2]}
            VISUAL=$work/bin/writes t "$cmd, zero bytes $i" 0 "" \
                "${lines:+^vmangle: zero.conf: warning: $lines holds? a zero byte, and the digest covers a line only up to its first one$}" \
                "$V" $cmd zero.conf
            [ "$(tail -n 1 zero.conf | cut -c1-13)" = "#VMD5_DIGEST=" ] || fail "$cmd, zero bytes $i: not signed"
        done
    done
}

# A signal that ends edit or sign --replace while the copy is made or synced removes the copy, and the
# tool ends by that signal; the file stays as it was. strace holds the tool in the phase: each write
# (the copy's) or the sync of the signed copy is delayed, and the signal is sent meanwhile.
section_signals() {
    if ! strace -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null; then
        echo "SKIP: strace cannot delay system calls here"
        exit 77
    fi
    editor append 'printf "c=3\n" >>"$1"'
    "$V" keygen new.key >/dev/null || fail "keygen new.key"
    local text rotate="sign --replace --keyed --from-key-file=$work/key --key-file=$work/new.key"
    text=$(head -c 4096 /dev/zero | tr "\\0" x | fold -w 63)$'\n'
    local -a cases=(
        # signal  command          delayed call
        TERM      edit             write
        USR1      edit             write
        ALRM      edit             write
        TERM      "sign --replace" write
        USR1      "sign --replace" write
        ALRM      "sign --replace" fsync
        HUP       "sign --replace" fsync
        TERM      "$rotate"        write
        USR1      "$rotate"        fsync
        HUP       "$rotate"        fsync
    )
    local i sig cmd call pid rc copy when
    for ((i = 0; i < ${#cases[@]}; i += 3)); do
        sig=${cases[i]} cmd=${cases[i + 1]} call=${cases[i + 2]}
        # A rotation starts from a file signed under the old table, the test's.
        if [ "$cmd" = "$rotate" ]; then signed_text "$text" keyed; else signed_text "$text"; fi >held.conf
        keep held.conf
        rm -f held.pid
        # The shell's own write of its pid is the first one: not held.
        [ "$call" = write ] && when=:when=2+ || when=
        VISUAL=$work/bin/append strace -o /dev/null -e trace="$call" -e inject="$call":delay_enter=800000$when \
            bash -c 'echo $$ >held.pid; exec "$@"' sh "$V" $cmd held.conf 2>/dev/null &
        pid=$!
        # The copy exists: it is being written; it holds its digest line: it is being synced.
        copy=
        for ((rc = 0; rc < 400; rc++)); do
            copy=$(find . -maxdepth 1 -name '.vmangle.??????' | head -n 1)
            if [ -n "$copy" ] && [ -s held.pid ] &&
                { [ "$call" = write ] || grep -q '^#VMD5_DIGEST=' "$copy" 2>/dev/null; }; then
                break
            fi
            copy=
            sleep 0.02
        done
        [ -n "$copy" ] || fail "SIG$sig during $cmd ($call): the copy was never seen"
        kill -"$sig" "$(cat held.pid)"
        rc=0
        wait "$pid" || rc=$?
        [ "$rc" = $((128 + $(kill -l "$sig"))) ] || fail "SIG$sig during $cmd ($call): exit status $rc"
        as_kept "SIG$sig during $cmd ($call)" held.conf
        no_leftovers "SIG$sig during $cmd ($call)" .
        find . -maxdepth 1 -name '.vmangle.??????' -delete  # so that the next case sees its own copy
    done
}

# acl_of FILE: its ACL as getfacl shows it, the name left out.
acl_of() { getfacl -cp "$1" 2>/dev/null; }

# Without support for them in this build, or on a file system without them, there is nothing to test.
needs_attributes() {
    if [ "${VMANGLE_XATTRS:-0}" != 1 ]; then
        echo "SKIP: this build carries no ACL or extended attributes over"
        exit 77
    fi
    local probe=$work/probe.conf
    : >"$probe"
    if ! command -v "$1" >/dev/null || ! "${@:2}" "$probe" 2>/dev/null; then
        echo "SKIP: '${*:2}' does not work here"
        exit 77
    fi
    rm -f "$probe"
}

# The copy that replaces a file takes its ACL, and takes no ACL from its directory.
section_acl() {
    needs_attributes setfacl setfacl -m u:nobody:rw
    editor append 'printf "c=3\n" >>"$1"'
    local text=$'a=1\nb=2\n' cmd acl
    for cmd in edit "sign --replace"; do
        signed_text "$text" >acl.conf
        chmod 640 acl.conf
        setfacl -m u:nobody:rw acl.conf
        acl=$(acl_of acl.conf)
        VISUAL=$work/bin/append t "$cmd: the ACL is kept" 0 "" "" "$V" $cmd acl.conf
        [ "$(acl_of acl.conf)" = "$acl" ] || fail "$cmd: the ACL is now $(acl_of acl.conf | tr '\n' ' ')"
        [ "$(stat -c %a acl.conf)" = 660 ] || fail "$cmd: the ACL's file has mode $(stat -c %a acl.conf)"

        rm -rf defaults && mkdir defaults
        signed_text "$text" >defaults/plain.conf
        chmod 640 defaults/plain.conf
        setfacl -d -m u:nobody:rw defaults
        acl=$(acl_of defaults/plain.conf)
        VISUAL=$work/bin/append t "$cmd: no ACL from the directory" 0 "" "" "$V" $cmd defaults/plain.conf
        [ "$(acl_of defaults/plain.conf)" = "$acl" ] ||
            fail "$cmd: the file took an ACL from its directory: $(acl_of defaults/plain.conf | tr '\n' ' ')"
        [ "$(stat -c %a defaults/plain.conf)" = 640 ] || fail "$cmd: mode $(stat -c %a defaults/plain.conf)"
        no_leftovers "$cmd: ACLs" .
    done
}

# refused_and_forced CMD FILE REFUSED FORCED WORDS...: CMD (edit or "sign --replace") of FILE, run by
# WORDS (the tool and what runs it), exits 2, the first line of its standard error matching REFUSED,
# and leaves FILE as it was; with --force, it exits 0 with the one line FORCED.
refused_and_forced() {
    local cmd=$1 file=$2 refused=$3 forced=$4
    shift 4
    keep "$file"
    VISUAL=$work/bin/append run "$@" $cmd "$file"
    [ "$rc" = 2 ] || fail "$cmd $file: exit status $rc, expected 2"
    printf '%s' "$err" | head -n 1 | grep -Eq -- "$refused" || fail "$cmd $file: stderr $(printf '%q' "$err")"
    as_kept "$cmd $file, refused" "$file"
    find "$(dirname "$file")" -maxdepth 1 -name '.vmangle.??????' -delete  # the edited text, kept for the user
    VISUAL=$work/bin/append t "$cmd --force $file" 0 "" "$forced" "$@" $cmd --force "$file"
}

# Where the ACL cannot be set (strace makes fsetxattr fail), the file is not replaced, and --force
# replaces it with no group bits wider than the ACL gave the owning group.
section_acl_refused() {
    needs_attributes setfacl setfacl -m u:nobody:rw
    if ! strace -o /dev/null -e trace=getpid -e inject=getpid:error=EPERM true 2>/dev/null; then
        echo "SKIP: strace cannot fail system calls here"
        exit 77
    fi
    editor append 'printf "c=3\n" >>"$1"'
    local text=$'a=1\nb=2\n' cmd
    for cmd in edit "sign --replace"; do
        signed_text "$text" >acl.conf
        chmod 640 acl.conf
        setfacl -m u:nobody:rw acl.conf
        refused_and_forced "$cmd" acl.conf \
            '^vmangle: acl.conf: cannot give the new file its ACL: Operation not supported; not replaced \(--force' \
            '^vmangle: acl.conf: the new file is without its ACL: Operation not supported$' \
            strace -o /dev/null -e trace=fsetxattr -e inject=fsetxattr:error=EOPNOTSUPP "$V"
        [ "$(stat -c %a acl.conf)" = 640 ] || fail "$cmd --force: the file lost its ACL and has mode $(stat -c %a acl.conf)"
        no_leftovers "$cmd: ACLs refused" .
    done
}

# The copy that replaces a file takes its extended attributes; one that this user may not set is
# refused, and --force replaces the file without it. Run as nobody, who may not set security.*.
section_xattr() {
    needs_attributes setfattr setfattr -n user.probe -v 1
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: needs root, to give a file an attribute that nobody may not set"
        exit 77
    fi
    editor append 'printf "c=3\n" >>"$1"'
    local text=$'a=1\nb=2\n' cmd as
    for cmd in edit "sign --replace"; do
        signed_text "$text" >x.conf
        setfattr -n user.origin -v "from the test" x.conf
        VISUAL=$work/bin/append t "$cmd: a user attribute is kept" 0 "" "" "$V" $cmd x.conf
        [ "$(getfattr --only-values -n user.origin x.conf 2>/dev/null)" = "from the test" ] ||
            fail "$cmd: the user attribute is lost"
    done

    as_nobody
    mkdir -p labelled
    chown nobody:nogroup labelled
    for cmd in edit "sign --replace"; do
        signed_text "$text" >labelled/x.conf
        chown nobody:nogroup labelled/x.conf
        setfattr -n security.vmangle-test -v label labelled/x.conf
        refused_and_forced "$cmd" labelled/x.conf \
            '^vmangle: labelled/x.conf: cannot give the new file its extended attribute security.vmangle-test: Operation not permitted; not replaced' \
            '^vmangle: labelled/x.conf: the new file is without its extended attribute security.vmangle-test: Operation not permitted$' \
            "${as[@]}"
        no_leftovers "$cmd: attributes" labelled
    done
}

# No name in the file's directory is trusted: whoever may write the directory may put any file at the
# copy's name while the editor or the check runs, or at the signed copy's name before the rename. The
# tool installs only a copy that it wrote and holds, and gives nothing else the file's owner or mode.
# As root in a directory that nobody owns; the editor and the check play the other user.
section_names() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: needs root, for a directory of another user's"
        exit 77
    fi
    local text=$'a=1\nb=2\n' cmd
    mkdir hostile
    chown nobody:nogroup hostile
    printf 'secret=1\n' >rootfile
    chmod 600 rootfile
    keep rootfile
    # A hard link to root's file at the copy's name, after the editor, after the check, and for a new
    # file: root's file is neither given away nor installed.
    editor plant 'ln -f "'"$work"'/rootfile" "$1"'
    editor append 'printf "c=3\n" >>"$1"'
    local -a cases=(
        # editor  check                                      options
        plant     ""                                         ""
        append    "ln -f $work/rootfile {}"                  ""
        plant     ""                                         --create
    )
    local i target
    for ((i = 0; i < ${#cases[@]}; i += 3)); do
        target=hostile/app.conf
        rm -f "$target"
        if [ -n "${cases[i + 2]}" ]; then
            target=hostile/new.conf
        else
            signed_text "$text" >"$target"
            chown nobody:nogroup "$target"
            chmod 640 "$target"
            keep "$target"
        fi
        VISUAL=$work/bin/${cases[i]} run "$V" edit ${cases[i + 2]} ${cases[i + 1]:+--check="${cases[i + 1]}"} "$target"
        [ "$rc" = 2 ] || fail "a link planted (${cases[i]} ${cases[i + 1]} ${cases[i + 2]}): exit status $rc"
        [[ $err == "vmangle: $target: $work/hostile/.vmangle."??????" is not a file of this user's with no other name; not installed"$'\n' ]] ||
            fail "a link planted (${cases[i]} ${cases[i + 1]} ${cases[i + 2]}): stderr $(printf '%q' "$err")"
        as_kept "a link planted: root's file" rootfile
        keep rootfile
        if [ -n "${cases[i + 2]}" ]; then
            [ ! -e "$target" ] || fail "a link planted for a new file: $target was made"
        else
            as_kept "a link planted: the file" "$target"
        fi
        no_leftovers "a link planted" hostile
    done

    # The signed copy replaced at its name while it is synced (strace holds the sync): the other
    # user's file is not installed over root's.
    if strace -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null; then
        signed_text "$text" >hostile/root.conf
        chmod 644 hostile/root.conf
        keep hostile/root.conf
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
            strace -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=2000000:when=1 \
            "$V" sign --replace hostile/root.conf >/dev/null 2>swap.err &
        local pid=$! copy=
        for ((i = 0; i < 200; i++)); do
            copy=$(grep -l '^#VMD5_DIGEST=' hostile/.vmangle.?????? 2>/dev/null | head -n 1)
            [ -z "$copy" ] || break
            sleep 0.02
        done
        [ -n "$copy" ] || fail "a swapped copy: the signed copy was never seen"
        chmod 755 "$work"
        setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'mv "$1" "$1.theirs" && printf "evil=1\n" >"$1"' sh "$copy" ||
            fail "a swapped copy: the other user could not swap it"
        rc=0
        wait "$pid" || rc=$?
        [ "$rc" = 2 ] || fail "a swapped copy: exit status $rc"
        grep -Eq "^vmangle: hostile/root.conf: its new copy $work/hostile/\.vmangle\.[^/]{6} was replaced or given another name by another program; not replaced$" swap.err ||
            fail "a swapped copy: stderr $(cat swap.err)"
        as_kept "a swapped copy" hostile/root.conf
        rm -f hostile/.vmangle.*
    else
        echo "note: strace cannot delay system calls here; a copy swapped before the rename was not tried"
    fi

    # A check that writes a new file in place of the copy accepted bytes that would not be installed:
    # refused, the edited text kept. One that leaves the same bytes, in a new file or not, is fine.
    signed_text "$text" >hostile/app.conf
    chown nobody:nogroup hostile/app.conf
    chmod 640 hostile/app.conf
    keep hostile/app.conf
    VISUAL=$work/bin/append t "a check that rewrites the copy" 2 "" \
        $'^vmangle: hostile/app.conf: the check changed the edited copy, so what it accepted is not what would be installed; not installed$\n^vmangle: hostile/app.conf: the edited text is kept in '"$work"'/hostile/\.vmangle\.[^/]{6}$' \
        "$V" edit --check='sed -i s/c=3/c=4/ {}' hostile/app.conf
    as_kept "a check that rewrites the copy" hostile/app.conf
    local kept=(hostile/.vmangle.??????)
    same_file "a check that rewrites the copy: the kept text" "${kept[0]}" "${text}c=4"$'\n'
    rm -f hostile/.vmangle.??????
    VISUAL=$work/bin/append t "a check that rewrites the same bytes" 0 "" "" \
        "$V" edit --check='sed -i s/nothing/here/ {}' hostile/app.conf
    is_signed "a check that rewrites the same bytes" hostile/app.conf "${text}c=3"$'\n'
    [ "$(stat -c '%U:%G %a' hostile/app.conf)" = "nobody:nogroup 640" ] ||
        fail "a check that rewrites the same bytes: $(stat -c '%U:%G %a' hostile/app.conf)"
    no_leftovers "a check that rewrites the copy" hostile

    # The directory renamed while the editor runs: not replaced, and the edited text is kept, in the
    # directory where it now is.
    editor move 'd=${1%/*}; mv "$d" "$d.moved" && printf "c=3\n" >>"$d.moved/${1##*/}"'
    mkdir moving
    signed_text "$text" >moving/app.conf
    VISUAL=$work/bin/move t "the directory moved" 2 "" \
        $'^vmangle: moving/app.conf: its directory was moved or renamed meanwhile; not replaced$\n^vmangle: moving/app.conf: the edited text is kept in '"$work"'/moving\.moved/\.vmangle\.[^/]{6}$' \
        "$V" edit moving/app.conf
    same_file "the directory moved: the file" moving.moved/app.conf "$(signed_text "$text")"$'\n'
    kept=(moving.moved/.vmangle.??????)
    [ "${#kept[@]}" = 1 ] && same_file "the directory moved: the kept text" "${kept[0]}" "${text}c=3"$'\n' ||
        fail "the directory moved: copies ${kept[*]}"
}

# A writer that takes no lock and writes between the last check and the rename (strace holds the
# rename, and the writer writes then): an appended line is added to the new file after its digest line,
# a file rewritten is saved beside it whole; either is reported, and the command fails. Both used to go
# with the old file.
section_late() {
    if ! strace -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null; then
        echo "SKIP: strace cannot delay system calls here"
        exit 77
    fi
    editor append 'printf "c=3\n" >>"$1"'
    local text=$'a=1\nb=2\n' cmd how pid i want saved
    for how in append rewrite; do
        for cmd in "sign --replace" edit; do
            signed_text "$text" >late.conf
            rm -f late.trace
            VISUAL=$work/bin/append ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
                strace -o late.trace -e trace=rename,renameat,renameat2 \
                -e inject=rename,renameat,renameat2:delay_enter=1000000 "$V" $cmd late.conf >/dev/null 2>late.err &
            pid=$!
            for ((i = 0; i < 250; i++)); do
                grep -qs rename late.trace && break
                sleep 0.02
            done
            if [ "$how" = append ]; then printf 'late=1\n' >>late.conf; else printf 'late=1\n' >late.conf; fi
            rc=0
            wait "$pid" || rc=$?
            [ "$rc" = 2 ] || fail "$cmd, a late writer ($how): exit status $rc"
            [ "$cmd" = edit ] && want="${text}c=3"$'\n' || want=$text
            if [ "$how" = append ]; then
                [ "$(cat late.err)" = "vmangle: late.conf: another program appended 7 bytes to it while it was replaced; they follow the new digest line, so it verifies only once signed again" ] ||
                    fail "$cmd, a late writer ($how): stderr $(printf '%q' "$(cat late.err)")"
                same_file "$cmd, a late writer ($how): its line is kept" late.conf "$(signed_text "$want")"$'\nlate=1\n'
                t "$cmd, a late writer ($how): the file fails until signed again" 1 "late.conf: FAILED"$'\n' \
                    "^vmangle: verify: 1 of 1 file FAILED$" "$V" verify late.conf
            else
                saved=$(find . -maxdepth 1 -name '.vmangle.??????')
                [ "$(cat late.err)" = "vmangle: late.conf: another program changed it while it was replaced; the old file as it left it is kept in $work/${saved#./}" ] ||
                    fail "$cmd, a late writer ($how): stderr $(printf '%q' "$(cat late.err)")"
                same_file "$cmd, a late writer ($how): the old file is saved" "$saved" $'late=1\n'
                is_signed "$cmd, a late writer ($how): the new file" late.conf "$want"
                rm -f "$saved"
            fi
            no_leftovers "$cmd, a late writer ($how)" .
        done
    done
}
