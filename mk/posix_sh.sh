# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# Sourced first by the make build's shell scripts: Solaris' /bin/sh is the Bourne shell, and its POSIX
# shell and utilities (tail -n among them) are in /usr/xpg4/bin, package SUNWxcu4, so the script
# starts again there; on SunOS without them it stops, naming the package. VMANGLE_XPG4_BIN names
# another directory in place of /usr/xpg4/bin, for the tests. Bourne syntax only.
vmangle_xpg4=${VMANGLE_XPG4_BIN:-/usr/xpg4/bin}
# shellcheck disable=SC2006  # Bourne syntax
if [ -z "${VMANGLE_POSIX_SH:-}" ]; then
    if [ -x "$vmangle_xpg4/sh" ]; then
        VMANGLE_POSIX_SH=1
        PATH=$vmangle_xpg4:$PATH
        export VMANGLE_POSIX_SH PATH
        exec "$vmangle_xpg4/sh" "$0" ${1+"$@"}
    elif [ "`uname -s`" = SunOS ]; then
        echo "$0: no $vmangle_xpg4/sh: the make build needs the POSIX shell and utilities of package SUNWxcu4" >&2
        exit 1
    fi
fi
