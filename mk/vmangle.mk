# SPDX-License-Identifier: Apache-2.0
# The make build's sources, flags and rules (POSIX.1-2024 make, nested macros), read by the top-level
# Makefile's sub-make after BUILDDIR/config.mk. The build directory is laid out as the installed tree
# (bin/, lib/), so the tool finds the library by the run path it is installed with. The sources, flags
# and products are those of the CMake build: the test make.same_as_cmake compares the two builds'
# binaries.

B = $(BUILDDIR)
SONAME = libVmangle.so.$(VERSION_MAJOR)
LIBFILE = libVmangle.so.$(VERSION)
MAP = src/common/libVmangle/libVmangle.map
JAR = vmangle-$(VERSION).jar
PKG = VMNGvmangle
# The package's contact address (pkginfo's EMAIL), given on the command line: none by default.
CONTACT =
BINDIR = $(PREFIX)/bin
LIBDIR = $(PREFIX)/lib
INCLUDEDIR = $(PREFIX)/include
JAVADIR = $(PREFIX)/share/java
MAN1DIR = $(PREFIX)/share/man/man1
PKGCONFIGDIR = $(LIBDIR)/pkgconfig
COMPLETIONDIR = $(PREFIX)/share/bash-completion/completions
DOCDIR = $(PREFIX)/share/doc/Vmangle

# ---- Flags of each compiler family ----
# Objects of 64-bit programs: GCC on Solaris builds 32-bit ones by default, and a 64-bit JVM loads
# only a 64-bit library.
MODEL_Linux =
MODEL_SunOS = -m64
MODEL = $(MODEL_$(SYSTEM))
CXXSTD = -std=c++14
CSTD_gcc = -std=c99
CSTD_studio =
# The library needs no C++ runtime: nothing in it throws, so it has no exception tables or RTTI.
# Developer Studio's errno is per thread only with -mt, and JVM threads call the library.
LIB_CXXFLAGS_gcc = -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions -fno-rtti
LIB_CXXFLAGS_studio = -KPIC -xldscope=hidden -mt -features=no%except
# The engine's calls between its exported functions go straight, not through the PLT, and may be
# inlined; -O3 inlines the finish's small helpers, which short messages feel.
MD5_CXXFLAGS_gcc = -fno-semantic-interposition -O3
MD5_CXXFLAGS_studio =
TOOL_CXXFLAGS_gcc = -pthread
TOOL_CXXFLAGS_studio = -mt
# Immediate binding, so that no lazy-binding resolver saves registers that hold key bytes onto the
# stack; RELRO where the linker has it (Solaris ld has not). The export list is GNU ld's version
# script and, with its one anonymous version and # comments, a Solaris mapfile. CC -G passes no
# default libraries to ld, so -z defs needs -lc on the line. Every CC line of a program has the same
# -std (which picks the C++ runtime) and, for the library, -KPIC, as CMake's have.
LIB_LDFLAGS_gcc_Linux = -shared -Wl,-soname,$(SONAME) -Wl,--version-script=$(MAP) -Wl,--no-undefined \
	-Wl,--as-needed -Wl,-z,relro -Wl,-z,now
LIB_LDFLAGS_gcc_SunOS = -shared -Wl,-h,$(SONAME) -Wl,-M,$(MAP) -Wl,-z,defs -Wl,-z,ignore -Wl,-z,now
LIB_LDFLAGS_studio_SunOS = -KPIC -G -h $(SONAME) -M $(MAP) -z defs -z ignore -z now -mt
LIB_LIBS_gcc_Linux =
LIB_LIBS_gcc_SunOS =
LIB_LIBS_studio_SunOS = -lc
# The switch that records a run path, followed at once by the path.
RUNPATH_gcc_Linux = -Wl,-rpath,
RUNPATH_gcc_SunOS = -Wl,-R,
RUNPATH_studio_SunOS = -R
TOOL_LDFLAGS_gcc_Linux = -pthread -Wl,-z,relro -Wl,-z,now
TOOL_LDFLAGS_gcc_SunOS = -pthread -Wl,-z,now
TOOL_LDFLAGS_studio_SunOS = -mt -z now
# How the tool gets its C++ runtime, as the CMake build links it: GCC's libstdc++.so is not on
# Solaris 10 hosts.
TOOL_RUNTIME_gcc_Linux = -static-libstdc++ -static-libgcc
TOOL_RUNTIME_gcc_SunOS = -static-libstdc++ -static-libgcc
TOOL_RUNTIME_studio_SunOS =

LIB_CXX = $(CXX) $(CXXFLAGS) $(MODEL) $(LIB_CXXFLAGS_$(FAMILY)) $(HARDENING) $(CXXSTD) $(CONFIG_DEFS) \
	-DVMANGLE_RELEASE=\"$(VERSION)\" -Isrc/common/include -Isrc/common/lib
TOOL_CXX = $(CXX) $(CXXFLAGS) $(MODEL) $(TOOL_CXXFLAGS_$(FAMILY)) $(HARDENING) $(CXXSTD) $(CONFIG_DEFS) \
	-DVMANGLE_VERSION=\"$(VERSION)\" -Isrc/common/include

# Each group's and each object's own switches, after the compile line in the objects' rules, which
# mk/configure.sh writes into config.mk from mk/sources.txt (with LIB_OBJECTS, JNI_OBJECTS,
# TOOL_OBJECTS and HEADERS, every header of src/). The natives compile against the header that javac
# generates from the Java class.
KEYTABLE_CXXFLAGS = -DVMANGLE_DEFAULT_KEY_FILE=\"$(DEFAULT_KEY_FILE)\"
JNI_CXXFLAGS = -I$(B)/java/jni $(JNI_INCLUDES)
md5c_CXXFLAGS = $(MD5_CXXFLAGS_$(FAMILY))

# Every object depends on the settings and on every header it may include.
DEPS = $(B)/config.mk mk/vmangle.mk
$(LIB_OBJECTS) $(TOOL_OBJECTS): $(HEADERS) $(DEPS)
$(JNI_OBJECTS): $(B)/java/$(JAR)

all: $(B)/lib/$(LIBFILE) $(B)/bin/vmangle $(B)/java/$(JAR) $(B)/vmangle.pc

# ---- The library ----
$(B)/lib/$(LIBFILE): $(LIB_OBJECTS) $(MAP)
	@mkdir -p $(B)/lib
	$(CXX) $(CXXFLAGS) $(MODEL) $(CXXSTD) $(LDFLAGS) $(LIB_LDFLAGS_$(TARGET)) -o $@ $(LIB_OBJECTS) $(LIB_LIBS_$(TARGET))
	rm -f $(B)/lib/$(SONAME) $(B)/lib/libVmangle.so
	ln -s $(LIBFILE) $(B)/lib/$(SONAME)
	ln -s $(SONAME) $(B)/lib/libVmangle.so

# ---- The tool ----
# The installed tool finds the library beside it wherever the tree is unpacked; with SKIP_RUNPATH=1
# it finds it in the system's directories.
TOOL_RUNPATH_ = $(RUNPATH_$(TARGET))'$$ORIGIN/../lib'
TOOL_RUNPATH_1 =
$(B)/bin/vmangle: $(TOOL_OBJECTS) $(B)/lib/$(LIBFILE)
	@mkdir -p $(B)/bin
	$(CXX) $(CXXFLAGS) $(MODEL) $(CXXSTD) $(LDFLAGS) $(TOOL_LDFLAGS_$(TARGET)) \
		$(TOOL_RUNPATH_$(SKIP_RUNPATH)) -o $@ $(TOOL_OBJECTS) $(B)/lib/$(LIBFILE) $(TOOL_RUNTIME_$(TARGET))

# ---- The jar, and the JNI header that the natives compile against ----
# jar's options to create the jar with its manifest, the jar's name last: a JDK 8 takes only letters,
# in one word; a JDK that takes --date stamps the entries with SOURCE_DATE_EPOCH's time.
JAR_CREATE_ = cmf $(B)/java/MANIFEST.MF
JAR_CREATE_1 = -c --date=$(JAR_DATE) -m $(B)/java/MANIFEST.MF -f
$(B)/java/$(JAR): src/common/java/zorv/common/server/VMangle.java LICENSE $(DEPS)
	rm -rf $(B)/java
	mkdir -p $(B)/java/classes $(B)/java/jni $(B)/java/meta/META-INF
	$(JAVA_HOME)/bin/javac -Xlint:all -Werror $(JAVAC_RELEASE) -d $(B)/java/classes -h $(B)/java/jni \
		src/common/java/zorv/common/server/VMangle.java
	cp LICENSE $(B)/java/meta/META-INF/LICENSE
	{ echo 'Automatic-Module-Name: zorv.common.server'; echo 'Implementation-Title: vmangle'; \
	  echo 'Implementation-Version: $(VERSION)'; echo 'Implementation-Vendor: libVmangle developers'; \
	} >$(B)/java/MANIFEST.MF
	$(JAVA_HOME)/bin/jar $(JAR_CREATE_$(JAR_DATED)) $@ -C $(B)/java/meta META-INF/LICENSE \
		-C $(B)/java/classes zorv

# ---- The pkg-config file, from the CMake build's template: it finds the prefix from its own place ----
$(B)/vmangle.pc: cmake/vmangle.pc.in cmake/VmangleInstall.cmake $(DEPS)
	summary=`sed -n 's/^set(VMANGLE_SUMMARY "\(.*\)")$$/\1/p' cmake/VmangleInstall.cmake` && \
	sed -e 's|@VMANGLE_PC_PREFIX@|$${pcfiledir}/../..|' -e 's|@VMANGLE_PC_LIBDIR@|$${prefix}/lib|' \
		-e 's|@VMANGLE_PC_INCLUDEDIR@|$${prefix}/include|' -e 's|@PROJECT_VERSION@|$(VERSION)|' \
		-e "s|@VMANGLE_SUMMARY@|$$summary|" cmake/vmangle.pc.in >$@.new && mv $@.new $@

# ---- The self-check: the published vectors through the library, and a run of the tool ----
$(B)/obj/selfcheck.o: tests/selfcheck/selfcheck.c src/common/include/vmangle.h $(DEPS)
	@mkdir -p $(B)/obj
	$(CC) $(CFLAGS) $(MODEL) $(CSTD_$(FAMILY)) -Isrc/common/include -c tests/selfcheck/selfcheck.c -o $@
$(B)/selfcheck: $(B)/obj/selfcheck.o $(B)/lib/$(LIBFILE)
	$(CC) $(CFLAGS) $(MODEL) $(LDFLAGS) $(RUNPATH_$(TARGET))$(B)/lib -o $@ $(B)/obj/selfcheck.o \
		$(B)/lib/$(LIBFILE)

# Key files must not be readable by others, and a checkout does not keep modes: the check uses a copy.
# A tool without a run path is pointed at the built library.
CHECK_ENV_ =
CHECK_ENV_1 = LD_LIBRARY_PATH=$(B)/lib; export LD_LIBRARY_PATH;
check: all $(B)/selfcheck
	rm -f $(B)/test.keyblocks
	cp tests/data/test.keyblocks $(B)/test.keyblocks
	chmod 600 $(B)/test.keyblocks
	@status=0; VMANGLE_KEY_FILE=$(B)/test.keyblocks; export VMANGLE_KEY_FILE; $(CHECK_ENV_$(SKIP_RUNPATH)) \
	$(B)/selfcheck tests/vectors/vectors.txt || status=1; \
	sh tests/selfcheck/smoke.sh $(B)/bin/vmangle $(B)/test.keyblocks tests/vectors/vectors.txt $(B)/smoke \
		|| status=1; \
	exit $$status

# ---- Install, and the Solaris package of what install installs ----
install: all
	umask 022 && mkdir -p $(DESTDIR)$(BINDIR) $(DESTDIR)$(LIBDIR)/jni $(DESTDIR)$(INCLUDEDIR) $(DESTDIR)$(JAVADIR) \
		$(DESTDIR)$(MAN1DIR) $(DESTDIR)$(DOCDIR) $(DESTDIR)$(PKGCONFIGDIR) $(DESTDIR)$(COMPLETIONDIR)
	cp $(B)/lib/$(LIBFILE) $(DESTDIR)$(LIBDIR)/$(LIBFILE)
	chmod 755 $(DESTDIR)$(LIBDIR)/$(LIBFILE)
	rm -f $(DESTDIR)$(LIBDIR)/$(SONAME) $(DESTDIR)$(LIBDIR)/libVmangle.so $(DESTDIR)$(LIBDIR)/jni/libVmangle.so
	ln -s $(LIBFILE) $(DESTDIR)$(LIBDIR)/$(SONAME)
	ln -s $(SONAME) $(DESTDIR)$(LIBDIR)/libVmangle.so
	ln -s ../$(SONAME) $(DESTDIR)$(LIBDIR)/jni/libVmangle.so
	cp $(B)/bin/vmangle $(DESTDIR)$(BINDIR)/vmangle
	chmod 755 $(DESTDIR)$(BINDIR)/vmangle
	cp src/common/include/vmangle.h src/common/include/vmangle_jni.h $(DESTDIR)$(INCLUDEDIR)
	chmod 644 $(DESTDIR)$(INCLUDEDIR)/vmangle.h $(DESTDIR)$(INCLUDEDIR)/vmangle_jni.h
	cp $(B)/java/$(JAR) $(DESTDIR)$(JAVADIR)/$(JAR)
	chmod 644 $(DESTDIR)$(JAVADIR)/$(JAR)
	rm -f $(DESTDIR)$(JAVADIR)/vmangle.jar
	ln -s $(JAR) $(DESTDIR)$(JAVADIR)/vmangle.jar
	cp src/tools/vmangle/vmangle.1 $(DESTDIR)$(MAN1DIR)/vmangle.1
	chmod 644 $(DESTDIR)$(MAN1DIR)/vmangle.1
	cp src/tools/vmangle/completion.bash $(DESTDIR)$(COMPLETIONDIR)/vmangle
	chmod 644 $(DESTDIR)$(COMPLETIONDIR)/vmangle
	cp $(B)/vmangle.pc $(DESTDIR)$(PKGCONFIGDIR)/vmangle.pc
	chmod 644 $(DESTDIR)$(PKGCONFIGDIR)/vmangle.pc
	cp LICENSE $(DESTDIR)$(DOCDIR)/LICENSE
	chmod 644 $(DESTDIR)$(DOCDIR)/LICENSE

# The package's files are those of an install into a staging tree, so the two cannot differ.
prototype: all
	rm -rf $(B)/pkg
	$(MAKE) -f $(B)/config.mk -f mk/vmangle.mk DESTDIR=$(B)/pkg/root install
	sh mk/package.sh prototype $(B)/pkg $(PREFIX) $(VERSION) $(PKG) $(FAMILY) $(DEFAULT_KEY_FILE) '$(CONTACT)'

package: prototype
	sh mk/package.sh package $(B)/pkg $(PREFIX) $(VERSION) $(PKG) $(FAMILY) $(DEFAULT_KEY_FILE) '$(CONTACT)'
