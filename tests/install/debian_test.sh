#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a distribution would take them: built twice with dpkg-buildpackage from two
# directories, once with the test suites as the README's command runs them and once without (the .debs
# must be byte-identical), checked by lintian, installed into this machine with
# apt-get and used from the installed files alone, a key table provisioned as the README says, then
# purged, leaving nothing behind. Installing needs root: without it the test skips (status 77), as it
# does where another copy of the library (a build-tree install under /usr/local) would shadow or
# stand in for the packages' files. A lock
# held machine-wide keeps two runs from installing at once; CTest runs it alone (RUN_SERIAL), so that no
# other test can pick up the installed copy.
# Usage: debian_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2

skip() {
    echo "SKIPPED: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing the packages with apt-get needs root"
command -v dpkg >/dev/null || skip "no dpkg: not a Debian system"
# shellcheck source=../../scripts/deps.sh
. "$src/scripts/deps.sh"
vmangle_need_packages "${VMANGLE_PACKAGING_PACKAGES[@]}"
vmangle_java_home
export LC_ALL=C
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH CLASSPATH VMANGLE_KEY_FILE

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }
# has GREP-ARGS...: grep -q that reads all its input, so that the command before it in a pipe never
# dies of a closed pipe.
has() { grep "$@" >/dev/null; }

exec 9>/run/lock/vmangle-debian-test.lock
flock -w 900 9 || fail "another package test still holds /run/lock/vmangle-debian-test.lock"

packages=(libvmangle1 libvmangle-dev vmangle libvmangle-java libvmangle-jni)
dbgsym=(libvmangle1-dbgsym vmangle-dbgsym)
for p in "${packages[@]}" "${dbgsym[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    # Never purge someone else's copy.
    [ -z "$status" ] || [ "$status" = not-installed ] ||
        fail "$p is already on this machine ($status); purge it first: apt-get purge ${packages[*]}"
done
# Nor touch someone else's key table.
[ ! -e /etc/vmangle ] || fail "/etc/vmangle is already on this machine; move it away first"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Another copy of the library, which the loader, pkg-config or CMake would take instead of the packages'
# (docs/install.md says how to remove a build-tree install).
other_copy() {
    local f
    f=$(ldconfig -p | sed -n 's/^[[:space:]]*libVmangle\.so.* => //p' | head -1)
    if [ -n "$f" ]; then echo "$f (in the ldconfig cache)"; return; fi
    if f=$(pkg-config --path vmangle 2>/dev/null); then echo "$f (found by pkg-config)"; return; fi
    for f in /usr/local/lib/libVmangle.so* /usr/local/lib/"$triplet"/libVmangle.so* /usr/lib/libVmangle.so* \
        /usr/lib/"$triplet"/libVmangle.so* /usr/local/lib/cmake/Vmangle/VmangleConfig.cmake \
        /usr/local/share/java/vmangle.jar; do
        if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; return; fi
    done
}
other=$(other_copy)
[ -z "$other" ] || skip "another libVmangle is on this machine, $other: remove it first (docs/install.md)"
# The cache's libVmangle entries before the install, for the purge to leave as they were.
cache_before=$(ldconfig -p | grep libVmangle || true)

rm -rf "$work"
mkdir -p "$work"
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
upstream=${version%-*}
vector=$(sed -n 's/^mangle "server" "db" "hunter2" //p' "$src/tests/vectors/vectors.txt")
[ -n "$vector" ] || fail "no published vector for hunter2"
install -m 0600 "$src/tests/data/test.keyblocks" "$work/test.keyblocks"

step "debian/control's Build-Depends are among the packages that scripts/deps.sh installs"
for p in $(sed -n '/^Build-Depends:/,/^[^ ]/{/^ /p}' "$src/debian/control" | sed 's/^ *\([^ ,]*\).*/\1/'); do
    [ "$p" = debhelper-compat ] && p=debhelper
    [[ " ${VMANGLE_BUILD_PACKAGES[*]} ${VMANGLE_PACKAGING_PACKAGES[*]} " == *" $p "* ]] ||
        fail "Build-Depends names $p, which scripts/deps.sh does not install"
done

step "the key-file path follows the prefix, and a packaging prefix that differs is refused"
cfg=$work/prefix-check
cache_key() { sed -n 's/^VMANGLE_DEFAULT_KEY_FILE:STRING=//p' "$cfg/CMakeCache.txt"; }
quick=(-DVMANGLE_BUILD_TESTS=OFF -DVMANGLE_BUILD_BENCH=OFF -DVMANGLE_BUILD_FUZZ=OFF)
cmake -S "$src" -B "$cfg" "${quick[@]}" -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
[ "$(cache_key)" = /usr/local/etc/vmangle/keyblocks ] || fail "prefix /usr/local: key file $(cache_key)"
cmake -S "$src" -B "$cfg" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
[ "$(cache_key)" = /etc/vmangle/keyblocks ] || fail "prefix changed to /usr: key file $(cache_key)"
if cmake -S "$src" -B "$cfg" -DCPACK_PACKAGING_INSTALL_PREFIX=/usr/local >"$work/mismatch.out" 2>&1; then
    fail "configuring CPACK_PACKAGING_INSTALL_PREFIX=/usr/local for a /usr build succeeded"
fi
grep -q "differs from" "$work/mismatch.out" ||
    fail "configure refused the packaging prefix without saying why: $(cat "$work/mismatch.out")"

# build DIR [nocheck]: copies the checkout (its tracked and new files, not its build trees) into DIR/src
# and builds the packages there, with the test suites or, given nocheck, without them.
# The builds are small: beyond 4 jobs a shared machine gains little.
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
build() {
    local options=(-us -uc -b) env="parallel=$jobs"
    if [ "${2:-}" = nocheck ]; then
        options+=(-Pnocheck)
        env="nocheck $env"
    fi
    mkdir -p "$1/src"
    if [ -e "$src/.git" ]; then
        git -C "$src" ls-files -z --cached --others --exclude-standard |
            (cd "$src" && tar -cf - --null --no-recursion -T -) | tar -xf - -C "$1/src"
    else
        tar -C "$src" --exclude=./build --exclude=./debian/build -cf - . | tar -xf - -C "$1/src"
    fi
    (cd "$1/src" && DEB_BUILD_OPTIONS=$env dpkg-buildpackage "${options[@]}") \
        >"$1/build.log" 2>&1 || { tail -40 "$1/build.log" >&2; fail "dpkg-buildpackage in $1/src failed"; }
}
step "building the packages twice, from two directories: as the README says (its tests run), then nocheck"
build "$work/first"
grep -qE '^[0-9]+% tests passed, 0 tests failed out of [1-9]' "$work/first/build.log" ||
    fail "dpkg-buildpackage in $work/first/src ran no tests"
# Another depth and name, and a later time.
build "$work/second/elsewhere" nocheck
debs=$work/first
names=$(cd "$debs" && ls ./*.deb)
[ "$names" = "$(cd "$work/second/elsewhere" && ls ./*.deb)" ] || fail "the two builds made other packages"
for deb in $names; do
    cmp "$debs/$deb" "$work/second/elsewhere/$deb" >/dev/null || fail "$deb differs between the two builds"
done
echo "byte-identical: $(tr '\n' ' ' <<<"$names")"

deb() { echo "$debs/${1}_${version}_$(dpkg-deb -f "$debs/${1}_${version}_"*.deb Architecture).deb"; }
for p in "${packages[@]}" "${dbgsym[@]}"; do
    [ -f "$(deb "$p")" ] || fail "no package $p: $names"
    [ "$(dpkg-deb -f "$(deb "$p")" Version)" = "$version" ] || fail "$p: Version is not the changelog's $version"
done
[ "$(wc -w <<<"$names")" -eq $((${#packages[@]} + ${#dbgsym[@]})) ] ||
    fail "more packages than ${packages[*]} ${dbgsym[*]}: $names"

step "lintian --pedantic on the .changes (errors and warnings fail; the rest listed)"
# Shown overrides count as failures to --fail-on, so the verdict comes from the tags themselves.
lintian --pedantic --display-info --show-overrides --fail-on none "$debs/vmangle_${version}_${arch}.changes" \
    >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out" >&2; fail "lintian did not run"; }
grep -E '^[A-Z]: ' "$work/lintian.out" || echo "no tags"
if grep -qE '^[EW]: ' "$work/lintian.out"; then fail "lintian found errors or warnings"; fi

step "each package's fields"
# field PACKAGE FIELD VALUE
field() {
    local got
    got=$(dpkg-deb -f "$(deb "$1")" "$2")
    [ "$got" = "$3" ] || fail "$1: $2 is '$got', expected '$3'"
}
for p in "${packages[@]}"; do
    field "$p" Homepage https://vmangle.example.org/
    # xz, not gzip.
    ar t "$(deb "$p")" | has -x data.tar.xz || fail "$p: data not compressed with xz: $(ar t "$(deb "$p")")"
done
field libvmangle1 Multi-Arch same
field libvmangle-dev Multi-Arch same
field vmangle Multi-Arch foreign
field libvmangle-java Multi-Arch foreign
field libvmangle-jni Multi-Arch same
field libvmangle-java Architecture all
field libvmangle-jni Architecture "$arch"
field libvmangle-dev Depends "libvmangle1 (= $version)"
field libvmangle-jni Depends "libvmangle1 (= $version)"
field libvmangle-java Depends "libvmangle-jni (>= $version)"
# The tool's dependency on the library comes from the symbols file: the release that brought the
# newest name it calls, VMangleVersion, with no "=".
since=$(sed -n 's/^ VMangleVersion@Base //p' "$src/debian/libvmangle1.symbols")
dpkg-deb -f "$(deb vmangle)" Depends | tr ',' '\n' | has -x " *libvmangle1 (>= $since)" ||
    fail "vmangle does not depend on libvmangle1 (>= $since): $(dpkg-deb -f "$(deb vmangle)" Depends)"
grep -qx "libVmangle 1 libvmangle1 (>= $upstream)" <(dpkg-deb -I "$(deb libvmangle1)" shlibs) ||
    fail "shlibs: $(dpkg-deb -I "$(deb libvmangle1)" shlibs)"
dpkg-deb -I "$(deb libvmangle1)" triggers | has -x "activate-noawait ldconfig" || fail "no ldconfig trigger"
# dh's triggers do the maintainer scripts' usual work; only the tool's postrm removes man's cached page.
for p in "${packages[@]}"; do
    for script in preinst postinst prerm postrm; do
        [ "$p $script" != "vmangle postrm" ] || continue
        if dpkg-deb -I "$(deb "$p")" "$script" >/dev/null 2>&1; then fail "$p has a $script script"; fi
    done
done

step "what each package holds"
lib=usr/lib/$triplet
maven=usr/share/maven-repo/zorv/common/vmangle
# shellcheck disable=SC2034  # read by name below
expected_libvmangle1="
./etc/vmangle/
./$lib/libVmangle.so.1 -> libVmangle.so.$upstream
./$lib/libVmangle.so.$upstream
./usr/share/doc/libvmangle1/changelog.Debian.gz
./usr/share/doc/libvmangle1/copyright"
# shellcheck disable=SC2034  # read by name below
expected_libvmangle_dev="
./$lib/cmake/Vmangle/VmangleConfig.cmake
./$lib/cmake/Vmangle/VmangleConfigVersion.cmake
./$lib/cmake/Vmangle/VmangleTargets-none.cmake
./$lib/cmake/Vmangle/VmangleTargets.cmake
./$lib/libVmangle.so -> libVmangle.so.1
./$lib/pkgconfig/vmangle.pc
./usr/include/vmangle.h
./usr/include/vmangle_jni.h
./usr/share/doc/libvmangle-dev/changelog.Debian.gz
./usr/share/doc/libvmangle-dev/copyright"
# shellcheck disable=SC2034  # read by name below
expected_vmangle="
./usr/bin/vmangle
./usr/share/bash-completion/completions/vmangle
./usr/share/cmake/Vmangle/VmangleToolTargets-none.cmake
./usr/share/cmake/Vmangle/VmangleToolTargets.cmake
./usr/share/doc/vmangle/changelog.Debian.gz
./usr/share/doc/vmangle/copyright
./usr/share/man/man1/vmangle.1.gz"
# shellcheck disable=SC2034  # read by name below
expected_libvmangle_java="
./usr/share/doc/libvmangle-java/changelog.Debian.gz
./usr/share/doc/libvmangle-java/copyright
./usr/share/java/vmangle-$upstream.jar
./usr/share/java/vmangle.jar -> vmangle-$upstream.jar
./usr/share/lintian/overrides/libvmangle-java
./$maven/$upstream/vmangle-$upstream-javadoc.jar
./$maven/$upstream/vmangle-$upstream-sources.jar
./$maven/$upstream/vmangle-$upstream.jar -> ../../../../../java/vmangle-$upstream.jar
./$maven/$upstream/vmangle-$upstream.pom
./$maven/debian/vmangle-debian-javadoc.jar -> ../$upstream/vmangle-$upstream-javadoc.jar
./$maven/debian/vmangle-debian-sources.jar -> ../$upstream/vmangle-$upstream-sources.jar
./$maven/debian/vmangle-debian.jar -> ../../../../../java/vmangle-$upstream.jar
./$maven/debian/vmangle-debian.pom"
# shellcheck disable=SC2034  # read by name below
expected_libvmangle_jni="
./$lib/jni/libVmangle.so -> ../libVmangle.so.1
./usr/share/doc/libvmangle-jni/changelog.Debian.gz
./usr/share/doc/libvmangle-jni/copyright"
# contents DEB: its files and links, and the directories that hold nothing else.
contents() {
    dpkg-deb -c "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort |
        awk 'NR > 1 && !(substr($0, 1, length(prev)) == prev && prev ~ /\/$/) { print prev } { prev = $0 }
             END { print prev }'
}
declare -A listed=()
root=$work/root
for p in "${packages[@]}"; do
    want=expected_${p//-/_}
    got=$(contents "$(deb "$p")")
    if [ "$got" != "$(sort <<<"${!want}" | sed '/^$/d')" ]; then
        diff <(sort <<<"${!want}" | sed '/^$/d') <(echo "$got") >&2 || true
        fail "$p does not hold what it should (- expected, + found)"
    fi
    listed[$p]=$(dpkg-deb -c "$(deb "$p")" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$')
    dpkg-deb -x "$(deb "$p")" "$root"
done
dpkg-deb -c "$(deb libvmangle1)" | has -E '^drwxr-xr-x root/root .* \./etc/vmangle/$' ||
    fail "libvmangle1 does not make /etc/vmangle root's, mode 0755"
for p in "${packages[@]}"; do
    copyright=$root/usr/share/doc/$p/copyright
    head -1 "$copyright" | has -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$p: the copyright file is not machine-readable"
    grep -qx 'Source: https://vmangle.example.org/' "$copyright" || fail "$p: the copyright file names no Source"
    grep -qx 'License: Apache-2.0' "$copyright" || fail "$p: the copyright file names no licence"
done
pc=$root/$lib/pkgconfig/vmangle.pc
grep -qx 'prefix=/usr' "$pc" || fail "vmangle.pc: $(grep '^prefix=' "$pc")"
# The symbols file names exactly what the library exports.
dpkg-gensymbols -c4 -plibvmangle1 -v"$version" -P"$root" -e"$root/$lib/libVmangle.so.$upstream" \
    -I"$src/debian/libvmangle1.symbols" -O/dev/null || fail "the symbols file and the library differ"
grep -qx /etc/vmangle/keyblocks <(strings "$root/$lib/libVmangle.so.$upstream") ||
    fail "the packaged library does not look for /etc/vmangle/keyblocks"

step "hardening (fortified calls, stack protector, relro, immediate binding, PIE) and debug symbols"
for f in "$root/usr/bin/vmangle" "$root/$lib/libVmangle.so.$upstream"; do
    imports=$(nm -D --undefined-only "$f")
    grep -q ' __stack_chk_fail' <<<"$imports" || fail "$f: no stack protector"
    grep -qE ' __[a-z_]+_chk\b' <<<"$imports" || fail "$f: no fortified C library call"
    readelf -lW "$f" | has GNU_RELRO || fail "$f: no read-only relocations"
    readelf -dW "$f" | has -E 'BIND_NOW|FLAGS_1.* NOW' || fail "$f: not bound at load time"
    if ! file "$f" | has ', stripped'; then fail "$f: not stripped"; fi
    if readelf -SW "$f" | has '\.comment'; then fail "$f: has a .comment section"; fi
done
readelf -hW "$root/usr/bin/vmangle" | has 'Type: *DYN' || fail "vmangle is not position-independent"
if readelf -dW "$root/usr/bin/vmangle" | has -E 'RPATH|RUNPATH'; then fail "the packaged vmangle has a run path"; fi
# debug_file BINARY: where its -dbgsym package puts its debug information.
debug_file() {
    local id
    id=$(readelf -nW "$1" | sed -n 's/.*Build ID: *//p')
    [ -n "$id" ] || return 1
    echo "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
}
for pair in "vmangle-dbgsym usr/bin/vmangle" "libvmangle1-dbgsym $lib/libVmangle.so.$upstream"; do
    read -r p f <<<"$pair"
    debug=$(debug_file "$root/$f") || fail "/$f has no build ID"
    dpkg-deb -c "$(deb "$p")" | has " \.$debug\$" || fail "$p lacks the debug file of /$f, $debug"
    listed[$p]=$(dpkg-deb -c "$(deb "$p")" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$')
done

# Record which of the packages' paths were there before, to check that the purge leaves none.
declare -A existed=()
for p in "${!listed[@]}"; do
    while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then existed[$path]=1; fi
    done <<<"${listed[$p]}"
done
catpage=/var/cache/man/cat1/vmangle.1.gz
# A page that man cached for a manual page no longer installed is stale: mandb would drop it too.
if [ -e "$catpage" ] && [ ! -e /usr/share/man/man1/vmangle.1.gz ]; then
    echo "removing the stale $catpage"
    rm -f "$catpage"
fi

# apt_get ARGS...: apt-get, waiting while another install on the machine holds dpkg's lock.
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "$@" \
        >"$work/apt.out" 2>&1 || { cat "$work/apt.out" >&2; return 1; }
}

installed=0
provisioned=0
user=vmangle-test-app
made_user=0
# clean_up: takes the key table away as the README says, purges what this test installed and checks
# that none of the packages' files, none of the directories that they brought and no page cached by
# man is left.
clean_up() {
    local rc=0
    if [ "$provisioned" -eq 1 ]; then rm -f /etc/vmangle/keyblocks; fi
    if [ "$made_user" -eq 1 ]; then userdel "$user" || rc=1; fi
    [ "$installed" -eq 1 ] || return "$rc"
    installed=0
    step "purging the packages"
    local p path present=() left=()
    # known PACKAGE: dpkg has it in some state other than not installed.
    known() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | has -v not-installed; }
    for p in "${packages[@]}" "${dbgsym[@]}"; do
        if known "$p"; then present+=("$p"); fi
    done
    apt_get purge "${present[@]}" || { echo "FAIL: apt-get purge ${present[*]}" >&2; return 1; }
    for p in "${packages[@]}" "${dbgsym[@]}"; do
        if known "$p"; then left+=("package $p"); fi
    done
    for p in "${!listed[@]}"; do
        while read -r path; do
            if [ -z "${existed[$path]:-}" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then left+=("$path"); fi
        done <<<"${listed[$p]}"
    done
    if [ -e "$catpage" ]; then left+=("$catpage"); fi
    local cache_after
    cache_after=$(ldconfig -p | grep libVmangle || true)
    if [ "$cache_after" != "$cache_before" ]; then
        left+=("libVmangle in the ldconfig cache: $(diff <(echo "$cache_before") <(echo "$cache_after") | grep '^>' | tr '\n' ' ')")
    fi
    if [ ${#left[@]} -gt 0 ]; then
        printf 'FAIL: left after apt-get purge: %s\n' "${left[@]}" >&2
        return 1
    fi
    echo "nothing left"
    return "$rc"
}
on_exit() {
    local rc=$?
    clean_up || rc=1
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT TERM

step "libvmangle-java with what it needs: Java loads the class with no -Djava.library.path"
installed=1
apt_get install "$(deb libvmangle-java)" "$(deb libvmangle-jni)" "$(deb libvmangle1)"
[ -d /etc/vmangle ] || fail "libvmangle1 did not make /etc/vmangle"
ldconfig -p | has 'libVmangle\.so\.1 .*=> .*/libVmangle\.so\.1$' || fail "the ldconfig trigger did not run"
java -XshowSettings:properties -version 2>&1 | grep -A4 'java.library.path' | has "/$lib/jni" ||
    fail "this JVM does not look in /$lib/jni"
VMANGLE_KEY_FILE=$work/test.keyblocks java -cp /usr/share/java/vmangle.jar \
    "$src/tests/install/consumer/JavaConsumer.java" "$vector"
jar --describe-module --file /usr/share/java/vmangle.jar | has -E '^zorv\.common\.server(@\S+)? automatic' ||
    fail "the jar names no automatic module zorv.common.server"
(cd "$work" && jar xf /usr/share/java/vmangle.jar META-INF/MANIFEST.MF)
for field in "Implementation-Title: vmangle" "Implementation-Version: $upstream"; do
    grep -q "^$field" "$work/META-INF/MANIFEST.MF" || fail "the manifest lacks $field"
done
for jar in /usr/share/java/vmangle.jar "/$maven/$upstream/vmangle-$upstream.jar" \
    "/$maven/$upstream/vmangle-$upstream-javadoc.jar" "/$maven/$upstream/vmangle-$upstream-sources.jar"; do
    jar tf "$jar" | has -x META-INF/LICENSE || fail "$jar carries no META-INF/LICENSE"
done
jar tf "/$maven/$upstream/vmangle-$upstream-javadoc.jar" | has -x zorv/common/server/VMangle.html ||
    fail "javadoc jar"
jar tf "/$maven/$upstream/vmangle-$upstream-sources.jar" | has -x zorv/common/server/VMangle.java ||
    fail "sources jar"
grep -q "<version>$upstream</version>" "/$maven/$upstream/vmangle-$upstream.pom" || fail "the pom's version"
# Debian's Maven helpers resolve a dependency on version "debian" to these.
grep -q "<version>debian</version>" "/$maven/debian/vmangle-debian.pom" || fail "the debian pom's version"
[ "$(readlink -f "/$maven/debian/vmangle-debian.jar")" = "/usr/share/java/vmangle-$upstream.jar" ] ||
    fail "the debian jar link"

step "libvmangle-dev: a C consumer through pkg-config, with plain flags, and through find_package"
apt_get install "$(deb libvmangle-dev)"
# pkg-config drops the system's directories only when spelled as it knows them.
cflags=$(pkg-config --cflags vmangle | sed 's/ *$//')
libs=$(pkg-config --libs vmangle | sed 's/ *$//')
[ -z "$cflags" ] || fail "pkg-config --cflags vmangle: $cflags"
[ "$libs" = -lVmangle ] || fail "pkg-config --libs vmangle: $libs"
# shellcheck disable=SC2046 # pkg-config prints a list of flags
cc "$src/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs vmangle) -o "$work/pc-consumer"
VMANGLE_KEY_FILE=$work/test.keyblocks "$work/pc-consumer" "$vector"
consumer() {
    cmake -S "$src/tests/install/consumer" -B "$work/cmake-consumer" "$@" >/dev/null
    cmake --build "$work/cmake-consumer" >/dev/null
    VMANGLE_KEY_FILE=$work/test.keyblocks "$work/cmake-consumer/consumer" "$vector"
}
# Without the tool's package the CMake package has no tool target, and needs none.
consumer -DTOOL=
# dpkg-shlibdeps as a package build runs it: on the program in its package's tree.
mkdir -p "$work/shlibdeps/debian/consumer/DEBIAN" "$work/shlibdeps/debian/consumer/usr/bin"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
cp "$work/pc-consumer" "$work/shlibdeps/debian/consumer/usr/bin/consumer"
deps=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O debian/consumer/usr/bin/consumer)
echo "$deps"
grep -q "libvmangle1 (>= $upstream)" <<<"$deps" || fail "dpkg-shlibdeps gives no dependency on libvmangle1"

step "all of them as the README installs them: the tool, its page, completion, CMake target, debug symbols"
(cd "$debs" && apt_get install ./*.deb)
# The tool names the packaged library, and its --help and keycheck the key file that library reads.
[ "$(vmangle --version)" = "vmangle (libVmangle) $upstream
library: /$lib/libVmangle.so.$upstream, libVmangle $upstream
key file: /etc/vmangle/keyblocks, unless \$VMANGLE_KEY_FILE names another" ] || fail "vmangle --version: $(vmangle --version)"
vmangle --help | has -x '$VMANGLE_KEY_FILE, else from /etc/vmangle/keyblocks.' || fail "vmangle --help names another key file"
[ "$(VMANGLE_KEY_FILE=$work/test.keyblocks vmangle unmangle server db "$vector")" = hunter2 ] ||
    fail "vmangle unmangle"
[ "$(man -w vmangle)" = /usr/share/man/man1/vmangle.1.gz ] || fail "man -w vmangle: $(man -w vmangle)"
MANPAGER=cat MANWIDTH=80 man vmangle 2>&1 | has '^NAME' || fail "man vmangle shows no page"
[ -e "$catpage" ] || echo "man cached no page in $catpage"
# As bash-completion loads it, for "vmangle ver<TAB>".
completed=$(bash -c '. /usr/share/bash-completion/completions/vmangle && complete -p vmangle >/dev/null &&
    COMP_WORDS=(vmangle ver) COMP_CWORD=1 && _vmangle && echo "${COMPREPLY[*]}"')
[ "$completed" = verify ] || fail "the installed completion gives '$completed' for 'vmangle ver'"
rm -rf "$work/cmake-consumer"
consumer -DTOOL=/usr/bin/vmangle
for f in /usr/bin/vmangle "/$lib/libVmangle.so.$upstream"; do
    debug=$(debug_file "$f") || fail "the installed $f has no build ID"
    [ -f "$debug" ] || fail "no debug symbols for $f installed: no $debug"
done

step "a key table provisioned as the README says, found with no VMANGLE_KEY_FILE"
# readme_command START: the README's command, in its key provisioning steps, that begins with START.
readme_command() {
    awk '/^## Key provisioning/ { on = 1; next } /^## / { on = 0 } on' "$src/README.md" |
        { grep -o "\`$1[^\`]*\`" || true; } | head -1 | tr -d '`'
}
if vmangle keycheck >"$work/keycheck.out" 2>&1; then fail "vmangle keycheck passed with no key table"; fi
grep -q /etc/vmangle/keyblocks "$work/keycheck.out" ||
    fail "vmangle keycheck without a table does not name /etc/vmangle/keyblocks: $(cat "$work/keycheck.out")"
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
made_user=1
mkdir "$work/provision"
provisioned=1
for start in "vmangle keygen " "install -m " "runuser -u app "; do
    cmd=$(readme_command "$start")
    [ -n "$cmd" ] || fail "the README's key provisioning has no command beginning with '$start'"
    # The README's service account is app.
    cmd=${cmd//-o app /-o $user }
    cmd=${cmd//-u app /-u $user }
    echo "\$ $cmd"
    (cd "$work/provision" && bash -c "$cmd") >"$work/provision.out" 2>&1 ||
        { cat "$work/provision.out" >&2; fail "the README's '$cmd' failed"; }
    cat "$work/provision.out"
done
[ "$(cat "$work/provision.out")" = "key table ready" ] || fail "vmangle keycheck: $(cat "$work/provision.out")"
[ "$(stat -c '%U %a' /etc/vmangle/keyblocks)" = "$user 600" ] ||
    fail "/etc/vmangle/keyblocks is $(stat -c '%U %a' /etc/vmangle/keyblocks)"
