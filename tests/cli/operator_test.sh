# SPDX-License-Identifier: Apache-2.0
# What operators reach for: --key-file, a held lock given up on, edit --create and --check, help, and
# a keyed file kept keyed by sign; sourced by cli_test.sh, whose helpers it uses, and edit_test.sh's.
# shellcheck disable=SC2154  # cli_test.sh sets work, rc, err and out

# Every command that reads the key table takes it from --key-file (or -K) over $VMANGLE_KEY_FILE, with
# the same checks of owner and mode.
section_keyfile() {
    local text=$'a=1\n' hunter k other
    hunter=$(vector_for server db hunter2)
    k=$(printf '%s' "$text" | keyed_md5_of)
    t "a second key table" 0 "" "" "$V" keygen other.key
    other=$(printf '%s' "$text" | keyed_md5_of "$work/other.key")
    printf '%s' "$text" >a.conf
    signed_text "$text" keyed >keyed.conf
    # The environment names a table that fails to load, or another one: the option wins either way.
    local env
    for env in "$work/missing" "$work/other.key"; do
        export VMANGLE_KEY_FILE=$env
        t "keycheck -K over $env" 0 $'key table ready\n' "" "$V" keycheck -K "$work/key"
        t "mangle --key-file over $env" 0 "$hunter"$'\n' "" "$V" mangle --key-file="$work/key" server db <<<hunter2
        t "unmangle -K over $env" 0 $'hunter2\n' "" "$V" unmangle server db "$hunter" -K key
        t "digest --key-file over $env" 0 "$k -  a.conf"$'\n' "" "$V" digest --keyed --key-file key a.conf
        t "verify -K over $env" 0 $'keyed.conf: OK\n' "" "$V" verify -k -K key keyed.conf
    done
    t "sign --key-file" 0 "" "" "$V" sign --keyed --key-file=key a.conf
    is_signed "sign --key-file" a.conf "$text" keyed
    t "edit --key-file keeps it keyed" 1 "" "is signed with --keyed; not edited" "$V" edit -K key a.conf
    t "the environment when no option is given" 0 "$other $k  a.conf"$'\n' "" "$V" digest --keyed a.conf
    export VMANGLE_KEY_FILE=$work/key

    cp key loose && chmod 644 loose
    t "--key-file checks the mode" 1 "" "^vmangle: key file loose: " "$V" keycheck --key-file=loose
    t "--key-file of a missing file" 2 "" "^vmangle: key file nothing: " "$V" verify -k -K nothing a.conf
    t "--key-file empty" 2 "" "^vmangle: keycheck: --key-file needs a file name; try" "$V" keycheck --key-file=
    t "-K without its file" 2 "" "^vmangle: keycheck: option '-K' needs an argument; try" "$V" keycheck -K
    t "keygen writes a key file, reads none" 2 "" "^vmangle: keygen: invalid option '-K'" "$V" keygen -K key new.key
}

# hold_lock FILE SECONDS [FIRST SECOND [START]]: a process that holds the lock sign takes on FILE for
# SECONDS (counted once the file START exists, when given), writing FIRST to it once it holds it and
# SECOND before it lets go; sets holder to its process id once the lock is held.
hold_lock() {
    rm -f "$work/held"
    python3 -c 'import fcntl, os, sys, time
f = open(sys.argv[1], "a"); fcntl.lockf(f, fcntl.LOCK_EX); f.write(sys.argv[4]); f.flush()
open(sys.argv[3], "w").close()
deadline = time.time() + 60
while sys.argv[6] and not os.path.exists(sys.argv[6]) and time.time() < deadline: time.sleep(0.02)
time.sleep(float(sys.argv[2])); f.write(sys.argv[5]); f.flush()' "$1" "$2" "$work/held" "${3:-}" "${4:-}" "${5:-}" &
    holder=$!
    local i=0
    while [ ! -e "$work/held" ] && [ $i -lt 200 ]; do sleep 0.02; i=$((i + 1)); done
}

# sign, sign --replace and edit give up on a held lock after --wait=SECONDS or at once with --no-wait,
# naming the holder, and write nothing; a longer wait is told once, and then the file is signed.
section_locks() {
    local text=$'a=1\n' holder
    editor append 'printf "c=3\n" >>"$1"'
    signed_text "$text" >busy.conf
    keep busy.conf
    hold_lock busy.conf 30
    local how cmd
    while IFS='|' read -r how cmd; do
        local -a words
        read -ra words <<<"$cmd"
        if [ "$how" = --no-wait ]; then
            VISUAL=$work/bin/append t "$cmd --no-wait" 2 "" \
                "^vmangle: busy.conf: locked by process $holder; not waited for \(--no-wait\)$" \
                "$V" "${words[@]}" --no-wait busy.conf
        else
            VISUAL=$work/bin/append t "$cmd --wait=1" 2 "" \
                "^vmangle: busy.conf: still locked by process $holder; gave up after 1 second \(--wait\)$" \
                "$V" "${words[@]}" --wait=1 busy.conf
        fi
        as_kept "$cmd $how" busy.conf
        keep busy.conf
    done <<'EOF'
--no-wait|sign
--no-wait|sign --replace
--no-wait|edit
--wait|sign
--wait|sign --replace
--wait|edit
EOF
    run "$V" sign --wait=2 busy.conf
    [[ $rc = 2 && $err == "vmangle: busy.conf: waiting for the lock held by process $holder"$'\n'*"gave up after 2 seconds (--wait)"$'\n' ]] ||
        fail "sign --wait=2: told once, then gave up: exit status $rc, stderr $(printf '%q' "$err")"
    kill "$holder"
    wait "$holder" 2>/dev/null
    rm -f busy.conf.kept busy.conf.kept-stat

    # Released after a second and a half: told once, then signed, the lock's alarm gone with the wait.
    hold_lock busy.conf 1.5
    t "sign waits and says so" 0 "" "^vmangle: busy.conf: waiting for the lock held by process $holder$" \
        "$V" sign busy.conf
    wait "$holder"
    same_file "signed after the wait" busy.conf "$(signed_text "$text")"$'\n'"$(line_of "$(printf '%s' "$text" | md5_of)")"$'\n'
    hold_lock busy.conf 1.5
    VISUAL=$work/bin/append t "edit waits and says so" 0 "" \
        "^vmangle: busy.conf: waiting for the lock held by process $holder$" "$V" edit --wait=20 busy.conf
    wait "$holder"
    is_signed "edited after the wait" busy.conf "${text}c=3"$'\n'

    lock_released_when_done
    lock_failure_ends_the_wait
    local bad
    for bad in -1 1.5 x '' 100000001; do
        t "--wait=$bad" 2 "" "^vmangle: sign: --wait takes a whole number of seconds up to 100000000, not '$bad'; try" \
            "$V" sign --wait="$bad" busy.conf
    done
    t "--wait on verify" 2 "" "^vmangle: verify: invalid option '--wait=1'" "$V" verify --wait=1 busy.conf
}

# unlocked FILE: no process holds a lock on FILE (a free lock is taken and let go at once).
unlocked() {
    python3 -c 'import fcntl, sys; fcntl.lockf(open(sys.argv[1], "a"), fcntl.LOCK_EX | fcntl.LOCK_NB)' "$1" 2>/dev/null
}

# sign and sign --replace let go of a file's lock when they are done with it, not when they exit: while
# they wait for the next file's lock, the file before is free. The wait itself holds through the ticks
# that interrupt it each second: a line that the holder writes in two parts 2.5 s apart stays whole,
# and the digest line follows it.
lock_released_when_done() {
    local text=$'a=1\n' replace sign_pid i
    # Without --wait the ticks stop once the wait is told; with it they go on until it ends.
    for replace in "" "--replace --wait=20"; do
        printf '%s' "$text" >first.conf
        printf '%s' "$text" >busy.conf
        # The 2.5 s start once the wait is told, however long the first file took on a busy machine.
        rm -f told
        hold_lock busy.conf 2.5 be $'ta\n' told
        # The file signed first as it was opened: --replace renames a new file over its name.
        exec 3<first.conf
        "$V" sign $replace first.conf busy.conf 2>sign.err 3<&- &
        sign_pid=$!
        i=0
        while ! grep -qs "waiting for the lock" sign.err && [ $i -lt 250 ]; do sleep 0.02; i=$((i + 1)); done
        grep -qs "waiting for the lock" sign.err || fail "sign $replace: no wait for busy.conf told: $(cat sign.err)"
        : >told
        unlocked /dev/fd/3 || fail "sign $replace: first.conf still locked while it waits for busy.conf"
        exec 3<&-
        wait "$sign_pid" || fail "sign $replace of first.conf and busy.conf failed: $(cat sign.err)"
        wait "$holder"
        is_signed "sign $replace: the file before the wait" first.conf "$text"
        same_file "sign $replace: the holder's line stays whole" busy.conf \
            "${text}beta"$'\n'"$(line_of "$(printf '%s' "${text}beta"$'\n' | md5_of)")"$'\n'
    done
}

# A lock that fails as it does on a descriptor not open for writing (EBADF, injected by strace into
# the lock's first try, or into the wait for a held one) ends sign at once: reported, nothing written,
# no second try. Under a held lock the next try would wait for it and then sign.
lock_failure_ends_the_wait() {
    if ! strace -o /dev/null true 2>/dev/null; then
        echo "note: strace cannot run here; a lock that fails was not tried"
        return
    fi
    local text=$'a=1\n' when held
    # The tool's calls of fcntl on the file: the lock, then the wait for it.
    for when in 1 2; do
        printf '%s' "$text" >busy.conf
        keep busy.conf
        held=
        if [ "$when" = 2 ]; then
            hold_lock busy.conf 2
            held=1
        fi
        # LeakSanitizer, where the tool is built with it, cannot run under a tracer.
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 t "a lock failing at fcntl call $when" 2 "" \
            '^vmangle: busy.conf: cannot lock: Bad file descriptor$' \
            strace -o /dev/null -P "$work/busy.conf" -e trace=fcntl -e inject=fcntl:error=EBADF:when=$when "$V" sign busy.conf
        [ -z "$held" ] || wait "$holder"
        as_kept "a lock failing at fcntl call $when" busy.conf
    done
}

# sign, like edit, keeps a keyed file keyed unless told: without --keyed or --plain it is refused,
# whether a line would be appended or all replaced.
section_sign_keyed() {
    local text=$'a=1\n' m
    m=$(printf '%s' "$text" | md5_of)
    local replace
    for replace in "" --replace; do
        signed_text "$text" keyed >k.conf
        keep k.conf
        t "sign $replace of a keyed file" 1 "" \
            "^vmangle: k.conf: is signed with --keyed; (no digest line appended|not signed again) \(--keyed keeps it keyed, --plain signs it plainly\)$" \
            "$V" sign $replace k.conf
        as_kept "sign $replace of a keyed file" k.conf
        t "sign $replace --keyed of a keyed file" 0 "" "" "$V" sign $replace --keyed k.conf
        t "the keyed file stays keyed ($replace)" 0 $'k.conf: OK\n' "" "$V" verify --keyed k.conf
        t "sign $replace --plain of a keyed file" 0 "" "" "$V" sign $replace --plain k.conf
        t "--plain makes it plain ($replace)" 0 $'k.conf: OK\n' "" "$V" verify k.conf
    done
    is_signed "sign --replace --plain" k.conf "$text"
    # A file that failed either way, or is signed plainly, is signed as before; an error wins over a refusal.
    printf 'a=1\n#VMD5_DIGEST=00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n' >failed.conf
    signed_text "$text" >plain.conf
    signed_text "$text" keyed >k.conf
    t "sign of failed, plain, keyed and missing files" 2 "" \
        $'^vmangle: k.conf: is signed with --keyed; no digest line appended\n^vmangle: nothing: cannot open for update' \
        "$V" sign failed.conf plain.conf k.conf nothing
    same_file "the failed file is signed" failed.conf $'a=1\n#VMD5_DIGEST=00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n'"$(line_of "$m")"$'\n'
    same_file "the plain file is signed" plain.conf "$(signed_text "$text")"$'\n'"$(line_of "$m")"$'\n'
    # A digest line whose prefix straddles the blocks (64 KiB and 12 bytes) that sign first scans for it.
    local long
    long=$(head -c 65539 /dev/zero | tr '\0' x)$'\n'
    signed_text "$long" keyed >long.conf
    keep long.conf
    t "sign of a long keyed file" 1 "" "^vmangle: long.conf: is signed with --keyed; no digest line appended" \
        "$V" sign long.conf
    as_kept "sign of a long keyed file" long.conf
    # Without a key table a keyed file cannot be told from a changed one: it is signed plainly, as before.
    signed_text "$text" keyed >k.conf
    VMANGLE_KEY_FILE=$work/missing t "sign of a keyed file without a key table" 0 "" "" "$V" sign k.conf
}

# edit --create makes a new file with the mode the umask gives, at most 0644; an empty text makes none.
edit_create() {
    editor write 'printf "a=1\n" >"$1"'
    editor empty ':'
    local mask mode
    while read -r mask mode; do
        rm -f new.conf
        (umask "$mask" && VISUAL=$work/bin/write t "edit --create, umask $mask" 0 "" "" "$V" edit --create new.conf)
        is_signed "edit --create, umask $mask" new.conf $'a=1\n'
        [ "$(stat -c %a new.conf)" = "$mode" ] || fail "edit --create, umask $mask: mode $(stat -c %a new.conf)"
    done <<'EOF'
022 644
077 600
000 644
027 640
EOF
    no_leftovers "edit --create" .
    t "edit --create --keyed" 0 "" "" env VISUAL="$work/bin/write" "$V" edit --create --keyed sub.conf
    is_signed "edit --create --keyed" sub.conf $'a=1\n' keyed
    VISUAL=$work/bin/empty t "edit --create left empty" 0 "" "^vmangle: none.conf: not created: the text is empty; the editor returned within a second" \
        "$V" edit --create none.conf
    [ ! -e none.conf ] || fail "edit --create left empty made a file"
    VISUAL=$work/bin/write t "edit --create in a missing directory" 2 "" \
        "^vmangle: nodir/x.conf: cannot create it: No such file or directory$" "$V" edit --create nodir/x.conf
    VISUAL=$work/bin/write t "edit without --create" 2 "" "^vmangle: absent.conf: cannot open for update" \
        "$V" edit absent.conf
    # An existing file is edited as usual.
    editor append 'printf "c=3\n" >>"$1"'
    VISUAL=$work/bin/append t "edit --create of an existing file" 0 "" "" "$V" edit --create new.conf
    is_signed "edit --create of an existing file" new.conf $'a=1\nc=3\n'
    # Made by another program while the editor ran: kept as it is, and the text too.
    editor racing 'printf "b=2\n" >"$1"; printf "theirs\n" >'"$work"'/raced.conf'
    VISUAL=$work/bin/racing t "edit --create raced" 2 "" \
        $'^vmangle: raced.conf: was created by another program meanwhile; not replaced$\n^vmangle: raced.conf: the edited text is kept in '"$work"'/\.vmangle\.[^/]{6}$' \
        "$V" edit --create raced.conf
    same_file "the raced file" raced.conf $'theirs\n'
    rm -f .vmangle.??????
}

# edit --check runs its command on the copy, whose name, in a directory named with spaces, quotes and
# a dollar sign, reaches it as one word in and out of double quotes; a failure installs nothing.
edit_check() {
    editor append 'printf "c=3\n" >>"$1"'
    local dir=$'we ird $HOME "q\' `x`'
    mkdir -p "$dir"
    signed_text $'a=1\n' >"$dir/app.conf"
    local cmd
    while IFS= read -r cmd; do
        VISUAL=$work/bin/append t "check $cmd" 0 "" "" "$V" edit --check="$cmd" "$dir/app.conf"
        signed_text $'a=1\n' >"$dir/app.conf"
    done <<'EOF'
grep -qx c=3 {} && test "$#" = 1
grep -qx c=3 "$1"
test -f \{} || grep -q c=3 {}
sh -c 'grep -qx c=3 "$1"' sh {}
test $(grep -cx c=3 {}) = 1
EOF
    keep "$dir/app.conf"
    run env VISUAL="$work/bin/append" "$V" edit --check='grep -qx d=4 {}' "$dir/app.conf"
    [[ $rc = 2 && $err == "vmangle: $dir/app.conf: the check failed with exit status 1; not installed"$'\n' ]] ||
        fail "a failed check without a terminal: exit status $rc, stderr $(printf '%q' "$err")"
    as_kept "a failed check" "$dir/app.conf"
    no_leftovers "a failed check" "$dir"
    # Inside quotes of either kind, often a second shell's code, the name would be read as code.
    keep "$dir/app.conf"
    while IFS= read -r cmd; do
        VISUAL=$work/bin/append t "{} in quotes: $cmd" 2 "" \
            "^vmangle: edit: --check has \{\} inside quotes, where a second shell would read the name as code; write it bare, as in sh -c 'validate \"\\\$1\"' sh \{\}; try 'vmangle edit --help'$" \
            "$V" edit --check="$cmd" "$dir/app.conf"
    done <<'EOF'
sh -c 'cat {}'
sh -c "validate {}"
grep -qx c=3 "{}"
f="a {} b"; test "$f" = "a $1 b"
echo "$(cat {})"
EOF
    as_kept "{} in quotes" "$dir/app.conf"
    t "--check on sign" 2 "" "^vmangle: sign: invalid option '--check=true'" "$V" sign --check=true "$dir/app.conf"
}

# On a terminal a failed check asks what now: edit again (then checked again), keep the copy, drop it.
edit_check_asks() {
    editor twice 'n=$(cat "$0.count" 2>/dev/null || echo 0); echo $((n + 1)) >"$0.count"; printf "c=$n\n" >>"$1"'
    signed_text $'a=1\n' >asked.conf
    run python3 - "$V" "$work/bin/twice" <<'EOF'
import os, pty, select, sys, time
def edit(answers):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["VISUAL"] = sys.argv[2]
        os.execv(sys.argv[1], [sys.argv[1], "edit", "--check=test \"$(tail -n 1 \"$1\")\" = c=1", "asked.conf"])
    out, left = b"", list(answers)
    end = time.time() + 20
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                data = os.read(fd, 1024)
            except OSError:
                break
            if not data:
                break
            out += data
            if out.endswith(b"[k]: ") and left:
                os.write(fd, left.pop(0).encode() + b"\n")
                out += b"<answered>"
    status = os.waitpid(pid, 0)[1]
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace").replace("\r", "")
for answers in (["e"], ["k"], ["d"]):
    try: os.unlink(sys.argv[2] + ".count")
    except FileNotFoundError: pass
    code, out = edit(answers)
    print(repr(answers), code, repr(out))
EOF
    local lines
    mapfile -t lines <<<"$out"
    [[ ${lines[0]} == "['e'] 0 "*"the check failed with exit status 1; not installed"*"what now? (e)dit again, (k)eep the copy, (d)rop it [k]: <answered>e"* ]] ||
        fail "edit again after a failed check: ${lines[0]}$err"
    is_signed "edited again, checked again" asked.conf $'a=1\nc=0\nc=1\n'
    [[ ${lines[1]} == "['k'] 2 "*"<answered>k"*"vmangle: asked.conf: the edited text is kept in $work/.vmangle."* ]] ||
        fail "keep after a failed check: ${lines[1]}"
    local kept=(.vmangle.??????)
    [ -f "${kept[0]}" ] && same_file "the kept copy" "${kept[0]}" $'a=1\nc=0\nc=1\nc=0\n' || fail "no kept copy"
    rm -f .vmangle.??????
    [[ ${lines[2]} == "['d'] 2 "*"<answered>d\\n'" ]] || fail "drop after a failed check: ${lines[2]}"
    no_leftovers "drop after a failed check" .
    is_signed "nothing installed after keep and drop" asked.conf $'a=1\nc=0\nc=1\n'
}

section_edit_new() {
    edit_create
    edit_check
    edit_check_asks
}

# vmangle help [COMMAND] is vmangle [COMMAND] --help.
section_help() {
    local cmd want
    for cmd in "" sign edit verify digest mangle unmangle keygen keycheck; do
        want=$("$V" $cmd --help; echo x)
        t "help $cmd" 0 "${want%x}" "" "$V" help $cmd
    done
    t "help of no command" 2 "" "^vmangle: help: unknown command 'nope'; try 'vmangle --help'$" "$V" help nope
    t "help of two commands" 2 "" "^vmangle: help: expected at most one COMMAND" "$V" help sign edit
}
