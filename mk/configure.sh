# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# The make build's configure step: probes the C library extensions as cmake/VmangleChecks.cmake does
# and writes BUILDDIR/config.mk, which the sub-make reads before mk/vmangle.mk. It rewrites the file
# only when a setting changed, so that an unchanged build stays built.
# Usage: sh mk/configure.sh BUILDDIR NAME=VALUE...   (FAMILY CC CXX CFLAGS CXXFLAGS LDFLAGS PREFIX
#        SYSCONFDIR DEFAULT_KEY_FILE JAVA_HOME PORTABLE_ONLY SKIP_RUNPATH)

# In a POSIX shell, also on Solaris (no $(...) before this: Bourne syntax).
here=`dirname "$0"`
. "$here/posix_sh.sh"
set -u

die() {
    echo "configure: $*" >&2
    exit 1
}

[ $# -ge 1 ] || die "usage: configure.sh BUILDDIR NAME=VALUE..."
B=$1
shift
FAMILY=gcc CC='' CXX='' CFLAGS='' CXXFLAGS='' LDFLAGS='' PREFIX=/usr/local SYSCONFDIR='' DEFAULT_KEY_FILE=''
JAVA_HOME=${JAVA_HOME:-} PORTABLE_ONLY='' SKIP_RUNPATH=''
# ${1+"$@"}: ksh88 and the shells like it take an empty "$@" for an unset parameter under set -u.
for arg in ${1+"$@"}; do
    case $arg in
    FAMILY=* | CC=* | CXX=* | CFLAGS=* | CXXFLAGS=* | LDFLAGS=* | PREFIX=* | SYSCONFDIR=* | \
        DEFAULT_KEY_FILE=* | JAVA_HOME=* | PORTABLE_ONLY=* | SKIP_RUNPATH=*)
        eval "${arg%%=*}=\${arg#*=}" ;;
    *) die "unknown setting: $arg" ;;
    esac
done

SRC=$(cd "$(dirname "$0")/.." && pwd) || die "cannot find the source tree"
mkdir -p "$B" || die "cannot create $B"
B=$(cd "$B" && pwd)

# The version is the CMake project's, so that both builds name the same release.
VERSION=$(sed -n 's/^project(Vmangle VERSION \([0-9][0-9.]*\) .*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$VERSION" ] || die "no project version in $SRC/CMakeLists.txt"

SYSTEM=$(uname -s)
case $FAMILY-$SYSTEM in
gcc-Linux | gcc-SunOS | studio-SunOS) ;;
gcc-*) die "no link flags for $SYSTEM: the make build knows Linux and SunOS" ;;
studio-*) die "FAMILY=studio builds on SunOS only" ;;
*) die "FAMILY must be gcc (GCC or clang) or studio (Developer Studio), not '$FAMILY'" ;;
esac

case $PORTABLE_ONLY in
'' | 0 | OFF | off | no) PORTABLE_ONLY='' ;;
1 | ON | on | yes) PORTABLE_ONLY=1 ;;
*) die "PORTABLE_ONLY must be 1 (every fallback) or empty, not '$PORTABLE_ONLY'" ;;
esac
case $SKIP_RUNPATH in
'' | 0 | OFF | off | no) SKIP_RUNPATH='' ;;
1 | ON | on | yes) SKIP_RUNPATH=1 ;;
*) die "SKIP_RUNPATH must be 1 (the tool records no run path) or empty, not '$SKIP_RUNPATH'" ;;
esac

# The compilers must be of the family whose flags they get.
for lang in c cpp; do
    cat >"$B/family.$lang" <<'EOF'
#if defined(__SUNPRO_C) || defined(__SUNPRO_CC)
family studio
#elif defined(__GNUC__)
family gcc
#endif
EOF
done
found=$($CC -E "$B/family.c" 2>/dev/null | sed -n 's/^family //p')
[ "$found" = "$FAMILY" ] || die "CC=$CC is not a FAMILY=$FAMILY compiler (give CC=gcc for gcc, CC=cc for studio)"
found=$($CXX -E "$B/family.cpp" 2>/dev/null | sed -n 's/^family //p')
[ "$found" = "$FAMILY" ] || die "CXX=$CXX is not a FAMILY=$FAMILY compiler (give CXX=g++ for gcc, CXX=CC for studio)"
rm -f "$B/family.c" "$B/family.cpp"

# The probes build as the build does: 64-bit on SunOS, where GCC makes 32-bit programs by default.
model=
if [ "$SYSTEM" = SunOS ]; then
    model=-m64
    # The link flags are Solaris ld's: with GNU ld, -M prints a map instead of reading the export list.
    if [ "$FAMILY" = gcc ]; then
        echo 'int main() { return 0; }' >"$B/ld.cpp"
        $CXX -m64 -Wl,-V "$B/ld.cpp" -o "$B/ld" 2>&1 | grep 'Solaris Link Editors' >/dev/null ||
            die "CXX=$CXX does not link with Solaris ld (-Wl,-V): give a GCC configured with --with-ld=/usr/ccs/bin/ld"
        rm -f "$B/ld.cpp" "$B/ld"
    fi
fi

# GNUInstallDirs' rule, so that both builds look for the key file in the same place; but a package
# under /opt/NAME keeps its files in /etc/opt/NAME itself, as Solaris lays packages out.
key_dir=vmangle/
if [ -z "$SYSCONFDIR" ]; then
    case $PREFIX in
    / | /usr | /usr/) SYSCONFDIR=/etc ;;
    /opt/homebrew/*) SYSCONFDIR=$PREFIX/etc ;;
    /opt/*) SYSCONFDIR=/etc$PREFIX key_dir= ;;
    *) SYSCONFDIR=$PREFIX/etc ;;
    esac
fi
[ -n "$DEFAULT_KEY_FILE" ] || DEFAULT_KEY_FILE=$SYSCONFDIR/${key_dir}keyblocks
case $PREFIX$DEFAULT_KEY_FILE in
*[\"\\\ ]*) die "PREFIX and DEFAULT_KEY_FILE may hold no blank, quote or backslash" ;;
esac

# A set of symbolic links to the JDK (Solaris' /usr/bin/javac) leads to its home; readlink -f is
# not everywhere.
resolve() {
    p=$1
    while [ -h "$p" ]; do
        l=$(ls -ld "$p" | sed 's/.* -> //')
        case $l in
        /*) p=$l ;;
        *) p=$(dirname "$p")/$l ;;
        esac
    done
    printf '%s\n' "$p"
}
if [ -z "$JAVA_HOME" ]; then
    javac=$(command -v javac) || die "no javac on the PATH: give JAVA_HOME=/path/to/jdk"
    JAVA_HOME=$(cd "$(dirname "$(resolve "$javac")")/.." && pwd)
fi
[ -x "$JAVA_HOME/bin/javac" ] || die "no JDK at JAVA_HOME=$JAVA_HOME"
case $SYSTEM in
SunOS) jni_os=solaris ;;
*) jni_os=linux ;;
esac
[ -f "$JAVA_HOME/include/jni.h" ] || die "no jni.h in $JAVA_HOME/include: JAVA_HOME must be a JDK"
# Class files that a Java 8 runtime loads: --release from JDK 9 on, a JDK 8 makes them anyway.
case $("$JAVA_HOME/bin/javac" -version 2>&1) in
"javac 1."*) JAVAC_RELEASE= ;;
*) JAVAC_RELEASE="--release 8" ;;
esac

# SOURCE_DATE_EPOCH (seconds since 1970, UTC), where jar takes --date (JDK 17 on): the jar's entries
# are stamped with it, so that two builds of one tree make the same jar. A JDK 8 stamps the build's time.
JAR_DATE='' JAR_DATED=''
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    case $SOURCE_DATE_EPOCH in
    *[!0-9]*) die "SOURCE_DATE_EPOCH must be a number of seconds, not '$SOURCE_DATE_EPOCH'" ;;
    esac
    if "$JAVA_HOME/bin/jar" --help 2>&1 | grep -- --date= >/dev/null; then
        # The civil date of a day number, after the proleptic Gregorian calendar's 400-year cycle.
        JAR_DATED=1
        JAR_DATE=$(echo "$SOURCE_DATE_EPOCH" | awk '{
            s = $1 % 86400; z = ($1 - s) / 86400 + 719468
            era = int(z / 146097); doe = z - era * 146097
            yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
            doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
            mp = int((5 * doy + 2) / 153); d = doy - int((153 * mp + 2) / 5) + 1
            m = mp < 10 ? mp + 3 : mp - 9; y = yoe + era * 400 + (m <= 2)
            printf "%04d-%02d-%02dT%02d:%02d:%02dZ\n", y, m, d, int(s / 3600), int(s % 3600 / 60), s % 60 }')
    fi
fi

# Each extension, the way check_symbol_exists looks for it: a C program that takes the symbol's
# address, compiled and linked with the same definitions as the sources.
probe_defs=-D_GNU_SOURCE
config_defs=
if [ "$SYSTEM" = SunOS ]; then
    probe_defs="$probe_defs -D__EXTENSIONS__"
fi
extensions=$(sed -n '/^set(VMANGLE_EXTENSIONS/,/)/s/^  *\(VMANGLE_HAVE_[A-Z0-9_]*\)  *\([A-Za-z0-9_]*\)  *\([A-Za-z0-9_/.]*\).*/\1 \2 \3/p' \
    "$SRC/cmake/VmangleChecks.cmake")
[ -n "$extensions" ] || die "no extension list in $SRC/cmake/VmangleChecks.cmake"
report=
while read -r var symbol header; do
    have=0
    if [ -z "$PORTABLE_ONLY" ]; then
        cat >"$B/probe.c" <<EOF
#include <$header>

int main(int argc, char** argv)
{
  (void)argv;
#ifndef $symbol
  return ((int*)(&$symbol))[argc];
#else
  (void)argc;
  return 0;
#endif
}
EOF
        # shellcheck disable=SC2086  # the flags are words
        if $CC $CFLAGS $model $probe_defs "$B/probe.c" -o "$B/probe" $LDFLAGS >/dev/null 2>&1; then have=1; fi
        rm -f "$B/probe.c" "$B/probe"
    fi
    if [ $have = 1 ]; then
        config_defs="$config_defs -D$var=1"
        report="$report $symbol:used"
    else
        report="$report $symbol:fallback"
    fi
done <<EOF
$extensions
EOF
if [ "$SYSTEM" = SunOS ]; then
    config_defs="$config_defs -D__EXTENSIONS__"
fi

# The hardening switches, as cmake/VmangleChecks.cmake adds them: each where GCC or clang takes it and
# the flags given do not already choose it; the stack protector only where the C library has its
# failure handler, fortified calls only in an optimised build.
harden=
if [ "$FAMILY" = gcc ]; then
    cat >"$B/probe.cpp" <<EOF
#include <cstdio>
#include <cstring>
int main(int argc, char** argv) { char b[8]; std::snprintf(b, sizeof b, "%s", argv[0]); return std::strlen(b) + argc; }
EOF
    printf 'extern "C" void __stack_chk_fail(void);\nint main() { __stack_chk_fail(); }\n' >"$B/chk.cpp"
    # probe_cxx SOURCE FLAGS...: whether SOURCE compiles and links with FLAGS under -Werror.
    probe_cxx() {
        src=$1
        shift
        # shellcheck disable=SC2086  # the flags are words
        $CXX $CXXFLAGS $model -Werror ${1+"$@"} "$B/$src" -o "$B/probe" $LDFLAGS >/dev/null 2>&1
    }
    case " $CXXFLAGS " in
    *stack-protector*) ;;
    *) probe_cxx probe.cpp -fstack-protector-strong && probe_cxx chk.cpp &&
        harden="$harden -fstack-protector-strong" ;;
    esac
    case " $CXXFLAGS " in
    *_FORTIFY_SOURCE* | *" -O0 "*) ;;
    *" -O"*) probe_cxx probe.cpp -O2 -D_FORTIFY_SOURCE=2 && harden="$harden -D_FORTIFY_SOURCE=2" ;;
    esac
    case " $CXXFLAGS " in
    *stack-clash-protection*) ;;
    *) probe_cxx probe.cpp -fstack-clash-protection && harden="$harden -fstack-clash-protection" ;;
    esac
    case "$(uname -m):$CXXFLAGS" in
    *cf-protection*) ;;
    x86_64:* | amd64:* | i[3-6]86:* | i86pc:*)
        probe_cxx probe.cpp -fcf-protection && harden="$harden -fcf-protection" ;;
    esac
    rm -f "$B/probe.cpp" "$B/chk.cpp" "$B/probe"
fi

# The objects and their rules, from the source list that CMake reads too: each object is compiled
# from its source with its group's compile line and its own switches (NAME_CXXFLAGS, in
# mk/vmangle.mk), which also makes every object depend on every header of src/ and on the settings.
objects_library='' objects_jni='' objects_tool='' rules=$B/rules.new
: >"$rules" || die "cannot write $rules"
while read -r group path; do
    case $group in
    '' | '#'*) continue ;;
    library) compile='$(LIB_CXX)' ;;
    keytable) compile='$(LIB_CXX) $(KEYTABLE_CXXFLAGS)' ;;
    jni) compile='$(LIB_CXX) $(JNI_CXXFLAGS)' ;;
    tool) compile='$(TOOL_CXX)' ;;
    *) die "mk/sources.txt: unknown group '$group' of $path" ;;
    esac
    [ -f "$SRC/$path" ] || die "mk/sources.txt: no source $path"
    name=$(basename "$path" .cpp)
    case $name in
    '' | *[!A-Za-z0-9_]*) die "mk/sources.txt: $path: an object's name takes letters, digits and _ only" ;;
    esac
    object='$(BUILDDIR)'/obj/$name.o
    case " $objects_library $objects_tool " in
    *" $object "*) die "mk/sources.txt: two sources make $name.o" ;;
    esac
    case $group in
    tool) objects_tool="$objects_tool $object" ;;
    jni) objects_library="$objects_library $object" objects_jni="$objects_jni $object" ;;
    *) objects_library="$objects_library $object" ;;
    esac
    printf '%s: %s\n\t@mkdir -p $(BUILDDIR)/obj\n\t%s $(%s_CXXFLAGS) -c %s -o $@\n' \
        "$object" "$path" "$compile" "$name" "$path" >>"$rules"
done <"$SRC/mk/sources.txt"
[ -n "$objects_library" ] && [ -n "$objects_tool" ] || die "mk/sources.txt lists no library or no tool sources"
headers=$(cd "$SRC" && find src -name '*.h' | LC_ALL=C sort | sed -e 's/^/	/' -e '$!s/$/ \\/')

{
    echo "# Written by mk/configure.sh; make writes it again when a setting changes."
    echo "SRC = $SRC"
    echo "BUILDDIR = $B"
    echo "VERSION = $VERSION"
    echo "VERSION_MAJOR = ${VERSION%%.*}"
    echo "SYSTEM = $SYSTEM"
    echo "FAMILY = $FAMILY"
    echo "TARGET = ${FAMILY}_$SYSTEM"
    echo "CC = $CC"
    echo "CXX = $CXX"
    echo "CFLAGS = $CFLAGS"
    echo "CXXFLAGS = $CXXFLAGS"
    echo "LDFLAGS = $LDFLAGS"
    echo "PREFIX = $PREFIX"
    echo "SYSCONFDIR = $SYSCONFDIR"
    echo "DEFAULT_KEY_FILE = $DEFAULT_KEY_FILE"
    echo "PORTABLE_ONLY = $PORTABLE_ONLY"
    echo "SKIP_RUNPATH = $SKIP_RUNPATH"
    echo "CONFIG_DEFS =$config_defs"
    echo "HARDENING =$harden"
    echo "JAVA_HOME = $JAVA_HOME"
    echo "JNI_INCLUDES = -I$JAVA_HOME/include -I$JAVA_HOME/include/$jni_os"
    echo "JAVAC_RELEASE = $JAVAC_RELEASE"
    echo "JAR_DATED = $JAR_DATED"
    echo "JAR_DATE = $JAR_DATE"
    echo "LIB_OBJECTS =$objects_library"
    echo "JNI_OBJECTS =$objects_jni"
    echo "TOOL_OBJECTS =$objects_tool"
    echo "HEADERS = \\"
    echo "$headers"
    cat "$rules"
} >"$B/config.mk.new" || die "cannot write $B/config.mk.new"
rm -f "$rules"
if cmp -s "$B/config.mk.new" "$B/config.mk"; then
    rm -f "$B/config.mk.new"
else
    mv "$B/config.mk.new" "$B/config.mk" || die "cannot write $B/config.mk"
    echo "configure: $FAMILY on $SYSTEM, key file $DEFAULT_KEY_FILE;$report; hardening:${harden:- none}"
fi
