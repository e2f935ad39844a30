#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything and walks through what the library does: a key table, a mangled password, a signed
# config file changed with vmangle edit and one changed behind its back, and the same mangling through
# the Java class. Every command is printed as it is run, so that it can be run again by hand in the
# demo's directory, build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

vmangle_need_packages cmake g++ make pkg-config libssl-dev libgtest-dev googletest openjdk-17-jdk-headless
vmangle_java_home
echo "== building (build/default)"
cmake --preset default -DVMANGLE_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

build=$PWD/build/default
demo_java=$PWD/examples/VMangleDemo.java
export PATH=$build/src/tools:$PATH
work=$PWD/build/demo
rm -rf "$work"
mkdir -p "$work"
cd "$work"
echo "== working in $work (PATH starts with $build/src/tools)"

step() { printf '\n== %s\n' "$*"; }
# show CMD...: prints the command shell-quoted, then runs exactly those words.
show() {
    printf '$'
    printf ' %q' "$@"
    printf '\n'
    "$@"
}
# show_pipe LINE: prints a shell line, then runs it as printed.
show_pipe() {
    printf '$ %s\n' "$1"
    eval "$1"
}

step "1. A key table for this demo (a real deployment keeps one in /etc/vmangle/keyblocks, mode 0600)"
show vmangle keygen keyblocks
export VMANGLE_KEY_FILE=$work/keyblocks
echo "\$ export VMANGLE_KEY_FILE=$(printf '%q' "$VMANGLE_KEY_FILE")"
show vmangle keycheck

step "2. Mangle a password under the key strings 'db-admin' and 'orders'"
echo "(On a terminal, 'vmangle mangle db-admin orders' asks for it twice with echo off; here it comes"
echo "through a pipe from printf, a shell builtin, so it shows on no command line.)"
password='s3cret pässword'
mangle_line="printf '%s\n' $(printf '%q' "$password") | vmangle mangle db-admin orders"
printf '$ %s\n' "$mangle_line"
mangled=$(eval "$mangle_line")
echo "$mangled"
show vmangle unmangle db-admin orders "$mangled"

step "3. Protect a config file with a keyed digest line"
printf 'host=db.example\nport=5432\nuser=orders\n' >app.conf
show vmangle sign --keyed app.conf
show cat app.conf
show vmangle verify --keyed app.conf

step "4. Change a setting with vmangle edit (a scripted editor stands in for \$VISUAL)"
printf '#!/bin/sh\n# Moves the database to port 6432.\nsed -i "s/^port=.*/port=6432/" "$1"\n' >set-port.sh
chmod +x set-port.sh
show cat set-port.sh
show env VISUAL="$work/set-port.sh" vmangle edit --keyed app.conf
show cat app.conf
show vmangle verify --keyed app.conf

step "5. Change one character behind the tool's back: the check fails, and edit refuses the file"
show sed -i 's/port=6432/port=6433/' app.conf
show vmangle verify --keyed app.conf || echo "(exit status $?)"
show env VISUAL="$work/set-port.sh" vmangle edit --keyed app.conf || echo "(exit status $?)"

step "6. The same mangling through the Java class zorv.common.server.VMangle (password on stdin)"
java_cmd=(java -Dfile.encoding=UTF-8 -Djava.library.path="$build/src/common/libVmangle"
    -cp "$build/src/common/java/vmangle.jar" "$demo_java" db-admin orders)
java_line="printf '%s\n' $(printf '%q' "$password") |$(printf ' %q' "${java_cmd[@]}")"
show_pipe "$java_line" | tee java.out
java_mangled=$(sed -n 's/^java: mangle.* = //p' java.out)
if [ "$java_mangled" = "$mangled" ]; then
    echo "Java and the tool agree byte for byte."
else
    echo "error: Java and the tool disagree" >&2
    exit 1
fi
