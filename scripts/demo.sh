#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything and walks through what the library does: a key table, a mangled password, a signed
# config file that notices a change, and the same mangling through the Java class.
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "1. A key table for this demo (a real deployment keeps one in /etc/vmangle/keyblocks, mode 0600)"
show vmangle keygen keyblocks
export VMANGLE_KEY_FILE=$work/keyblocks
show vmangle keycheck

step "2. Mangle a password under the key strings 'db-admin' and 'orders' (the text comes from stdin)"
echo "\$ echo 's3cret pässword' | vmangle mangle db-admin orders"
mangled=$(printf '%s\n' 's3cret pässword' | vmangle mangle db-admin orders)
echo "$mangled"
show vmangle unmangle db-admin orders "$mangled"

step "3. Protect a config file with a keyed digest line"
printf 'host=db.example\nport=5432\nuser=orders\n' > app.conf
show vmangle sign --keyed app.conf
show cat app.conf
show vmangle verify --keyed app.conf

step "4. Change one character: the check fails"
sed -i 's/port=5432/port=5433/' app.conf
show vmangle verify --keyed app.conf || echo "(exit status $?)"

step "5. The same mangling through the Java class zorv.common.server.VMangle"
echo "\$ java -Dfile.encoding=UTF-8 -cp vmangle.jar VMangleDemo.java db-admin orders 's3cret pässword'"
java -Dfile.encoding=UTF-8 -Djava.library.path="$build/src/common/libVmangle" \
    -cp "$build/src/common/java/vmangle.jar" "$demo_java" db-admin orders 's3cret pässword' | tee java.out
java_mangled=$(sed -n 's/.* = //p' java.out)
if [ "$java_mangled" = "$mangled" ]; then
    echo "Java and the tool agree byte for byte."
else
    echo "error: Java and the tool disagree" >&2
    exit 1
fi
