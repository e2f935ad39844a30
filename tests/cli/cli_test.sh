#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives the vmangle tool as a user would: output, errors and exit status of every command.
# Usage: cli_test.sh VMANGLE KEY_FILE VECTORS SECTION   (SECTION: usage keys mangle files checks jobs
#        keygen race completion messages, or edit replace signals acl acl_refused xattr names late
#        zero_bytes from edit_test.sh, rekey rotate from
#        rekey_test.sh, keyfile locks sign_keyed edit_new help from operator_test.sh); $COMPLETION names the bash completion script. A section that cannot run here
#        exits with 77.
# Expected digests come from md5sum, expected mangled strings from the published vectors.
set -u

absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s' "$PWD/$1" ;; esac; }
HERE=$(dirname "$(absolute "${BASH_SOURCE[0]}")")
V=$(absolute "$1")
KEY_SRC=$(absolute "$2")
VECTORS=$(absolute "$3")
SECTION=$4
COMPLETION=${COMPLETION:+$(absolute "$COMPLETION")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
cp "$KEY_SRC" key && chmod 600 key && [ -r "$VECTORS" ] || exit 2
export VMANGLE_KEY_FILE=$work/key
export LC_ALL=C
exec </dev/null  # a command that reads standard input by mistake must not wait
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run CMD...: runs CMD; sets rc, out and err (both kept exactly, trailing line feeds included).
run() {
    "$@" >"$work/.out" 2>"$work/.err"
    rc=$?
    out=$(cat "$work/.out"; echo x)
    out=${out%x}
    err=$(cat "$work/.err"; echo x)
    err=${err%x}
}

# t NAME STATUS OUT ERR CMD...: CMD must exit with STATUS and print exactly OUT. ERR '' means nothing on
# standard error; otherwise ERR holds one extended regex per line, and standard error has as many lines,
# each matching its regex.
t() {
    local name=$1 want_rc=$2 want_out=$3 want_err=$4
    shift 4
    run "$@"
    [ "$rc" = "$want_rc" ] || fail "$name: exit status $rc, expected $want_rc (stderr: $err)"
    [ "$out" = "$want_out" ] || fail "$name: stdout $(printf '%q' "$out"), expected $(printf '%q' "$want_out")"
    if [ -z "$want_err" ]; then
        [ -z "$err" ] || fail "$name: unexpected stderr $(printf '%q' "$err")"
        return
    fi
    local regexes lines
    mapfile -t regexes <<<"$want_err"
    mapfile -t lines < <(printf '%s' "$err")
    if [ "${#lines[@]}" != "${#regexes[@]}" ] || [ "${err: -1}" != $'\n' ]; then
        fail "$name: stderr is not ${#regexes[@]} line(s): $(printf '%q' "$err")"
        return
    fi
    local i
    for i in "${!regexes[@]}"; do
        printf '%s' "${lines[i]}" | grep -Eq -- "${regexes[i]}" ||
            fail "$name: stderr line $(printf '%q' "${lines[i]}") does not match /${regexes[i]}/"
    done
}

# has NAME REGEX CMD...: CMD succeeds silently on stderr and some line of its stdout matches REGEX.
has() {
    local name=$1 regex=$2
    shift 2
    run "$@"
    [ "$rc" = 0 ] || fail "$name: exit status $rc"
    [ -z "$err" ] || fail "$name: unexpected stderr $(printf '%q' "$err")"
    printf '%s' "$out" | grep -Eq -- "$regex" || fail "$name: no line of stdout matches /$regex/"
}

same_file() {  # same_file NAME FILE EXPECTED-BYTES
    local got
    got=$(cat "$2"; echo x)
    [ "${got%x}" = "$3" ] || fail "$1: $2 holds $(printf '%q' "${got%x}"), expected $(printf '%q' "$3")"
}

md5_of() { md5sum | cut -d' ' -f1; }

key_block_b() {  # the second 64 bytes of the key file $1 as hex, read without the tool
    grep -v '^[[:space:]]*#' "$1" | tr -d ' \t\r\n' | cut -c129-256
}

keyed_md5_of() {  # MD5 of standard input followed by KEY_BLOCK_B of the key file $1 (the test key)
    { cat; printf '%b' "$(key_block_b "${1:-$work/key}" | sed 's/../\\x&/g')"; } | md5_of
}

line_of() {  # the digest line of a digest given as 32 hex digits
    printf '#VMD5_DIGEST=%s\n' "$(printf '%s' "$1" | sed 's/../& /g; s/ $//')"
}

# The published mangle vectors whose fields need no escapes, one per line: FIRST US SECOND US TEXT US HEX.
simple_mangle_vectors() {
    grep '^mangle ' "$VECTORS" | grep -vF "\\" |
        awk -F'"' '{ sub(/^ /, "", $7); printf "%s\037%s\037%s\037%s\n", $2, $4, $6, $7 }'
}

# model_mangle FIRST SECOND TEXT [KEY_FILE]: the mangled string under KEY_FILE (the test key), from the
# vector generator's own model.
model_mangle() {
    python3 -c 'import os, sys; sys.path.insert(0, sys.argv[1]); import gen_vectors as g
print(g.mangle(*map(os.fsencode, sys.argv[3:6]), g.read_key_file(sys.argv[2])[64:]))' \
        "$(dirname "$VECTORS")" "${4:-$work/key}" "$1" "$2" "$3"
}

vector_for() {  # vector_for FIRST SECOND TEXT: the published mangled string
    simple_mangle_vectors | awk -F'\037' -v f="$1" -v s="$2" -v t="$3" '$1 == f && $2 == s && $3 == t { print $4 }'
}

section_usage() {
    has "--help lists the commands" '^  vmangle verify \[--keyed\] \[-q\|-s\] ' "$V" --help
    has "--help gives the exit codes" '^  2  usage error' "$V" --help
    has "-h" '^Usage: vmangle COMMAND' "$V" -h
    has "--version" '^vmangle \(libVmangle\) [0-9]+\.[0-9]+\.[0-9]+$' "$V" --version
    # The library's file, release and key file come from the library the tool runs on: the build's,
    # and another install's, preloaded in its place.
    local release
    release=$("$V" --version | sed -n 's/^vmangle (libVmangle) //p')
    local lib
    lib=$(ldd "$V" | sed -n 's/^[[:space:]]*libVmangle\.so\.[0-9]* => \(.*\) (0x.*/\1/p')
    [ -n "$lib" ] || fail "ldd $V names no libVmangle"
    # Where the C library cannot say which file an address lies in, the file is not known.
    local file other_file
    file=$(readlink -f "$lib") other_file=$(readlink -f "${OTHER_LIBRARY:-}")
    [ "${VMANGLE_LIBRARY_FILE:-1}" = 1 ] || file="(not known)" other_file="(not known)"
    t "--version names the library" 0 "vmangle (libVmangle) $release
library: $file, libVmangle $release
key file: $(strings -a "$lib" | grep -m1 '/keyblocks$'), unless \$VMANGLE_KEY_FILE names another
" "" "$V" --version
    if [ -n "${OTHER_LIBRARY:-}" ]; then
        # A sanitizer's runtime asks to come first; the stand-in holds no code it checks.
        local other=(env LD_PRELOAD="$OTHER_LIBRARY" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
        t "--version names another library in its place" 0 "vmangle (libVmangle) $release
library: $other_file, libVmangle 0.9.0
key file: /elsewhere/etc/vmangle/keyblocks, unless \$VMANGLE_KEY_FILE names another
note: vmangle $release runs on libVmangle 0.9.0: install both from one release
" "" "${other[@]}" "$V" --version
        has "--help names that library's key file" '^\$VMANGLE_KEY_FILE, else from /elsewhere/etc/vmangle/keyblocks\.$' \
            "${other[@]}" "$V" --help
        has "sign --help names that library's key file" '^\$VMANGLE_KEY_FILE, else from /elsewhere/etc/vmangle/keyblocks\.$' \
            "${other[@]}" "$V" sign --help
    fi
    local c
    local line re='^  (-([a-zA-Z0-9]), )? *--([a-z-]+)(=|\[=)?' name arg
    for c in mangle unmangle sign edit verify digest keygen keycheck; do
        has "$c --help" "^Usage: vmangle $c" "$V" "$c" --help
        has "$c -h" "^  1  verify: a FILE failed" "$V" "$c" -h
        # Each option the help lists is taken, by its name and by its letter, with an argument where it
        # needs one; the --help after it ends the parse before anything is done.
        while IFS= read -r line; do
            [[ $line =~ $re ]] || continue
            name=${BASH_REMATCH[3]}
            arg=
            [ "${BASH_REMATCH[4]}" = = ] && arg=1
            has "$c takes --$name" "^Usage: vmangle $c" "$V" "$c" "--$name${arg:+=$arg}" --help
            # A letter's argument is never optional: -j N.
            [ -n "${BASH_REMATCH[4]}" ] && arg=1
            [ -z "${BASH_REMATCH[2]}" ] ||
                has "$c takes -${BASH_REMATCH[2]}" "^Usage: vmangle $c" "$V" "$c" "-${BASH_REMATCH[2]}" ${arg:+"$arg"} --help
        done < <("$V" "$c" --help | sed -n '/^Options:$/,/^$/p')
    done

    local try="; try 'vmangle( [a-z]+)? --help'$"
    t "no command" 2 "" "^vmangle: no command given$try" "$V"
    t "unknown command" 2 "" "^vmangle: unknown command 'frobnicate'$try" "$V" frobnicate
    t "unknown main option" 2 "" "^vmangle: invalid option '--frob'$try" "$V" --frob
    t "unknown letter" 2 "" "^vmangle: invalid option '-x'$try" "$V" -x
    t "option of another command" 2 "" "^vmangle: sign: invalid option '--quiet'$try" "$V" sign --quiet f
    t "keyed is not a mangle option" 2 "" "^vmangle: mangle: invalid option '--keyed'$try" "$V" mangle --keyed a b
    t "argument to a flag" 2 "" "^vmangle: verify: invalid option '--keyed=1'$try" "$V" verify --keyed=1 f
    t "unknown letter of a command" 2 "" "^vmangle: digest: invalid option '-z'$try" "$V" digest -z f
    t "control bytes in a command" 2 "" '^vmangle: unknown command .a\\tb\\nc\\033.'"$try" "$V" $'a\tb\nc\e'
    t "control bytes in an option" 2 "" '^vmangle: verify: invalid option .--x\\001y.'"$try" "$V" verify $'--x\001y' f
    t "a control byte as a letter" 2 "" '^vmangle: verify: invalid option .-\\177.'"$try" "$V" verify $'-\177' f

    local args full="^vmangle: cannot write standard output: No space left on device$"
    for args in --help --version "verify --help" "keygen -h"; do
        # shellcheck disable=SC2086  # the words are the arguments
        t "$args to a full disk" 2 "" "$full" bash -c 'exec "$@" >/dev/full' - "$V" $args
    done
    while IFS= read -r args; do
        # shellcheck disable=SC2086  # the table's words are the arguments
        t "operands: $args" 2 "" "^vmangle: ${args%% *}: .*$try" "$V" $args
    done <<'EOF'
mangle a
mangle a b c
unmangle a
unmangle a b c d
sign
verify
verify --quiet
digest --keyed
edit
edit a b
edit --replace a
keygen
keygen a b
keycheck extra
verify --files-from
digest --null f
EOF
    # An option that weakens a check is never taken from a start of its name.
    local cmd abbrev option
    while read -r cmd abbrev option; do
        t "$cmd $abbrev" 2 "" "^vmangle: $cmd: option '$abbrev' must be written in full: $option$try" \
            "$V" "$cmd" "$abbrev" a b
    done <<'EOF'
mangle --a --allow-empty
mangle --allow-empt --allow-empty
mangle --kee --keep-cr
edit --f --force
edit --forc --force
edit --pla --plain
sign --pla --plain
sign --r --replace
sign --repl --replace
EOF
}

section_keys() {
    t "keycheck" 0 $'key table ready\n' "" "$V" keycheck
    local hunter
    hunter=$(vector_for server db hunter2)
    [ -n "$hunter" ] || fail "no published vector for server/db/hunter2"

    # Another layout of the same 128 bytes: comments, upper case, white space anywhere.
    {
        echo "  # deployment key table"
        grep -v '^#' key | tr a-f A-F | sed 's/../& /g; s/^/\t/'
        echo "# end"
    } >relaid && chmod 600 relaid
    VMANGLE_KEY_FILE=$work/relaid t "relaid key file" 0 "$hunter"$'\n' "" "$V" mangle server db <<<hunter2
    chmod 640 relaid
    VMANGLE_KEY_FILE=$work/relaid t "group-readable key file" 0 $'key table ready\n' "" "$V" keycheck

    local digits
    digits=$(grep -v '^#' key | tr -d '\n')
    printf '%s\n' "${digits:0:255}" >short
    printf '%s0\n' "$digits" >odd
    printf '%s00\n' "$digits" >long
    printf '%sg\n' "${digits:0:255}" >letter
    : >empty
    cp key loose && chmod 644 loose
    cp key other-read && chmod 604 other-read
    cp key group-write && chmod 620 group-write
    chmod 600 short odd long letter empty
    printf 'a=1\n' >plain.conf
    local bad
    for bad in short odd long letter empty loose other-read group-write missing; do
        local path=$work/$bad
        local reason="^vmangle: key file $path: "
        VMANGLE_KEY_FILE=$path t "keycheck $bad" 1 "" "$reason" "$V" keycheck
        if grep -Eq '[0-9a-fA-F]{16}' "$work/.err"; then fail "keycheck $bad: the reason shows key bytes: $err"; fi
        VMANGLE_KEY_FILE=$path t "mangle with $bad" 2 "" "$reason" "$V" mangle server db <<<hunter2
        VMANGLE_KEY_FILE=$path t "unmangle with $bad" 2 "" "$reason" "$V" unmangle server db "$hunter"
        VMANGLE_KEY_FILE=$path t "sign --keyed with $bad" 2 "" "$reason" "$V" sign --keyed plain.conf
        VMANGLE_KEY_FILE=$path t "verify --keyed with $bad" 2 "" "$reason" "$V" verify --keyed plain.conf
        VMANGLE_KEY_FILE=$path t "digest --keyed with $bad" 2 "" "$reason" "$V" digest --keyed plain.conf
    done
    same_file "keyed commands without a key table" plain.conf $'a=1\n'
    if [ "$(stat -c %a loose)" != 644 ]; then fail "a refused key file changed its mode"; fi

    # Plain digest lines need no key table.
    local m
    m=$(printf 'a=1\n' | md5_of)
    VMANGLE_KEY_FILE=$work/missing t "plain sign without a key table" 0 "" "" "$V" sign plain.conf
    VMANGLE_KEY_FILE=$work/missing t "plain verify without a key table" 0 $'plain.conf: OK\n' "" "$V" verify plain.conf
    VMANGLE_KEY_FILE=$work/missing t "plain digest without a key table" 0 "$m $m  plain.conf"$'\n' "" \
        "$V" digest plain.conf
}

# A mangle waiting for its text holds the key table: a SIGQUIT must leave no core. Its core size limit
# must read 0; where the tool also makes itself non-dumpable (VMANGLE_NONDUMPABLE=1), no core may
# appear even with the limit raised from outside. The dump itself is tried only where this machine
# writes cores into the working directory, shown first by a process that keeps the default.
no_core_of_mangle() {
    local pattern cores_here=0
    pattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null)
    if [[ -n $pattern && $pattern != *[/\|%]* && $(cat /proc/sys/fs/suid_dumpable) != 1 ]]; then
        mkdir dumps
        (cd dumps && ulimit -c unlimited && exec env --default-signal=QUIT sleep 5) &
        local control=$!
        sleep 0.2
        kill -QUIT "$control"
        { wait "$control"; } 2>/dev/null
        compgen -G "dumps/$pattern*" >/dev/null && cores_here=1
        rm -rf dumps
    fi
    mkdir dumps && mkfifo dumps/in
    exec 3<>dumps/in  # held open, so that mangle waits on an empty pipe
    (cd dumps && ulimit -c unlimited && exec env --default-signal=QUIT "$V" mangle server db <in) &
    local pid=$! i state=
    for ((i = 0; i < 100; i++)); do
        state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)
        [ "$state" = S ] && grep -q '^Max core file size  *0 ' "/proc/$pid/limits" && break
        sleep 0.05
    done
    grep -q '^Max core file size  *0 ' "/proc/$pid/limits" ||
        fail "mangle waiting for its text: $(grep '^Max core' "/proc/$pid/limits")"
    [ "${VMANGLE_NONDUMPABLE:-0}" = 1 ] && prlimit --pid "$pid" --core=unlimited:unlimited
    kill -QUIT "$pid"
    { wait "$pid"; } 2>/dev/null
    local rc=$?
    exec 3>&-
    [ "$rc" = 131 ] || fail "mangle did not die of SIGQUIT: exit status $rc"
    if [ "$cores_here" = 1 ]; then
        compgen -G "dumps/$pattern*" >/dev/null && fail "mangle left a core in its working directory"
    else
        echo "note: this machine writes no core into the working directory; only the limit was checked"
    fi
    rm -rf dumps
}

section_mangle() {
    local first second text hex n=0
    while IFS=$'\037' read -r first second text hex; do
        n=$((n + 1))
        local name
        name="vector $(printf '%q %q %q' "$first" "$second" "$text")"
        local opts=()
        [ ${#text} -gt 64 ] && opts=(--truncate)
        [ -z "$text" ] && opts=(--allow-empty)
        t "mangle $name" 0 "$hex"$'\n' "" "$V" mangle "${opts[@]}" "$first" "$second" <<<"$text"
        t "unmangle $name" 0 "${text:0:64}"$'\n' "" "$V" unmangle "$first" "$second" "$hex"
        t "unmangle $name from stdin" 0 "${text:0:64}"$'\n' "" "$V" unmangle "$first" "$second" <<<"$hex"
        t "unmangle $name in upper case" 0 "${text:0:64}"$'\n' "" \
            "$V" unmangle "$first" "$second" "$(printf '%s' "$hex" | tr a-f A-F)"
    done < <(simple_mangle_vectors)
    [ "$n" -ge 10 ] || fail "only $n mangle vectors could be read from $VECTORS"

    local empty hunter long64 text70
    empty=$(vector_for server db "")
    hunter=$(vector_for server db hunter2)
    long64=$(vector_for server db "The quick brown fox jumps over the lazy dog, again and again...!")
    text70="The quick brown fox jumps over the lazy dog, again and again...!ZYXWVU"
    t "text without a line feed" 0 "$hunter"$'\n' "" "$V" mangle server db < <(printf 'hunter2')
    t "only the first line is the text" 0 "$hunter"$'\n' "" "$V" mangle server db < <(printf 'hunter2\nrest\n')
    t "empty line refused" 2 "" "^vmangle: mangle: refusing to mangle an empty text.*--allow-empty" \
        "$V" mangle server db <<<""
    t "no input at all refused" 2 "" "^vmangle: mangle: refusing to mangle an empty text" "$V" mangle server db </dev/null
    t "empty line allowed" 0 "$empty"$'\n' "" "$V" mangle --allow-empty server db <<<""
    t "no input at all allowed" 0 "$empty"$'\n' "" "$V" mangle --allow-empty server db </dev/null
    t "carriage return refused" 2 "" "^vmangle: mangle: .*carriage return.*--keep-cr" \
        "$V" mangle server db < <(printf 'hunter2\r\n')
    t "carriage return without a line feed refused" 2 "" "carriage return" "$V" mangle server db < <(printf 'hunter2\r')
    t "carriage return as the 65th byte refused" 2 "" "carriage return" \
        "$V" mangle server db < <(printf '%s\r\n' "${text70:0:64}")
    t "carriage return kept" 0 "$(model_mangle server db $'hunter2\r')"$'\n' "" \
        "$V" mangle --keep-cr server db < <(printf 'hunter2\r\n')
    t "a lone carriage return kept" 0 "$(model_mangle server db $'\r')"$'\n' "" \
        "$V" mangle --keep-cr server db < <(printf '\r\n')
    t "65 bytes refused" 2 "" "^vmangle: mangle: .*64 bytes.*--truncate" "$V" mangle server db <<<"${text70:0:65}"
    t "70 bytes refused" 2 "" "^vmangle: mangle: .*64 bytes" "$V" mangle server db <<<"$text70"
    t "-t cuts to 64 bytes" 0 "$long64"$'\n' "" "$V" mangle -t server db <<<"${text70:0:65}"
    t "--truncate after the operands" 0 "$long64"$'\n' "" "$V" mangle server db --truncate <<<"$text70"
    t "zero byte refused" 2 "" "^vmangle: mangle: .*zero byte" "$V" mangle server db < <(printf 'hun\0ter2\n')

    local hex
    for hex in abc zz 0x g0 "ab cd" "$(printf '%0127d' 0)" "$(printf '%0130d' 0)"; do
        t "unmangle ${hex:0:10}... (${#hex})" 2 "" "^vmangle: unmangle: not a mangled string" \
            "$V" unmangle server db "$hex"
        t "unmangle ${hex:0:10}... (${#hex}) from stdin" 2 "" "^vmangle: unmangle: not a mangled string" \
            "$V" unmangle server db <<<"$hex"
    done
    t "unmangle the empty string" 0 $'\n' "" "$V" unmangle server db ""
    t "unmangle a zero byte" 2 "" "^vmangle: unmangle: .*zero byte" \
        "$V" unmangle server db < <(printf '%s\0zzzz\n' "${hunter:0:10}")
    no_core_of_mangle
    run "$V" unmangle other keys "$hunter"
    [ "$rc" = 0 ] || fail "other key strings: exit status $rc (a mangled string carries no check)"
    [ "$out" != $'hunter2\n' ] || fail "other key strings gave back the text"
}

# sign opens a file so that the open has no effect and does not wait, and refuses it before anything
# else unless it is a regular file: a FIFO without a reader is refused at once, and a terminal does not
# become the controlling terminal of a sign that has none. That sign is caught while it waits for a
# second file's lock, held here, after it refused the terminal.
sign_refuses_what_is_not_a_file() {
    mkfifo fifo
    t "sign a FIFO without a reader" 2 "" "^vmangle: fifo: not a regular file$" timeout 10 "$V" sign fifo
    t "sign a device" 2 "" "^vmangle: /dev/zero: not a regular file$" "$V" sign /dev/zero
    printf 'a=1\n' >held.conf
    run python3 - "$V" <<'EOF'
import fcntl, os, subprocess, sys
master, slave = os.openpty()
held = open("held.conf", "a")
fcntl.lockf(held, fcntl.LOCK_EX)
sign = subprocess.Popen([sys.argv[1], "sign", os.ttyname(slave), "held.conf"], stdin=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, start_new_session=True)
refused = sign.stderr.readline().decode()
with open(f"/proc/{sign.pid}/stat") as f:
    terminal = int(f.read().rsplit(")", 1)[1].split()[4])
held.close()
print(sign.wait(10), terminal, refused.endswith(": not a regular file\n"))
EOF
    [ "$out" = $'2 0 True\n' ] || fail "sign a terminal: exit status, controlling terminal, refused: $out$err"
    same_file "sign a terminal, then a file" held.conf $'a=1\n'"$(line_of "$(printf 'a=1\n' | md5_of)")"$'\n'
}

section_files() {
    local text=$'a=1\nb=2\n' m k
    m=$(printf '%s' "$text" | md5_of)
    k=$(printf '%s' "$text" | keyed_md5_of)
    printf '%s' "$text" >ok.conf
    t "sign" 0 "" "" "$V" sign ok.conf
    same_file "sign appends the digest line" ok.conf "$text$(line_of "$m")"$'\n'
    t "verify" 0 $'ok.conf: OK\n' "" "$V" verify ok.conf
    t "digest" 0 "$m $m  ok.conf"$'\n' "" "$V" digest ok.conf
    local one_failed="^vmangle: verify: 1 of 1 file FAILED$"
    t "verify --keyed a plain line" 1 $'ok.conf: FAILED\n' "^vmangle: ok.conf: signed without --keyed; verify it without --keyed$
$one_failed" "$V" verify --keyed ok.conf

    cp ok.conf bad.conf
    sed -i 's/b=2/b=3/' bad.conf
    local m3
    m3=$(printf 'a=1\nb=3\n' | md5_of)
    t "verify after tampering" 1 $'bad.conf: FAILED\n' "$one_failed" "$V" verify bad.conf
    t "digest after tampering" 0 "$m3 $m  bad.conf"$'\n' "" "$V" digest bad.conf

    printf '%s' "$text" >bare.conf
    t "no digest line" 1 $'bare.conf: no digest line\n' "^vmangle: verify: 1 of 1 file has no digest line$" \
        "$V" verify bare.conf
    t "digest without a line" 0 "$m -  bare.conf"$'\n' "" "$V" digest bare.conf
    local summary="^vmangle: verify: 1 of 3 files FAILED, 1 has no digest line$"
    t "several files" 1 $'ok.conf: OK\nbad.conf: FAILED\nbare.conf: no digest line\n' "$summary" \
        "$V" verify ok.conf bad.conf bare.conf
    t "--quiet" 1 $'bad.conf: FAILED\nbare.conf: no digest line\n' "$summary" "$V" verify --quiet ok.conf bad.conf bare.conf
    t "summary in the plural" 1 $'bad.conf: FAILED\nbad.conf: FAILED\n' \
        "^vmangle: verify: 2 of 4 files FAILED$" "$V" verify -q ok.conf bad.conf ok.conf bad.conf
    t "--status keeps the summary back" 1 "" "" "$V" verify --status bad.conf bare.conf
    t "--quiet, all OK" 0 "" "" "$V" verify -q ok.conf ok.conf
    t "--status" 1 "" "" "$V" verify --status ok.conf bad.conf
    t "--status, all OK" 0 "" "" "$V" verify -s ok.conf
    t "--status, no digest line" 1 "" "" "$V" verify -s bare.conf
    t "an error wins over a failure" 2 $'bad.conf: FAILED\nmissing.conf: FAILED open or read\n' "^vmangle: missing.conf: cannot open: No such file
^vmangle: verify: 1 of 2 files FAILED, 1 could not be read$" "$V" verify bad.conf missing.conf
    t "an error besides OK" 2 $'ok.conf: OK\nmissing.conf: FAILED open or read\n' "^vmangle: missing.conf: 
^vmangle: verify: 1 of 2 files could not be read$" "$V" verify ok.conf missing.conf
    t "--status still reports errors" 2 "" "^vmangle: missing.conf: " "$V" verify --status missing.conf
    mkdir dir
    t "verify a directory" 2 $'dir: FAILED open or read\n' "^vmangle: dir: 
^vmangle: verify: 1 of 1 file could not be read$" "$V" verify dir
    t "digest a directory" 2 "" "^vmangle: dir: " "$V" digest dir
    t "sign a directory" 2 "" "^vmangle: dir: " "$V" sign dir
    t "sign a missing file" 2 "" "^vmangle: missing.conf: cannot open for update: No such file" \
        "$V" sign missing.conf
    sign_refuses_what_is_not_a_file
    # A FIFO would wait for a writer for ever, a device could be read without end: named FILEs must be
    # regular files (standard input takes a pipe). The others are still checked, also on threads.
    local not_regular="^vmangle: fifo: not a regular file$
^vmangle: /dev/zero: not a regular file$"
    t "verify a FIFO and a device" 2 $'fifo: FAILED open or read\n/dev/zero: FAILED open or read\nok.conf: OK\n' \
        "$not_regular
^vmangle: verify: 2 of 3 files could not be read$" timeout 10 "$V" verify fifo /dev/zero ok.conf
    t "digest a FIFO and a device on threads" 2 "$m $m  ok.conf"$'\n' "$not_regular" \
        timeout 10 "$V" digest -j 4 fifo /dev/zero ok.conf
    [ ! -e missing.conf ] || fail "sign created a missing file"

    printf '%s' "$text" >keyed.conf
    t "sign --keyed" 0 "" "" "$V" sign --keyed keyed.conf
    same_file "sign --keyed appends the keyed line" keyed.conf "$text$(line_of "$k")"$'\n'
    t "verify --keyed" 0 $'keyed.conf: OK\n' "" "$V" verify --keyed keyed.conf
    # A file that FAILED but matches the other way is said to be signed so, after its line, which keeps
    # its format; not under --status, and not without a key table to tell.
    local keyed_hint="^vmangle: keyed.conf: signed with --keyed; verify it with --keyed$"
    t "verify a keyed line plainly" 1 $'keyed.conf: FAILED\n' "$keyed_hint
$one_failed" "$V" verify keyed.conf
    t "verify a keyed line plainly, quietly" 1 $'keyed.conf: FAILED\n' "$keyed_hint
^vmangle: verify: 1 of 2 files FAILED$" "$V" verify -q ok.conf keyed.conf
    t "verify a keyed line plainly, --status" 1 "" "" "$V" verify --status keyed.conf
    VMANGLE_KEY_FILE=$work/missing t "verify a keyed line plainly without a key table" 1 $'keyed.conf: FAILED\n' \
        "$one_failed" "$V" verify keyed.conf
    t "digest --keyed" 0 "$k $k  keyed.conf"$'\n' "" "$V" digest -k keyed.conf
    sed -i 's/a=1/a=0/' keyed.conf
    t "verify --keyed after tampering" 1 $'keyed.conf: FAILED\n' "$one_failed" "$V" verify -k keyed.conf
    t "verify plainly after tampering" 1 $'keyed.conf: FAILED\n' "$one_failed" "$V" verify keyed.conf

    t "sign again" 0 "" "" "$V" sign ok.conf
    same_file "a second line follows the first" ok.conf "$text$(line_of "$m")"$'\n'"$(line_of "$m")"$'\n'
    t "verify after signing twice" 0 $'ok.conf: OK\n' "" "$V" verify ok.conf

    printf 'x=1' >unfinished.conf
    t "sign an unfinished last line" 0 "" "" "$V" sign unfinished.conf
    same_file "the last line is ended first" unfinished.conf $'x=1\n'"$(line_of "$(printf 'x=1\n' | md5_of)")"$'\n'
    t "verify it" 0 $'unfinished.conf: OK\n' "" "$V" verify unfinished.conf

    # 1000 bytes under a limit of 1024: the digest line cannot fit, and what was written is undone.
    head -c 1000 /dev/zero | tr '\0' 'x' | fold -w 99 >big.conf
    cp big.conf big.before
    t "sign past the file-size limit" 2 "" "^vmangle: big.conf: cannot append a digest line: File too large$" \
        bash -c 'ulimit -f 1 && exec "$0" sign big.conf' "$V"
    cmp -s big.conf big.before || fail "sign past the file-size limit changed the file"

    # A digest line that a full disk cut short is not ended and signed as text: sign and sign --replace
    # say how to repair the file and leave it as it was; repaired, it signs.
    printf 'x=1\n#VMD5_DIGEST=f1 76 7e d2' >cut.conf
    cp cut.conf cut.before
    local replace
    for replace in "" --replace; do
        t "sign $replace after a digest line cut short" 2 "" \
            '^vmangle: cut.conf: ends in a digest line cut short; not signed \(remove that last line, or end it with a line feed if it is text\)$' \
            "$V" sign $replace cut.conf
        cmp -s cut.conf cut.before || fail "sign $replace after a digest line cut short changed the file"
    done
    sed -i '$d' cut.conf
    t "sign once the cut line is gone" 0 "" "" "$V" sign cut.conf
    same_file "signed without the cut line" cut.conf $'x=1\n'"$(line_of "$(printf 'x=1\n' | md5_of)")"$'\n'

    : >empty.conf
    t "sign an empty file" 0 "" "" "$V" sign empty.conf
    same_file "an empty file gets the line alone" empty.conf "$(line_of d41d8cd98f00b204e9800998ecf8427e)"$'\n'

    local nl=$'new\nline' bs='back\slash'
    printf '%s' "$text" >"$nl"
    printf '%s' "$text" >"$bs"
    t "sign odd names" 0 "" "" "$V" sign "$nl" "$bs"
    t "verify escapes odd names" 0 $'\\new\\nline: OK\n\\back\\\\slash: OK\n' "" "$V" verify "$nl" "$bs"
    t "digest escapes odd names" 0 "\\$m $m  new\\nline"$'\n' "" "$V" digest "$nl"
    t "errors escape odd names" 2 $'\\gone\\nfile: FAILED open or read\n' '^vmangle: gone\\nfile: cannot open
^vmangle: verify: 1 of 1 file could not be read$' "$V" verify $'gone\nfile'
    t "errors escape control bytes" 2 "" '^vmangle: a\\tb\\033c\\\\d: cannot open' "$V" digest $'a\tb\ec\\d'
    local deep=dir i
    for ((i = 0; i < 60; i++)); do deep+=/$(printf 'segment%02d' "$i"); done
    mkdir -p "$deep"
    t "a long path keeps both ends" 2 "" \
        "^vmangle: dir/segment00/.{50,}\\.\\.\\..{50,}/segment59/missing\\.conf: cannot open: No such file or directory$" \
        "$V" digest "$deep/missing.conf"
    [ "${#err}" -lt 320 ] || fail "a long path: the message is ${#err} bytes"

    # Options anywhere, "--" to end them, "-" for standard input.
    t "an option after the operands" 0 "" "" "$V" verify ok.conf --quiet
    t "options between operands" 1 $'bad.conf: FAILED\n' "^vmangle: verify: 1 of 2 files FAILED$" \
        "$V" verify bad.conf -q ok.conf
    printf '%s' "$text" >--quiet
    t "-- ends the options" 0 "" "" "$V" sign -- --quiet
    t "a file named like an option" 0 $'--quiet: OK\n' "" "$V" verify -- --quiet
    t "verify standard input" 0 $'-: OK\n' "" "$V" verify - <ok.conf
    t "verify -- -" 1 $'-: FAILED\n' "^vmangle: verify: 1 of 1 file FAILED$" "$V" verify -- - <bad.conf
    t "digest standard input" 0 "$m $m  -"$'\n' "" "$V" digest - <ok.conf
    t "verify a pipe" 0 $'-: OK\n' "" "$V" verify - < <(cat ok.conf)
    cp bare.conf dash.conf
    t "sign refuses standard input" 2 "" "^vmangle: sign: cannot sign standard input" "$V" sign - dash.conf <bare.conf
    same_file "sign signs the others" dash.conf "$text$(line_of "$m")"$'\n'

    # Names from a list: lines, or zero-terminated with --null; "-" reads the list from standard input.
    printf 'ok.conf\nbad.conf\n' >names
    t "--files-from" 1 $'ok.conf: OK\nbad.conf: FAILED\n' "^vmangle: verify: 1 of 2 files FAILED$" \
        "$V" verify --files-from=names
    t "operands, then the list" 1 $'bare.conf: no digest line\nok.conf: OK\nbad.conf: FAILED\n' \
        "^vmangle: verify: 1 of 3 files FAILED, 1 has no digest line$" "$V" verify bare.conf --files-from names
    t "a list without its last line feed" 0 "$m $m  ok.conf"$'\n' "" "$V" digest --files-from=- < <(printf ok.conf)
    mkdir -p tree/sub
    printf '%s' "$text" >"tree/sub/$nl.conf"
    printf '%s' "$text" >tree/a.conf
    printf 'x' >tree/skip.txt
    run bash -c 'find tree -name "*.conf" -print0 | "$0" sign --keyed --null --files-from=-' "$V"
    [ "$rc$err" = 0 ] || fail "sign --null --files-from=-: exit status $rc, stderr $err"
    t "verify --keyed --null --files-from=-" 0 $'tree/a.conf: OK\n\\tree/sub/new\\nline.conf: OK\n' "" \
        "$V" verify --keyed -0 --files-from=- < <(printf 'tree/a.conf\0tree/sub/new\nline.conf\0')
    same_file "a name outside the list is left alone" tree/skip.txt x
    t "a zero byte in a list of lines" 2 "" "^vmangle: -: the list of names holds a zero byte.*--null" \
        "$V" verify --files-from=- < <(printf 'ok.conf\0bad.conf\n')
    t "an empty name in the list" 2 $'ok.conf: OK\n' "^vmangle: -: the list of names holds an empty name$" \
        "$V" verify --files-from=- < <(printf '\nok.conf\n\n')
    t "a missing list" 2 "" "^vmangle: nolist: cannot open the list of names: No such file" \
        "$V" verify --files-from=nolist ok.conf
    t "standard input as the list and a file" 2 $'-: FAILED open or read\n' "^vmangle: -: standard input is the list of names
^vmangle: verify: 1 of 1 file could not be read$" "$V" verify --files-from=- <<<-
    t "an empty list" 0 "" "" "$V" verify --files-from=/dev/null
    # The list is read name by name: its names are checked as they come, and a list of any length takes
    # the memory of one name (the address space limit is left out under a sanitizer, which needs more).
    # A name it cannot give is reported and passed over, the rest of it read but not kept, and the list
    # goes on with the next (such a name used to end the list).
    t "a bad name is passed over" 2 $'ok.conf: OK\nbad.conf: FAILED\n' "^vmangle: -: the list of names holds a zero byte
^vmangle: verify: 1 of 2 files FAILED$" "$V" verify --files-from=- < <(printf 'ok.conf\nbad\0.conf\nbad.conf\n')
    t "a name too long to open" 2 $'ok.conf: OK\n' "^vmangle: -: the list of names holds a name too long to open$
^vmangle: -: the list of names holds a zero byte" \
        "$V" verify --files-from=- < <(head -c 100K /dev/zero | tr '\0' a; printf '\nx\0y\nok.conf')
    t "a name too long in a list of --null" 2 "$m $m  ok.conf"$'\n' "^vmangle: -: the list of names holds a name too long to open$" \
        "$V" digest -0 --files-from=- < <(head -c 5000 /dev/zero | tr '\0' a; printf '\0ok.conf\0')
    if ! grep -qa -e __asan_init -e __tsan_init "$V"; then
        t "a 100 MB list in 200 MB of address space" 2 "" "^vmangle: -: the list of names holds an empty name$" \
            bash -c 'ulimit -v 200000 && head -c 100M /dev/zero | "$0" verify --null --files-from=-' "$V"
        t "a 100 MB name in 200 MB of address space" 2 $'ok.conf: OK\n' "^vmangle: -: the list of names holds a name too long to open$" \
            bash -c 'ulimit -v 200000 && { head -c 100M /dev/zero | tr "\0" a; printf "\nok.conf\n"; } | "$0" verify --files-from=-' "$V"
    fi
    t "verify to a full disk" 2 "" "^vmangle: cannot write standard output: No space left on device$" \
        bash -c 'exec "$0" verify ok.conf >/dev/full' "$V"
}

# verify's checks and forms of output, each held to its exact lines.
section_checks() {
    local text=$'a=1\nb=2\n' m
    m=$(printf '%s' "$text" | md5_of)
    printf '%s' "$text" >ok.conf
    printf '%s' "$text" >bad.conf
    printf '%s' "$text" >bare.conf
    "$V" sign ok.conf bad.conf || fail "sign"
    sed -i 's/b=2/b=3/' bad.conf
    # A line cut short, one with a comma, and a last digest line without its line feed: each starts as a
    # digest line does, is hashed as text, and is named with its line number.
    local odd_text
    odd_text="a=1
#VMD5_DIGEST=00 11
b=2
$(line_of "$m" | sed 's/$/,/')
"
    { printf '%s' "$odd_text"; line_of "$(printf '%s#VMD5_DIGEST=00' "$odd_text" | md5_of)"
      printf '#VMD5_DIGEST=00'; } >odd.conf
    local w2="^vmangle: odd.conf: line 2 starts as a digest line but is not one. hashed as text$"
    local w4="^vmangle: odd.conf: line 4 starts as a digest line but is not one. hashed as text$"
    local w6="^vmangle: odd.conf: line 6 starts as a digest line but is not one. hashed as text$"
    # The digest stops at a zero byte in a line, so what follows it can be changed unseen: --warn names
    # each line that holds one, once however many it holds, also one longer than a piece.
    printf 'user=alice\0role=user\nx=1\n' >zero.conf
    "$V" sign zero.conf || fail "sign zero.conf"
    { printf 'user=alice\0role=root\nx=1\n'; tail -n 1 zero.conf; } >zero-changed.conf
    { head -c 1500 /dev/zero | tr '\0' a; printf '\0b\0'; head -c 1500 /dev/zero; printf '\nx=1\n'; } >zeros.conf
    "$V" sign zeros.conf || fail "sign zeros.conf"
    local z1="^vmangle: zero-changed.conf: line 1 holds a zero byte. the bytes after it in the line are not digested$"
    local zz="^vmangle: zeros.conf: line 1 holds a zero byte. the bytes after it in the line are not digested$"
    local nl=$'new\nline' u8=$'caf\xc3\xa9' latin=$'caf\xe9' q='say "hi"\'
    for f in "$nl" "$u8" "$latin" "$q"; do cp ok.conf "$f"; done
    mkdir dir
    # Set-group-id without group execution asks for enforced locks: the only files read blocking.
    cp ok.conf enforced.conf && chmod 2644 enforced.conf

    # NAME|STATUS|STDOUT (printf format)|STDERR (regexes, ';' between lines)|ARGS (words, ';' between)
    local name want_rc want_out want_err args
    while IFS='|' read -r name want_rc want_out want_err args; do
        local -a words regexes
        IFS=';' read -ra words <<<"$args"
        local i
        for i in "${!words[@]}"; do
            case ${words[i]} in NL) words[i]=$nl ;; Q) words[i]=$q ;; U8) words[i]=$u8 ;; LATIN) words[i]=$latin ;; esac
        done
        want_out=$(printf "$want_out"; echo x)
        want_out=${want_out%x}
        t "$name" "$want_rc" "$want_out" "${want_err//;/$'\n'}" "$V" verify "${words[@]}"
    done <<EOF2
FAILED open or read|2|missing.conf: FAILED open or read\\n|^vmangle: missing.conf: cannot open: No such file;^vmangle: verify: 1 of 1 file could not be read$|missing.conf
--ignore-missing|0|ok.conf: OK\\n||--ignore-missing;missing.conf;ok.conf
--ignore-missing, every FILE missing|1||^vmangle: verify: no file was verified: every FILE is missing$|--ignore-missing;missing.conf
--ignore-missing keeps other errors|2|dir: FAILED open or read\\n|^vmangle: dir: ;^vmangle: verify: 1 of 1 file could not be read$|--ignore-missing;dir
without --warn|0|odd.conf: OK\\n||odd.conf
--warn|0|odd.conf: OK\\n|$w2;$w4;$w6|-w;odd.conf
--strict|1|odd.conf: FAILED\\n|$w2;$w4;$w6;^vmangle: verify: 1 of 1 file FAILED$|--strict;odd.conf
--strict, well-formed|0|ok.conf: OK\\n||--strict;ok.conf
under enforced locks, after another|0|ok.conf: OK\\nenforced.conf: OK\\n||ok.conf;enforced.conf
a change after a zero byte|0|zero-changed.conf: OK\\n||zero-changed.conf
--warn, a zero byte|0|zero-changed.conf: OK\\n|$z1|-w;zero-changed.conf
--warn, zero bytes in pieces of a long line|0|zeros.conf: OK\\n|$zz|-w;zeros.conf
--strict, a zero byte|1|zero-changed.conf: FAILED\\n|$z1;^vmangle: verify: 1 of 1 file FAILED$|--strict;zero-changed.conf
--strict --status|1|||--strict;--status;odd.conf
--json|1|{"file": "ok.conf", "status": "OK"}\\n{"file": "bad.conf", "status": "FAILED"}\\n{"file": "bare.conf", "status": "no digest line"}\\n|^vmangle: verify: 1 of 3 files FAILED, 1 has no digest line$|--json;ok.conf;bad.conf;bare.conf
--json, an error|2|{"file": "missing.conf", "status": "error", "error": "cannot open: No such file or directory"}\\n|^vmangle: missing.conf: cannot open;^vmangle: verify: 1 of 1 file could not be read$|--json;missing.conf
--json, odd names|0|{"file": "new\\\\nline", "status": "OK"}\\n{"file": "say \\\\"hi\\\\"\\\\\\\\", "status": "OK"}\\n{"file": "caf\\303\\251", "status": "OK"}\\n{"file": "caf\\357\\277\\275", "file_b64": "Y2Fm6Q==", "status": "OK"}\\n||--json;NL;Q;U8;LATIN
--json --quiet|1|{"file": "bad.conf", "status": "FAILED"}\\n|^vmangle: verify: 1 of 2 files FAILED$|--json;-q;ok.conf;bad.conf
--json and --zero|2||^vmangle: verify: --json and --zero exclude each other|--json;-z;ok.conf
--ignore-missing in full|2||^vmangle: verify: option '--ignore' must be written in full: --ignore-missing|--ignore;ok.conf
EOF2
    # Zero bytes do not survive a shell variable: the listing is compared as a file.
    "$V" verify -z ok.conf bad.conf "$nl" missing.conf >zero.out 2>zero.err
    rc=$?
    printf 'ok.conf: OK\0bad.conf: FAILED\0new\nline: OK\0missing.conf: FAILED open or read\0' >zero.want
    [ "$rc" = 2 ] && cmp -s zero.out zero.want ||
        fail "--zero: exit status $rc, stdout $(od -c zero.out | head -3)"
    grep -q '^vmangle: missing.conf: cannot open' zero.err || fail "--zero: stderr $(cat zero.err)"
    # On a terminal, which would act on them, every control character of a name is escaped in the
    # listing too: ESC[1A ESC[2K would erase the line above. Standard error shares the terminal here.
    local esc=$'e\e[1A\e[2Kt\tx\x7f.conf'
    cp ok.conf "$esc"
    run python3 - "$V" "$esc" "gone$esc" <<'EOF3'
import os, pty, sys
def on_terminal(argv):
    pid, master = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    out = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other end is closed
            break
        if not chunk:
            break
        out += chunk
    os.waitpid(pid, 0)
    return out.replace(b"\r\n", b"\n")
v, name, gone = sys.argv[1:]
sys.stdout.buffer.write(on_terminal([v, "verify", name, gone]) + on_terminal([v, "digest", name]))
EOF3
    local shown_esc='e\033[1A\033[2Kt\tx\177.conf'
    [ "$out" = "\\$shown_esc: OK
vmangle: gone$shown_esc: cannot open: No such file or directory
\\gone$shown_esc: FAILED open or read
vmangle: verify: 1 of 2 files could not be read
\\$m $m  $shown_esc
" ] || fail "a listing on a terminal: $(printf '%q' "$out$err")"
    t "a listing to a pipe escapes only backslash and line breaks" 0 "$esc: OK"$'\n' "" "$V" verify "$esc"
    t "--warn on a pipe" 0 $'-: OK\n' "^vmangle: -: line 2 starts as a digest line but is not one; hashed as text$
^vmangle: -: line 4 starts as a digest line but is not one; hashed as text$
^vmangle: -: line 6 starts as a digest line but is not one; hashed as text$" "$V" verify -w - < <(cat odd.conf)
    local bad_jobs
    for bad_jobs in x -1 1025 ' 2' 2x ''; do
        t "-j '$bad_jobs'" 2 "" "^vmangle: verify: invalid number of jobs '.*': from 0 \\(one per processor\\) to 1024; try" \
            "$V" verify -j "$bad_jobs" ok.conf
    done
    t "--jobs alone" 0 $'ok.conf: OK\n' "" "$V" verify --jobs ok.conf
}

# verify and digest on several threads print what one prints, in the same order, with the same exit
# status: 3000 files of which some FAILED, have no digest line, are missing, cannot be read (run as
# nobody under root) or are directories, named on the command line and from a list with faults in it.
section_jobs() {
    local i as=("$V")
    mkdir many
    for ((i = 0; i < 3000; i++)); do printf 'n=%d\n%*s\n' "$i" $((i % 300)) '' >"many/$i"; done
    (cd many && "$V" sign -- $(seq 0 2 2999)) || fail "sign"
    for ((i = 1; i < 3000; i += 7)); do printf 'x\n' >>"many/$i"; done
    for ((i = 5; i < 3000; i += 97)); do rm "many/$i"; done
    for ((i = 9; i < 3000; i += 89)); do rm -f "many/$i" && mkdir "many/$i"; done
    if [ "$(id -u)" = 0 ]; then
        as_nobody
        chmod 755 many
    fi
    for ((i = 3; i < 3000; i += 61)); do chmod 000 "many/$i"; done
    { seq 0 1999 | sed 's|^|many/|; 1500a\\
'; printf 'many/zero\0byte\n'; seq 2000 2999 | sed 's|^|many/|'; } >list
    local cmd j
    for cmd in "verify" "verify -q -w" "verify --json" "digest"; do
        # shellcheck disable=SC2086 # the command's words
        "${as[@]}" $cmd --files-from=list many/0 many/5 >one.out 2>one.err
        local rc1=$?
        for j in 4 0; do
            # shellcheck disable=SC2086
            "${as[@]}" $cmd -j "$j" --files-from=list many/0 many/5 >many.out 2>many.err
            local rc=$?
            [ "$rc" = "$rc1" ] || fail "$cmd -j $j: exit status $rc, with -j 1 $rc1"
            cmp -s one.out many.out || fail "$cmd -j $j: stdout differs from -j 1's: $(diff one.out many.out | head -5)"
            cmp -s one.err many.err || fail "$cmd -j $j: stderr differs from -j 1's: $(diff one.err many.err | head -5)"
        done
    done
    # Standard input named more than once is read once, in its turn, as with one job: the first '-'
    # takes the whole stream (threads that read it at once shared it out, and each FAILED).
    seq 300000 >stream
    "$V" sign stream || fail "sign stream"
    local j1
    j1=$(cat stream | "$V" verify -j 1 - many/0 - 2>&1; echo "exit $?")
    [ "$j1" = $'-: OK\nmany/0: OK\n-: no digest line\nvmangle: verify: 1 of 3 files has no digest line\nexit 1' ] ||
        fail "verify -j 1 - many/0 -: $j1"
    for j in 4 0; do
        [ "$(cat stream | "$V" verify -j "$j" - many/0 - 2>&1; echo "exit $?")" = "$j1" ] ||
            fail "verify -j $j - many/0 - differs from -j 1"
    done
    # The mix is there: each kind of line, and the list's fault in its place.
    "${as[@]}" verify --files-from=list >one.out 2>one.err
    local kind
    for kind in ': OK$' ': FAILED$' ': no digest line$' ': FAILED open or read$'; do
        grep -q -- "$kind" one.out || fail "no line of the listing matches /$kind/"
    done
    for kind in 'cannot open: No such file' 'cannot open: Permission denied' ': not a regular file$' \
        'the list of names holds an empty name' 'the list of names holds a zero byte'; do
        grep -q -- "$kind" one.err || fail "no line of stderr matches /$kind/"
    done
    # Both streams into one file: each message comes after the lines of the files before it, the
    # listing's output being held in large writes.
    printf 'many/0\n\nmany/5\nmany/2\n' >short
    local m0 m2
    m0=$("$V" digest many/0) m2=$("$V" digest many/2)
    local no_file='vmangle: many/5: cannot open: No such file or directory'
    local empty='vmangle: short: the list of names holds an empty name'
    for j in 1 4; do
        [ "$("$V" verify -j "$j" --files-from=short 2>&1)" = "many/0: OK
$empty
$no_file
many/5: FAILED open or read
many/2: OK
vmangle: verify: 1 of 3 files could not be read" ] || fail "verify -j $j: the messages out of their place"
        [ "$("$V" digest -j "$j" --files-from=short 2>&1)" = "$m0
$empty
$no_file
$m2" ] || fail "digest -j $j: the messages out of their place"
    done
}

section_keygen() {
    t "keygen" 0 "" "" "$V" keygen new.key
    [ "$(stat -c %a new.key)" = 600 ] || fail "keygen: mode $(stat -c %a new.key), expected 600"
    head -n1 new.key | grep -q '^# .*key' || fail "keygen: no comment line first: $(head -n1 new.key)"
    local digits
    digits=$(grep -v '^#' new.key | tr -d '\n')
    [[ $digits =~ ^[0-9a-f]{256}$ ]] || fail "keygen: not 256 hex digits: $digits"
    VMANGLE_KEY_FILE=$work/new.key t "keycheck a new key file" 0 $'key table ready\n' "" "$V" keycheck

    local hunter mine
    hunter=$(vector_for server db hunter2)
    mine=$(VMANGLE_KEY_FILE=$work/new.key "$V" mangle server db <<<hunter2)
    [[ $mine =~ ^[0-9a-f]{128}$ ]] || fail "mangle under a new key: $mine"
    [ "$mine" != "$hunter" ] || fail "a new key mangles like the test key"
    VMANGLE_KEY_FILE=$work/new.key t "round trip under a new key" 0 $'hunter2\n' "" "$V" unmangle server db "$mine"

    t "second keygen" 0 "" "" "$V" keygen other.key
    cmp -s new.key other.key && fail "two keygen runs wrote the same key"
    cp new.key before
    t "keygen refuses to overwrite" 2 "" "^vmangle: new.key: already exists" "$V" keygen new.key
    cmp -s new.key before || fail "keygen changed an existing file"
    ln -s planted.key link.key
    t "keygen refuses a planted link" 2 "" "^vmangle: link.key: already exists" "$V" keygen link.key
    [ ! -e planted.key ] || fail "keygen wrote through a link"
    t "keygen refuses standard input's name" 2 "" "^vmangle: keygen: cannot write a key table to standard output" \
        "$V" keygen -- -
    [ ! -e - ] || fail "keygen wrote a file named -"
    t "keygen into a missing directory" 2 "" "^vmangle: nodir/k: cannot create: No such file" "$V" keygen nodir/k
    local mask
    for mask in 000 077 777; do
        (umask "$mask" && "$V" keygen "umask$mask.key") || fail "keygen under umask $mask"
        [ "$(stat -c %a "umask$mask.key")" = 600 ] || fail "keygen under umask $mask: mode $(stat -c %a "umask$mask.key")"
    done
}

# The bash completion script, sourced as bash-completion loads it: complete_words WORDS... prints the
# candidates for the last word, one a line, sorted.
complete_words() {
    bash -c 'source "$0" && COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) && _vmangle &&
        for w in "${COMPREPLY[@]}"; do printf "%s\n" "$w"; done | sort' "$COMPLETION" "$@"
}

section_completion() {
    : >app.conf
    : >apple.conf
    : >names.list
    local line words want got
    while IFS='|' read -r line want; do
        read -ra words <<<"$line"
        [[ $line == *' ' ]] && words+=("")
        words[0]=$V
        run complete_words "${words[@]}"
        got=$(printf '%s' "$out" | tr '\n' ' ')
        [ "$rc$err" = 0 ] || fail "complete '$line': exit status $rc, stderr $err"
        [ "$got" = "$want" ] || fail "complete '$line': '$got', expected '$want'"
    done <<'EOF'
vmangle |digest edit help keycheck keygen mangle remangle sign unmangle verify 
vmangle ve|verify 
vmangle --|--help --version 
vmangle verify --q|--quiet 
vmangle sign --|--files-from= --force --from-key-file= --help --json --key-file= --keyed --no-wait --null --plain --replace --wait= 
vmangle remangle --|--expect= --from-key-file= --help --key-file= 
vmangle sign --replace --keyed --from-key-file=ke|--from-key-file=key 
vmangle remangle --from-key-file ke|key 
vmangle remangle --from-key-file = ke|key 
vmangle edit --|--check= --create --force --help --key-file= --keyed --no-wait --plain --wait= 
vmangle mangle --|--allow-empty --help --keep-cr --key-file= --truncate 
vmangle help ve|verify 
vmangle keycheck --key-file=ke|--key-file=key 
vmangle sign -K ke|key 
vmangle verify --key-file ke|key 
vmangle edit ap|app.conf apple.conf 
vmangle verify app.conf --st|--status --strict 
vmangle verify --j|--jobs --json 
vmangle verify --i|--ignore-missing 
vmangle digest --|--files-from= --help --jobs --key-file= --keyed --null 
vmangle mangle --t|--truncate 
vmangle verify ap|app.conf apple.conf 
vmangle sign -k app|app.conf apple.conf 
vmangle verify --files-from = na|names.list 
vmangle verify --files-from na|names.list 
vmangle digest --files-from=na|--files-from=names.list 
vmangle mangle server |
vmangle keycheck |
EOF
}

# Two signs of one file at once, raced again and again for at most 200 rounds or 20 seconds: each must
# wait for the other, so the file ends as the text and two digest lines.
section_race() {
    local text=$'a=1\nb=2\n' want got rounds=0 end=$((SECONDS + 20))
    want="$text$(line_of "$(printf '%s' "$text" | md5_of)")"$'\n'
    want="$want${want#"$text"}"
    while [ "$rounds" -lt 200 ] && [ "$SECONDS" -lt "$end" ]; do
        rounds=$((rounds + 1))
        printf '%s' "$text" >race.conf
        "$V" sign race.conf 2>race.err1 &
        local first=$!
        "$V" sign race.conf 2>race.err2 || fail "race $rounds: a sign failed: $(cat race.err2)"
        wait "$first" || fail "race $rounds: a sign failed: $(cat race.err1)"
        got=$(cat race.conf; echo x)
        if [ "${got%x}" != "$want" ]; then
            fail "race $rounds: race.conf holds $(printf '%q' "${got%x}")"
            break
        fi
    done
    echo "$rounds races"
}

# Messages of processes that share a log: each is one write, so no line is cut into another's (when
# each message was written in three parts, about 4,400 of these 4,800 lines were broken).
section_messages() {
    local i p names=()
    for ((i = 0; i < 300; i++)); do names+=("missing-$i.conf"); done
    { for ((p = 0; p < 16; p++)); do "$V" digest "${names[@]}" & done; wait; } 2>&1 >/dev/null | cat >log
    local lines broken
    lines=$(wc -l <log)
    broken=$(grep -cvE '^vmangle: missing-[0-9]+\.conf: cannot open: No such file or directory$' log)
    [ "$lines" = 4800 ] && [ "$broken" = 0 ] || fail "16 processes, one log: $lines lines, $broken broken"
}

# Sections kept in files of their own.
. "$HERE/edit_test.sh"
. "$HERE/rekey_test.sh"
. "$HERE/operator_test.sh"

# A section without its function must fail, not pass for want of checks.
if ! declare -F "section_$SECTION" >/dev/null; then
    echo "unknown section $SECTION"
    exit 2
fi
"section_$SECTION"
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
