# SPDX-License-Identifier: Apache-2.0
# The plain make build of the shipped parts: libVmangle.so, the vmangle tool, the jar and the man page,
# for hosts without CMake. POSIX.1-2024 make (nested macros) alone: SunPro make and dmake, GNU make
# and bmake run it.
#
#   make [FAMILY=gcc|studio] [CC=...] [CXX=...] [JAVA_HOME=...] [PREFIX=/usr/local] [SKIP_RUNPATH=1]
#   make check                          the published vectors through the library, and the tool
#   make install [DESTDIR=...]          under PREFIX, into DESTDIR when given
#   make package                        on Solaris, a datastream package of what install installs
#   make clean
#
# FAMILY picks the compiler family's flags: gcc (GCC or clang; CC=gcc CXX=g++ by default) or studio
# (Developer Studio, SunOS only; CC=cc CXX=CC by default). Give settings on the command line: each
# run configures again (mk/configure.sh), and what a change of setting touches is built again; the
# binaries look for their key file under PREFIX, so install and package take the PREFIX of the build.
# The tool finds the library by the run path $ORIGIN/../lib; SKIP_RUNPATH=1 records none, for a tree
# whose library sits in the system's directories (CMake's CMAKE_SKIP_INSTALL_RPATH).

FAMILY = gcc
CC_gcc = gcc
CXX_gcc = g++
CC_studio = cc
CXX_studio = CC
OPTFLAGS_gcc = -O2 -g -DNDEBUG
OPTFLAGS_studio = -xO2 -g -DNDEBUG
CC = $(CC_$(FAMILY))
CXX = $(CXX_$(FAMILY))
CFLAGS = $(OPTFLAGS_$(FAMILY))
CXXFLAGS = $(OPTFLAGS_$(FAMILY))
LDFLAGS =
PREFIX = /usr/local
SYSCONFDIR =
DEFAULT_KEY_FILE =
PORTABLE_ONLY =
SKIP_RUNPATH =
BUILDDIR = build/make

all check install prototype package: FRC
	@sh mk/configure.sh '$(BUILDDIR)' FAMILY='$(FAMILY)' CC='$(CC)' CXX='$(CXX)' CFLAGS='$(CFLAGS)' \
		CXXFLAGS='$(CXXFLAGS)' LDFLAGS='$(LDFLAGS)' PREFIX='$(PREFIX)' SYSCONFDIR='$(SYSCONFDIR)' \
		DEFAULT_KEY_FILE='$(DEFAULT_KEY_FILE)' JAVA_HOME='$(JAVA_HOME)' PORTABLE_ONLY='$(PORTABLE_ONLY)' \
		SKIP_RUNPATH='$(SKIP_RUNPATH)'
	@$(MAKE) -f '$(BUILDDIR)/config.mk' -f mk/vmangle.mk $@

clean: FRC
	rm -rf '$(BUILDDIR)'

FRC:
