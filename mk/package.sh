# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# The Solaris package of the make build. "prototype" writes DIR/pkginfo and DIR/prototype for the
# tree that make install put under DIR/root, and the key table's directory (that of KEY_FILE, which
# the package leaves to the administrator to fill); "package" makes of them, with pkgmk and pkgtrans,
# the datastream package DIR/../PKG-VERSION-ARCH.pkg. FAMILY is the compilers' (gcc or studio);
# CONTACT, when not empty, the address that pkginfo gives.
# Usage: sh mk/package.sh prototype|package DIR PREFIX VERSION PKG FAMILY KEY_FILE CONTACT

# In a POSIX shell, also on Solaris (no $(...) before this: Bourne syntax).
here=`dirname "$0"`
. "$here/posix_sh.sh"
set -u

die() {
    echo "package: $*" >&2
    exit 1
}

[ $# -eq 8 ] || die "usage: package.sh prototype|package DIR PREFIX VERSION PKG FAMILY KEY_FILE CONTACT"
step=$1 dir=$2 prefix=$3 version=$4 pkg=$5 family=$6 key_dir=$(dirname "$7") contact=$8
[ -d "$dir/root$prefix" ] || die "no install under $dir/root$prefix"
dir=$(cd "$dir" && pwd)
case $(uname -s) in
SunOS) arch=$(uname -p) ;;
*) arch=$(uname -m) ;;
esac

# The octal mode of a file, from the permissions that ls -l shows (Solaris has no stat command).
mode_of() {
    ls -ld "$1" | awk '{
        special = 0; mode = ""
        for (t = 0; t < 3; t++) {
            d = 0
            if (substr($1, 2 + 3 * t, 1) == "r") d += 4
            if (substr($1, 3 + 3 * t, 1) == "w") d += 2
            x = substr($1, 4 + 3 * t, 1)
            if (x ~ /[xst]/) d += 1
            if (x ~ /[sStT]/ && t == 0) special += 4
            if (x ~ /[sStT]/ && t == 1) special += 2
            if (x ~ /[tT]/ && t == 2) special += 1
            mode = mode d
        }
        print special mode
    }'
}

case $step in
prototype)
    {
        echo "PKG=$pkg"
        echo "NAME=vmangle - MD5 digest lines for text files and keyed mangling of short strings"
        echo "ARCH=$arch"
        echo "VERSION=$version"
        echo "CATEGORY=application"
        echo "VENDOR=libVmangle developers"
        [ -z "$contact" ] || echo "EMAIL=$contact"
        # Studio's C++ runtime comes with the compiler, in no package of a name a depend file can count on.
        case $family in
        studio) echo "DESC=libVmangle.so, its Java class and the vmangle tool, under $prefix; the tool needs Developer Studio's C++ runtime where it runs" ;;
        *) echo "DESC=libVmangle.so, its Java class and the vmangle tool, under $prefix" ;;
        esac
        echo "CLASSES=none"
    } >"$dir/pkginfo" || die "cannot write $dir/pkginfo"
    # Absolute paths: the binaries look for their key file under the prefix they were built for, so
    # the package cannot be relocated. Each file names its staged copy. The key table's directory is
    # open to root and the group alone, which the administrator sets to the service's.
    {
        echo "i pkginfo=$dir/pkginfo"
        echo "d none $key_dir 0750 root bin"
        (cd "$dir/root" && find ".$prefix" -print) | sed 's/^\.//' | sort | while read -r path; do
            staged=$dir/root$path
            if [ -h "$staged" ]; then
                echo "s none $path=$(ls -ld "$staged" | sed 's/.* -> //')"
            elif [ -d "$staged" ]; then
                echo "d none $path $(mode_of "$staged") root bin"
            elif [ -f "$staged" ]; then
                echo "f none $path=$staged $(mode_of "$staged") root bin"
            else
                die "$staged is neither a file, a directory nor a link"
            fi
        done || exit 1
    } >"$dir/prototype" || die "cannot write $dir/prototype"
    echo "package: wrote $dir/pkginfo and $dir/prototype"
    ;;
package)
    command -v pkgmk >/dev/null && command -v pkgtrans >/dev/null ||
        die "pkgmk and pkgtrans are Solaris tools: $dir/pkginfo and $dir/prototype are ready for them"
    out=$(dirname "$dir")/$pkg-$version-$arch.pkg
    rm -rf "$dir/spool" "$out"
    mkdir "$dir/spool" || die "cannot create $dir/spool"
    pkgmk -o -d "$dir/spool" -f "$dir/prototype" || die "pkgmk failed"
    pkgtrans -s "$dir/spool" "$out" "$pkg" || die "pkgtrans failed"
    echo "package: wrote $out (pkgadd -d $out)"
    ;;
*) die "unknown step: $step" ;;
esac
