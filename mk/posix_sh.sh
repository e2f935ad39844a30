# SPDX-License-Identifier: Apache-2.0
# Sourced first by the make build's shell scripts: Solaris' /bin/sh is the Bourne shell, and its POSIX
# shell and utilities are in /usr/xpg4/bin, so the script starts again there. Bourne syntax only.
if [ -z "$VMANGLE_POSIX_SH" ] && [ -x /usr/xpg4/bin/sh ]; then
    VMANGLE_POSIX_SH=1
    PATH=/usr/xpg4/bin:$PATH
    export VMANGLE_POSIX_SH PATH
    exec /usr/xpg4/bin/sh "$0" "$@"
fi
