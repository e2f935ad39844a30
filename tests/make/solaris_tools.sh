# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the make tests: the target's own make and shells in place of this system's.
# solaris_tools TARGET_DIR POSIX_SH DIR: makes DIR/bin, first on the PATH, with make and dmake (SunPro
# make, its default rules beside it in DIR/share) and sh, the Bourne shell that is Solaris 10's
# /bin/sh; and DIR/xpg4 with sh, POSIX_SH standing in for /usr/xpg4/bin/sh, where the build's
# scripts find it through VMANGLE_XPG4_BIN. Sets solaris_make_settings to the settings make needs:
# the Bourne shell as SHELL, for the recipes. Exits 77 (CTest: skipped) where either is missing.
solaris_tools() {
    local target=$1 posix_sh=$2 dir=$3
    if [ ! -x "$target/bin/sunmake" ] || [ ! -x "$target/bin/obosh" ]; then
        echo "SKIPPED: no SunPro make and Bourne shell in $target/bin"
        exit 77
    fi
    posix_sh=$(command -v "$posix_sh") || { echo "SKIPPED: $2 is not installed (apt-get install $2)"; exit 77; }
    mkdir -p "$dir/bin" "$dir/share/lib" "$dir/xpg4" || exit 2
    ln -sfn "$target/bin/sunmake" "$dir/bin/make"
    ln -sfn "$target/bin/sunmake" "$dir/bin/dmake"
    ln -sfn "$target/share/lib/make" "$dir/share/lib/make"
    ln -sfn "$target/bin/obosh" "$dir/bin/sh"
    ln -sfn "$posix_sh" "$dir/xpg4/sh"
    PATH=$dir/bin:$PATH
    VMANGLE_XPG4_BIN=$dir/xpg4
    export PATH VMANGLE_XPG4_BIN
    # shellcheck disable=SC2034  # for the scripts that source this one
    solaris_make_settings=(SHELL="$target/bin/obosh")
}
