// SPDX-License-Identifier: Apache-2.0
// The library's binary interface: record layout, exported names, no load-time work, what-strings.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vmangle.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

// Callers allocate the context themselves, so a program already compiled relies on this size and
// these offsets. The buffer runs from 24 to the end at 88, which leaves it 64 bytes.
static_assert(sizeof(MD5Context) == 88);
static_assert(offsetof(MD5Context, state) == 0);
static_assert(offsetof(MD5Context, count) == 16);
static_assert(offsetof(MD5Context, buffer) == 24);
// offsetof is sure to work only on a standard-layout type, and a trivially copyable one may be
// copied byte by byte, as C callers do.
static_assert(std::is_standard_layout_v<MD5Context>);
static_assert(std::is_trivially_copyable_v<MD5Context>);

namespace {

// The library's whole exported interface: the MD5 engine, keyed finishes, key-table check and the
// library's own key-file path and release, digest lines, file digest, mangling, the JNI string
// helpers and the two natives; and the tool's internal interface to a second key table.
const std::set<std::string> kInterface = {"QK_MD5Init",
                                          "QK_MD5Update",
                                          "QK_MD5Final",
                                          "check_system_time",
                                          "list_mode_bits",
                                          "VMangleKeysReady",
                                          "VMangleKeyFile",
                                          "VMangleVersion",
                                          "MD5DebugFD",
                                          "MD5DigestToLine",
                                          "MD5LineToDigest",
                                          "MD5TextFileDigest",
                                          "MD5AppendDigest",
                                          "MD5VerifyDigest",
                                          "get_final_config",
                                          "return_first_file",
                                          "GetStringNativeChars",
                                          "NewStringNative",
                                          "ThrowByName",
                                          "Java_zorv_common_server_VMangle_mangle",
                                          "Java_zorv_common_server_VMangle_unmangle",
                                          "vmangle_internal_table_load",
                                          "vmangle_internal_table_free",
                                          "vmangle_internal_table_file_digest",
                                          "vmangle_internal_table_unmangle",
                                          "vmangle_internal_verify_noting",
                                          "vmangle_internal_append_fd"};

// Empty items are dropped, so "a,,b," gives just "a" and "b", and a stray separator does not raise
// the number of sources expected below.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The number of these sources is the least count that the what-string test accepts for each kind
// of marker.
const std::vector<std::string> kSources = split(VMANGLE_LIB_SOURCES, ',');

// Standard output of `command`; fails the test when it does not exit with 0.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    // Reads to the end of the output before pclose, so the command is not cut off while still
    // writing and its exit status is its own.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    // A failed command marks the test as failed but does not stop it; the caller still gets
    // whatever was printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
    return out;
}

// Keeps the shell from splitting a path at spaces or expanding its characters. The path itself
// must hold no single quote.
std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// Reads in binary, zero bytes included, because the library's image is searched too. A file that
// cannot be opened gives an empty string, which the callers' expectations then reject.
std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `global` holds the symbols the script exports, `nodes` the names of the version nodes that
// enclose them.
struct VersionScript {
    std::set<std::string> global;
    std::set<std::string> nodes;
};

VersionScript parse_version_script(std::string text)
{
    // Comments go first, since a word before a semicolon or brace inside one would be taken for a
    // name. The space left in their place keeps the words on either side apart.
    text = std::regex_replace(text, std::regex(R"(/\*[^*]*\*+([^/*][^*]*\*+)*/|#[^\n]*)"), " ");
    VersionScript v;
    // A node is a name before an opening brace. Dots are allowed here, so "LIB_1.0 {" gives
    // "LIB_1.0".
    const std::regex node(R"(([A-Za-z_][A-Za-z0-9_.]*)\s*\{)");
    for (std::sregex_iterator i(text.begin(), text.end(), node), end; i != end; ++i) v.nodes.insert((*i)[1]);
    // A global section runs up to "local:" or the closing brace, so the names and patterns under
    // local are not collected.
    const std::regex section(R"(global\s*:([^:]*?)(local\s*:|\}))");
    const std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
    for (std::sregex_iterator s(text.begin(), text.end(), section), end; s != end; ++s) {
        const std::string body = (*s)[1];
        for (std::sregex_iterator n(body.begin(), body.end(), name); n != end; ++n) v.global.insert((*n)[1]);
    }
    return v;
}

// Set equality works in both directions: a symbol added to or dropped from the script, the library
// or kInterface alone fails the test. A change of the interface must therefore be made in all
// three.
TEST(Abi, ExportsExactlyTheInterfaceAndTheVersionScriptNames)
{
    const VersionScript script = parse_version_script(read_file(VMANGLE_MAP_FILE));
    EXPECT_EQ(script.global, kInterface) << "global names of " << VMANGLE_MAP_FILE;

    std::set<std::string> exported;
    // Only the dynamic table matters to programs that link with the library, and --defined-only
    // leaves out what the library itself imports.
    std::istringstream nm(run(std::string(VMANGLE_NM) + " -D --defined-only " + quoted(VMANGLE_LIB_PATH)));
    for (std::string line; std::getline(nm, line);) {
        std::istringstream fields(line);
        std::string addr, type, name;
        if (!(fields >> addr >> type >> name)) continue;
        // nm may put the version after the name: "QK_MD5Init@@LIB_1.0" becomes "QK_MD5Init".
        // Without an '@', find returns npos and substr keeps the whole name.
        name = name.substr(0, name.find('@'));
        // The linker defines an absolute symbol for each version node. Those are no part of the
        // interface, but an absolute symbol of another name still counts as exported.
        if (type == "A" && script.nodes.count(name)) continue;
        exported.insert(name);
        if (name == "MD5DebugFD") {
            // D is initialized data and B is zeroed data; which one it is depends on the
            // variable's initial value.
            EXPECT_TRUE(type == "D" || type == "B") << "MD5DebugFD is a variable, nm says " << type;
        } else if (kInterface.count(name)) {
            EXPECT_EQ(type, "T") << name << " is a function";
        }
    }
    EXPECT_EQ(exported, kInterface);
}

// What a program asks to tell which library it runs on: this build's key-file path and release,
// whatever the environment names.
TEST(Abi, LibraryNamesItsBuiltInKeyFileAndRelease)
{
    EXPECT_STREQ(VMangleVersion(), VMANGLE_VERSION);
    EXPECT_STREQ(VMANGLE_HEADER_VERSION, VMANGLE_VERSION) << "vmangle.h names another release";
    EXPECT_STREQ(VMangleKeyFile(), VMANGLE_DEFAULT_KEY_FILE);
    // The path is asked for before and after this change, so an answer that follows the variable
    // shows up.
    ASSERT_EQ(setenv("VMANGLE_KEY_FILE", "/nonexistent/elsewhere", 1), 0);
    EXPECT_STREQ(VMangleKeyFile(), VMANGLE_DEFAULT_KEY_FILE);
}

// GCC gathers the dynamic initializers of a source file in a function whose name starts with
// _GLOBAL__sub_I_, so finding none means that no such initializer runs at load.
TEST(Abi, NoLoadTimeConstructors)
{
    const std::string symbols = run(std::string(VMANGLE_NM) + " " + quoted(VMANGLE_LIB_PATH));
    // A stripped library would list no symbols and pass the search below without having been
    // checked, so a name known to be there must be found first.
    ASSERT_NE(symbols.find("QK_MD5Init"), std::string::npos) << "the library's symbol table is missing";
    EXPECT_EQ(symbols.find("_GLOBAL__sub_I_"), std::string::npos);
}

// Every source file embeds RCSid (naming the file) and QK_STATIC_RELEASE_STR (line feed and release),
// each with its pointer variable.
TEST(Abi, WhatStringsNameEverySource)
{
    ASSERT_FALSE(kSources.empty());
    std::size_t marked = 0;
    std::istringstream strings(run(std::string(VMANGLE_STRINGS) + " -a " + quoted(VMANGLE_LIB_PATH)));
    for (std::string line; std::getline(strings, line);)
        if (line.find("@(#)") != std::string::npos) ++marked;
    // Two markers are due for each source, so five sources need at least ten. More are accepted.
    EXPECT_GE(marked, 2 * kSources.size()) << "what-strings found by strings";

    // As the `what` tool reads them: from the marker to the next zero byte.
    const std::string image = read_file(VMANGLE_LIB_PATH);
    std::vector<std::string> what;
    // The release string holds a line feed, at which strings ends an entry, so the image itself is
    // searched here to get each what-string whole.
    for (std::size_t at = image.find("@(#)"); at != std::string::npos; at = image.find("@(#)", at + 4))
        what.push_back(image.substr(at, image.find('\0', at) - at));
    for (const auto& source : kSources) {
        SCOPED_TRACE(source);
        std::size_t naming = 0;
        for (const auto& w : what) naming += w.find(source) != std::string::npos;
        EXPECT_GE(naming, 1u) << "no RCSid names " << source;
    }
    std::size_t releases = 0;
    // The line feed tells a release string from other what-strings that happen to contain the
    // version.
    for (const auto& w : what)
        releases += w.find('\n') != std::string::npos && w.find(VMANGLE_VERSION) != std::string::npos;
    EXPECT_GE(releases, kSources.size()) << "release what-strings (line feed and " << VMANGLE_VERSION << ")";

    std::vector<std::string> symbols;
    // Names are demangled so that a variable inside a namespace appears with its scope before
    // "::", which the pattern below allows for.
    std::istringstream nm(run(std::string(VMANGLE_NM) + " -C " + quoted(VMANGLE_LIB_PATH)));
    for (std::string line; std::getline(nm, line);) symbols.push_back(line);
    for (const char* var : {"RCSid", "RCSid_ptr", "QK_STATIC_RELEASE_STR", "QK_STATIC_RELEASE_STR_ptr"}) {
        // regex_match must cover the whole line, so the pattern for RCSid does not also count
        // RCSid_ptr.
        const std::regex symbol(std::string(R"([0-9a-f]+ [a-zA-Z] (.*::)?)") + var);
        std::size_t count = 0;
        for (const auto& line : symbols) count += std::regex_match(line, symbol);
        EXPECT_GE(count, kSources.size()) << var;
    }
}

}  // namespace
