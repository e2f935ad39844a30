#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a distribution would take them: built with the package preset, checked by
# lintian, installed into this machine with dpkg and used from the installed files alone, then purged,
# leaving nothing behind. Installing needs root: without it the test skips (status 77). A lock held
# machine-wide keeps two runs from installing at once; CTest runs it alone (RUN_SERIAL), so that no
# other test can pick up the installed copy.
# Usage: debian_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2

skip() {
    echo "SKIPPED: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing the packages with dpkg needs root"
command -v dpkg >/dev/null || skip "no dpkg: not a Debian system"
# shellcheck source=../../scripts/deps.sh
. "$src/scripts/deps.sh"
vmangle_need_packages "${VMANGLE_PACKAGING_PACKAGES[@]}"
vmangle_java_home
export LC_ALL=C
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH CLASSPATH

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

exec 9>/run/lock/vmangle-debian-test.lock
flock -w 900 9 || fail "another package test still holds /run/lock/vmangle-debian-test.lock"

packages=(libvmangle1 libvmangle-java libvmangle-dev vmangle)
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    # Never purge someone else's copy.
    [ -z "$status" ] || [ "$status" = not-installed ] ||
        fail "$p is already on this machine ($status); purge it first: dpkg -P ${packages[*]}"
done

rm -rf "$work"
mkdir -p "$work/debs" "$work/root"
build=$work/build
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$src/cmake/debian/changelog" -S Version)
upstream=${version%-*}
vector=$(sed -n 's/^mangle "server" "db" "hunter2" //p' "$src/tests/vectors/vectors.txt")
[ -n "$vector" ] || fail "no published vector for hunter2"
install -m 0600 "$src/tests/data/test.keyblocks" "$work/test.keyblocks"
export VMANGLE_KEY_FILE=$work/test.keyblocks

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

step "building the packages (preset package)"
(cd "$src" && cmake --preset package -B "$build" >/dev/null)
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null)
if (cd "$build" && cpack -G DEB -B "$work/moved" -D CPACK_PACKAGING_INSTALL_PREFIX=/opt/vmangle) \
    >"$work/moved.out" 2>&1; then
    fail "cpack -D CPACK_PACKAGING_INSTALL_PREFIX=/opt/vmangle made a package of a /usr build"
fi
grep -q "differs from" "$work/moved.out" ||
    fail "cpack refused the packaging prefix without saying why: $(cat "$work/moved.out")"
debs=()
for p in "${packages[@]}"; do
    deb=$work/debs/${p}_${version}_${arch}.deb
    [ -f "$deb" ] || fail "no $deb: $(ls "$work/debs")"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$p: Version is not the changelog's $version"
    debs+=("$deb")
done
[ "$(find "$work/debs" -maxdepth 1 -name '*.deb' | wc -l)" -eq ${#packages[@]} ] ||
    fail "more packages than ${packages[*]}: $(ls "$work/debs")"

step "lintian (errors and warnings fail)"
lintian --fail-on error,warning --display-info "${debs[@]}" || fail "lintian found errors or warnings"
echo "overridden, each with its reason:"
lintian --show-overrides "${debs[@]}" | grep -E '^(N|O): ' || true

step "what each package holds"
lib=usr/lib/$triplet
expected_libvmangle1="
./$lib/libVmangle.so.1 -> libVmangle.so.$upstream
./$lib/libVmangle.so.$upstream
./usr/share/doc/libvmangle1/changelog.Debian.gz
./usr/share/doc/libvmangle1/copyright
./usr/share/lintian/overrides/libvmangle1"
expected_libvmangle_java="
./$lib/jni/libVmangle.so -> ../libVmangle.so.1
./usr/share/doc/libvmangle-java/changelog.Debian.gz
./usr/share/doc/libvmangle-java/copyright
./usr/share/java/vmangle-$upstream.jar
./usr/share/java/vmangle.jar -> vmangle-$upstream.jar
./usr/share/lintian/overrides/libvmangle-java
./usr/share/maven-repo/zorv/common/vmangle/$upstream/vmangle-$upstream-javadoc.jar
./usr/share/maven-repo/zorv/common/vmangle/$upstream/vmangle-$upstream-sources.jar
./usr/share/maven-repo/zorv/common/vmangle/$upstream/vmangle-$upstream.jar -> ../../../../../java/vmangle-$upstream.jar
./usr/share/maven-repo/zorv/common/vmangle/$upstream/vmangle-$upstream.pom"
expected_libvmangle_dev="
./$lib/cmake/Vmangle/VmangleConfig.cmake
./$lib/cmake/Vmangle/VmangleConfigVersion.cmake
./$lib/cmake/Vmangle/VmangleTargets-relwithdebinfo.cmake
./$lib/cmake/Vmangle/VmangleTargets.cmake
./$lib/libVmangle.so -> libVmangle.so.1
./$lib/pkgconfig/vmangle.pc
./usr/include/vmangle.h
./usr/include/vmangle_jni.h
./usr/share/doc/libvmangle-dev/changelog.Debian.gz
./usr/share/doc/libvmangle-dev/copyright
./usr/share/lintian/overrides/libvmangle-dev"
expected_vmangle="
./$lib/cmake/Vmangle/VmangleToolTargets-relwithdebinfo.cmake
./$lib/cmake/Vmangle/VmangleToolTargets.cmake
./usr/bin/vmangle
./usr/share/bash-completion/completions/vmangle
./usr/share/doc/vmangle/changelog.Debian.gz
./usr/share/doc/vmangle/copyright
./usr/share/lintian/overrides/vmangle
./usr/share/man/man1/vmangle.1.gz"
declare -A listed=()
for i in "${!packages[@]}"; do
    p=${packages[$i]}
    want=expected_${p//-/_}
    got=$(dpkg-deb -c "${debs[$i]}" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort)
    if [ "$got" != "$(sort <<<"${!want}" | sed '/^$/d')" ]; then
        diff <(sort <<<"${!want}" | sed '/^$/d') <(echo "$got") >&2 || true
        fail "$p does not hold what it should (- expected, + found)"
    fi
    listed[$p]=$(dpkg-deb -c "${debs[$i]}" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$')
    dpkg-deb -x "${debs[$i]}" "$work/root"
done
[ "$(dpkg-deb -f "${debs[2]}" Depends)" = "libvmangle1 (= $version)" ] || fail "libvmangle-dev Depends"
for i in 1 3; do
    dpkg-deb -f "${debs[$i]}" Depends | grep -q "^libvmangle1 (= $version)" ||
        fail "${packages[$i]} does not depend on libvmangle1 (= $version)"
done
grep -qx "libVmangle 1 libvmangle1 (>= $version)" <(dpkg-deb -I "${debs[0]}" shlibs) || fail "shlibs"
[ "$(dpkg-deb -I "${debs[0]}" triggers)" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
if dpkg-deb -I "${debs[0]}" postinst >/dev/null 2>&1 || dpkg-deb -I "${debs[0]}" postrm >/dev/null 2>&1; then
    fail "libvmangle1 has maintainer scripts: the ldconfig trigger does their work"
fi
# The symbols file names exactly what the library exports.
dpkg-gensymbols -c4 -plibvmangle1 -v"$version" -P"$work/root" -e"$work/root/$lib/libVmangle.so.$upstream" \
    -I"$src/cmake/debian/libvmangle1.symbols" -O/dev/null || fail "the symbols file and the library differ"
grep -qx /etc/vmangle/keyblocks <(strings "$work/root/$lib/libVmangle.so.$upstream") ||
    fail "the packaged library does not look for /etc/vmangle/keyblocks"

step "hardening: fortified calls, stack protector, relro and immediate binding, a position-independent tool"
for f in "$work/root/usr/bin/vmangle" "$work/root/$lib/libVmangle.so.$upstream"; do
    imports=$(nm -D --undefined-only "$f")
    grep -q ' __stack_chk_fail' <<<"$imports" || fail "$f: no stack protector"
    grep -qE ' __[a-z_]+_chk\b' <<<"$imports" || fail "$f: no fortified C library call"
    readelf -lW "$f" | grep -q GNU_RELRO || fail "$f: no read-only relocations"
    readelf -dW "$f" | grep -qE 'BIND_NOW|FLAGS_1.* NOW' || fail "$f: not bound at load time"
    if ! file "$f" | grep -q ', stripped'; then fail "$f: not stripped"; fi
done
readelf -hW "$work/root/usr/bin/vmangle" | grep -q 'Type: *DYN' || fail "vmangle is not position-independent"
if readelf -dW "$work/root/usr/bin/vmangle" | grep -qE 'RPATH|RUNPATH'; then fail "the packaged vmangle has a run path"; fi

# Record which of the packages' directories were there before, to check that the purge leaves none.
declare -A existed=()
for p in "${packages[@]}"; do
    while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then existed[$path]=1; fi
    done <<<"${listed[$p]}"
done

# dpkg_run ARGS...: dpkg, waiting while another install on the machine holds its lock.
dpkg_run() {
    local i
    for i in $(seq 120); do
        if dpkg "$@" >/dev/null 2>"$work/dpkg.err"; then return 0; fi
        grep -q 'lock' "$work/dpkg.err" || break
        sleep 5
    done
    cat "$work/dpkg.err" >&2
    return 1
}

installed=0
# purge_and_check: purges what this test installed and checks that none of the packages' files, and
# none of the directories that they brought, is left.
purge_and_check() {
    [ "$installed" -eq 1 ] || return 0
    installed=0
    step "purging the packages"
    dpkg_run -P "${packages[@]}" || { echo "FAIL: dpkg -P ${packages[*]}" >&2; return 1; }
    local p path left=()
    for p in "${packages[@]}"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" != installed ] ||
            left+=("package $p")
        while read -r path; do
            if [ -z "${existed[$path]:-}" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then left+=("$path"); fi
        done <<<"${listed[$p]}"
    done
    if ldconfig -p | grep -q libVmangle; then left+=("libVmangle in the ldconfig cache"); fi
    if [ ${#left[@]} -gt 0 ]; then
        printf 'FAIL: left after dpkg -P: %s\n' "${left[@]}" >&2
        return 1
    fi
    echo "nothing left"
}
on_exit() {
    local rc=$?
    purge_and_check || rc=1
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT TERM

step "libvmangle1 and libvmangle-java alone: Java loads the class with no -Djava.library.path"
installed=1
dpkg_run -i "${debs[0]}" "${debs[1]}"
ldconfig -p | grep -q 'libVmangle\.so\.1 .*=> .*/libVmangle\.so\.1$' || fail "the ldconfig trigger did not run"
java -XshowSettings:properties -version 2>&1 | grep -A4 'java.library.path' | grep -q "/$lib/jni" ||
    fail "this JVM does not look in /$lib/jni"
java -cp /usr/share/java/vmangle.jar "$src/tests/install/consumer/JavaConsumer.java" "$vector"
jar --describe-module --file /usr/share/java/vmangle.jar | grep -qE '^zorv\.common\.server(@\S+)? automatic' ||
    fail "the jar names no automatic module zorv.common.server"
(cd "$work" && jar xf /usr/share/java/vmangle.jar META-INF/MANIFEST.MF)
for field in "Implementation-Title: vmangle" "Implementation-Version: $upstream"; do
    grep -q "^$field" "$work/META-INF/MANIFEST.MF" || fail "the manifest lacks $field"
done
maven=/usr/share/maven-repo/zorv/common/vmangle/$upstream
for jar in /usr/share/java/vmangle.jar "$maven/vmangle-$upstream.jar" "$maven/vmangle-$upstream-javadoc.jar" \
    "$maven/vmangle-$upstream-sources.jar"; do
    jar tf "$jar" | grep -qx META-INF/LICENSE || fail "$jar carries no META-INF/LICENSE"
done
jar tf "$maven/vmangle-$upstream-javadoc.jar" | grep -qx zorv/common/server/VMangle.html || fail "javadoc jar"
jar tf "$maven/vmangle-$upstream-sources.jar" | grep -qx zorv/common/server/VMangle.java || fail "sources jar"
grep -q "<version>$upstream</version>" "$maven/vmangle-$upstream.pom" || fail "the pom's version"

step "libvmangle-dev: a C consumer through pkg-config and through find_package"
dpkg_run -i "${debs[2]}"
# shellcheck disable=SC2046 # pkg-config prints a list of flags
cc "$src/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs vmangle) -o "$work/pc-consumer"
"$work/pc-consumer" "$vector"
consumer() {
    cmake -S "$src/tests/install/consumer" -B "$work/cmake-consumer" "$@" >/dev/null
    cmake --build "$work/cmake-consumer" >/dev/null
    "$work/cmake-consumer/consumer" "$vector"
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

step "vmangle: the tool, its manual page, its bash completion and its CMake target"
dpkg_run -i "${debs[3]}"
[ "$(vmangle --version)" = "vmangle (libVmangle) $upstream" ] || fail "vmangle --version: $(vmangle --version)"
[ "$(vmangle unmangle server db "$vector")" = hunter2 ] || fail "vmangle unmangle"
[ "$(man -w vmangle)" = /usr/share/man/man1/vmangle.1.gz ] || fail "man -w vmangle: $(man -w vmangle)"
MANPAGER=cat MANWIDTH=80 man vmangle 2>&1 | grep -q '^NAME' || fail "man vmangle shows no page"
# As bash-completion loads it, for "vmangle ver<TAB>".
completed=$(bash -c '. /usr/share/bash-completion/completions/vmangle && complete -p vmangle >/dev/null &&
    COMP_WORDS=(vmangle ver) COMP_CWORD=1 && _vmangle && echo "${COMPREPLY[*]}"')
[ "$completed" = verify ] || fail "the installed completion gives '$completed' for 'vmangle ver'"
rm -rf "$work/cmake-consumer"
consumer -DTOOL=/usr/bin/vmangle
