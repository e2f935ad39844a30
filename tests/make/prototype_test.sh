#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Solaris package's prototype lists exactly what make install installs, each directory and file
# with its mode and the owner root:bin and each link with its target, and the key table's directory,
# /etc/opt/vmangle as Solaris lays out a package under /opt/vmangle, where the library looks; each file
# entry takes the bytes that install installs; pkginfo carries the package's name, version,
# architecture and category, and a contact address only where one is given.
# With --solaris, under the target's own make and shells (solaris_tools.sh).
# Usage: prototype_test.sh [--solaris TARGET_DIR POSIX_SH] "MAKE [OPTION...]" SOURCE_DIR BUILDDIR VERSION SETTING...
#        (SETTING: NAME=VALUE for make)
set -u
target='' posix_sh=''
if [ "$1" = --solaris ]; then
    target=$2 posix_sh=$3
    shift 3
fi
read -r -a make <<<"$1"
src=$2 build=$3 version=$4
shift 4
prefix=/opt/vmangle
cd "$src" || exit 2
rm -rf "$build"
if [ -n "$target" ]; then
    . "$src/tests/make/solaris_tools.sh"
    solaris_tools "$target" "$posix_sh" "$build/tools"
    set -- "${solaris_make_settings[@]}" "$@"
fi
log=$build.log
trap 'rm -f "$log"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
if ! "${make[@]}" BUILDDIR="$build" PREFIX=$prefix "$@" prototype >"$log" 2>&1 ||
    ! "${make[@]}" BUILDDIR="$build" PREFIX=$prefix DESTDIR="$build/dest" "$@" install >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: make prototype or make install failed"
    exit 1
fi
pkg=$build/pkg

# What install installed, in the prototype's terms, from find's own view of the tree, and the key
# table's directory.
key_dir=/etc/opt/vmangle
{
    echo "d $key_dir 750"
    (cd "$build/dest" && find ".$prefix" -printf '%y %p %m %l\n') | sed 's/^\(.\) \./\1 /'
} |
    while read -r type path mode target; do
        case $type in
        d) echo "d none $path $mode root bin" ;;
        f) echo "f none $path $mode root bin" ;;
        l) echo "s none $path=$target" ;;
        *) echo "? $path" ;;
        esac
    done | sed 's/ \([0-7][0-7][0-7]\) root bin$/ 0\1 root bin/' | LC_ALL=C sort >"$build/installed"
grep -q . "$build/installed" || fail "make install installed nothing under $prefix"

# As the CMake install: the bash completion, and a pkg-config file that finds the tree from its own
# place, wherever the tree is moved.
cmp -s src/tools/vmangle/completion.bash "$build/dest$prefix/share/bash-completion/completions/vmangle" ||
    fail "make install did not install the bash completion"
if command -v pkg-config >/dev/null; then
    cp -R "$build/dest$prefix" "$build/moved"
    pc() { PKG_CONFIG_PATH=$build/moved/lib/pkgconfig pkg-config "$@" vmangle; }
    [ "$(pc --modversion 2>&1)" = "$version" ] || fail "pkg-config on the installed vmangle.pc: $(pc --modversion 2>&1)"
    for dir in include lib; do
        found=$(pc --variable="${dir}dir")
        [ "$(cd "$found" 2>/dev/null && pwd -P)" = "$(cd "$build/moved/$dir" && pwd -P)" ] ||
            fail "vmangle.pc's ${dir}dir is $found, not the moved tree's $dir"
    done
fi

# The prototype without its pkginfo line, and with each file's staged copy taken out of its path.
grep -v '^i ' "$pkg/prototype" | sed 's/^\(f none [^=]*\)=[^ ]* /\1 /' | LC_ALL=C sort >"$build/listed"
diff "$build/installed" "$build/listed" >"$build/diff" ||
    fail "the prototype does not list what install installs (< install, > prototype): $(cat "$build/diff")"

# Each file's staged copy is what install installed, and the pkginfo line names the pkginfo.
while read -r type class path _; do
    case $type in
    f) cmp -s "${path#*=}" "$build/dest${path%%=*}" || fail "$path: the staged copy differs from the installed file" ;;
    i) [ "$class" = "pkginfo=$pkg/pkginfo" ] || fail "the prototype's pkginfo line is '$type $class'" ;;
    esac
done <"$pkg/prototype"

strings "$build/dest$prefix"/lib/libVmangle.so.*.*.* | grep -qx "$key_dir/keyblocks" ||
    fail "the library does not look for $key_dir/keyblocks"

field() { sed -n "s/^$1=//p" "$pkg/pkginfo"; }
[ -z "$(field EMAIL)" ] || fail "pkginfo gives EMAIL '$(field EMAIL)' though no CONTACT was given"
[ "$(field VERSION)" = "$version" ] || fail "pkginfo VERSION is '$(field VERSION)', expected $version"
[ "$(field ARCH)" = "$(uname -m)" ] || fail "pkginfo ARCH is '$(field ARCH)', expected $(uname -m)"
[ "$(field CATEGORY)" = application ] || fail "pkginfo CATEGORY is '$(field CATEGORY)'"
# A package abbreviation: a letter, then at most 31 letters, digits, + or -.
field PKG | grep -Eqx '[A-Za-z][A-Za-z0-9+-]{0,31}' || fail "pkginfo PKG '$(field PKG)' is no package name"
field NAME | grep -q vmangle || fail "pkginfo NAME '$(field NAME)' does not name vmangle"
[ "$(grep -c '^[A-Z_]*=' "$pkg/pkginfo")" = "$(grep -c . "$pkg/pkginfo")" ] || fail "pkginfo has a line that is no field"

"${make[@]}" BUILDDIR="$build" PREFIX=$prefix CONTACT=ops@example.net "$@" prototype >"$log" 2>&1 ||
    fail "make prototype CONTACT=...: $(tail -n 3 "$log")"
[ "$(field EMAIL)" = ops@example.net ] || fail "pkginfo gives EMAIL '$(field EMAIL)' for CONTACT=ops@example.net"

# On Linux, make package stops with a clear message rather than a half package.
if command -v pkgmk >/dev/null; then
    echo "note: pkgmk is installed; make package is not tried here"
elif "${make[@]}" BUILDDIR="$build" PREFIX=$prefix "$@" package >"$log" 2>&1; then
    fail "make package succeeded without pkgmk"
else
    grep -q '^package: pkgmk and pkgtrans are Solaris tools' "$log" || fail "make package without pkgmk: $(tail -n 3 "$log")"
fi
echo "prototype: $(grep -c . "$build/listed") entries checked"
[ "$failures" = 0 ]
