#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Fails on a symbolic link in the build tree that points nowhere: a link meant for the installed
# layout belongs to the install step. The tests' package staging trees (debian-work) hold installed
# layouts split over packages and are left out.
set -u
tree=$1
dangling=$(find "$tree" -path '*/debian-work' -prune -o -type l ! -exec test -e {} \; -print 2>/dev/null)
if [ -n "$dangling" ]; then
    echo "links in $tree that point nowhere:" $dangling
    exit 1
fi
