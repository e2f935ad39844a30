# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts: makes sure the Debian packages named in "$@" are installed, installing the
# missing ones when running as root and naming them otherwise.
# shellcheck disable=SC2034  # the package lists are for the scripts that source this file
vmangle_need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        # Another install on the machine holds dpkg's lock for a while: wait for it rather than fail.
        apt-get update -qq -o DPkg::Lock::Timeout=600 &&
            apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null ||
            { echo "error: could not install ${missing[*]}" >&2; return 1; }
    else
        echo "error: missing Debian packages: ${missing[*]} (install them with apt-get as root)" >&2
        return 1
    fi
}

# FindJNI needs JAVA_HOME; derive it from javac's real path when it is not set.
vmangle_java_home() {
    if [ -z "${JAVA_HOME:-}" ] && command -v javac >/dev/null; then
        JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
        export JAVA_HOME
    fi
}

VMANGLE_BUILD_PACKAGES=(cmake g++ make bmake posh pkg-config libssl-dev libgtest-dev googletest libbenchmark-dev openjdk-17-jdk-headless junit5 python3
    qemu-user strace acl attr)
# The format check and shellcheck (scripts/lint.sh).
VMANGLE_LINT_PACKAGES=(clang-format shellcheck)
# What building, checking and installing the Debian packages needs beyond the build (tests/install):
# debian/control's Build-Depends are in one list or the other, and dpkg-buildpackage wants build-essential.
VMANGLE_PACKAGING_PACKAGES=(build-essential dpkg-dev debhelper maven-repo-helper default-jdk-headless file binutils
    lintian man-db passwd)
