// SPDX-License-Identifier: Apache-2.0
// Names in one-line messages: escapes, shortening in the middle, and the cause that must survive.
#include "escape.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vmangle::escape_name;
using vmangle::name_message;

// Exercises escape_name, which writes one escaped name, and name_message, which sets such a name
// between two fixed texts. The table shows what each kind of byte becomes when there is ample
// room. The later tests use small buffers or very long names to check the limits: the result and
// its terminator fit, dots replace the middle, no escape or UTF-8 sequence is cut, and the cause
// stays whole while the fixed texts fit.
struct EscapeCase {
    const char* name;
    std::string input;
    const char* shown;
};

// Line feed, carriage return and tab have letter escapes; other controls and DEL take three octal
// digits, so byte 8 becomes \010. Doubling the backslash keeps a name that literally contains \n
// distinct from one with a line feed.
const EscapeCase kEscapes[] = {
    {"Plain", "/etc/vmangle/keyblocks", "/etc/vmangle/keyblocks"},
    {"LineBreaksAndTab", "a\nb\rc\td", "a\\nb\\rc\\td"},
    {"Backslash", "C:\\keys", "C:\\\\keys"},
    {"EscapeAndDel", "x\033[2Jy\177", "x\\033[2Jy\\177"},
    {"OtherControls", std::string("\001\037\010", 3), "\\001\\037\\010"},
    {"HighBytesKept", "cl\xc3\xa9/\xe9", "cl\xc3\xa9/\xe9"},
    {"Empty", "", ""},
};

void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, WritesTheEscapedName)
{
    const EscapeCase& c = GetParam();
    testutil::Guarded out(64, 'X');
    const std::size_t n = escape_name(out.chars(), out.size(), c.input.c_str());
    EXPECT_EQ(std::string(out.chars()), c.shown);
    // The returned length leaves out the terminator.
    EXPECT_EQ(n, std::string(c.shown).size());
    EXPECT_TRUE(out.guards_intact());
}

auto case_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Names, Escape, ::testing::ValuesIn(kEscapes), case_name);

// True when `s` holds no control byte (high bytes allowed).
bool printable(const std::string& s)
{
    for (const char ch : s) {
        // Where plain char is signed, a high byte is negative and would pass for a control byte
        // without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

TEST(EscapeName, LongNameKeepsBothEndsAroundDotsAndFits)
{
    const std::string name = "/very/long/prefix/" + std::string(300, 'm') + "/suffix/end";
    // The name has 329 bytes, so every size here shortens it. Size 5 is the least that shows a
    // character beside the dots: 3 + 1 and the terminator.
    for (std::size_t size : {5u, 6u, 24u, 25u, 100u, 256u}) {
        SCOPED_TRACE(size);
        testutil::Guarded out(size, 'X');
        const std::size_t n = escape_name(out.chars(), size, name.c_str());
        const std::string got = out.chars();
        // Each unit of this name is one byte, so no space may be left over: size 24 gives 20
        // characters of the name and three dots.
        EXPECT_EQ(got.size(), size - 1);
        EXPECT_EQ(n, got.size());
        const std::size_t dots = got.find("...");
        ASSERT_NE(dots, std::string::npos) << got;
        EXPECT_EQ(name.rfind(got.substr(0, dots), 0), 0u) << got;
        const std::string tail = got.substr(dots + 3);
        EXPECT_EQ(name.compare(name.size() - tail.size(), tail.size(), tail), 0) << got;
        EXPECT_TRUE(out.guards_intact());
    }
    // Too small for three dots: two fit before the terminator.
    char tiny[3];
    EXPECT_EQ(escape_name(tiny, sizeof tiny, name.c_str()), 2u);
    EXPECT_STREQ(tiny, "..");
    char none[1] = {'X'};
    // Size 0 leaves no room even for a terminator, so nothing may be written.
    EXPECT_EQ(escape_name(none, 0, name.c_str()), 0u);
    EXPECT_EQ(none[0], 'X');
}

TEST(EscapeName, ShorteningNeverSplitsAnEscapeOrAUtf8Sequence)
{
    // Every cut position meets an escape (\033, \n) or a two- or three-byte UTF-8 sequence.
    std::string name;
    // One round escapes to 4 + 2 + 2 + 3 = 11 characters and forty to 440, so every size below has
    // to shorten.
    for (int i = 0; i < 40; ++i) name += "\033\xc3\xa9\n\xe2\x82\xac";
    for (std::size_t size = 4; size < 120; ++size) {
        SCOPED_TRACE(size);
        char out[128];
        escape_name(out, size, name.c_str());
        const std::string got = out;
        // An upper bound only, since a unit that does not fit whole leaves its space unused.
        ASSERT_LE(got.size(), size - 1);
        ASSERT_TRUE(printable(got)) << got;
        const std::size_t dots = got.find("...");
        ASSERT_NE(dots, std::string::npos);
        // Each side is a whole number of units: re-escaping a prefix of the units gives exactly it.
        for (const std::string& side : {got.substr(0, dots), got.substr(dots + 3)}) {
            // Whole units are erased wherever they stand; whatever remains is a piece of one that
            // was cut.
            std::string rest = side;
            for (const char* unit : {"\\033", "\xc3\xa9", "\\n", "\xe2\x82\xac"})
                for (std::size_t p; (p = rest.find(unit)) != std::string::npos;) rest.erase(p, std::strlen(unit));
            EXPECT_EQ(rest, "") << "a cut unit in \"" << side << "\"";
        }
    }
}

TEST(NameMessage, CauseSurvivesAnyNameAndTheMessageIsOneLine)
{
    const std::string cause = ": cannot open: No such file or directory";
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"short", "/etc/vmangle/keyblocks"},
        {"line feed, tab, escape", "/tmp/a\nb\tc\033[31md"},
        {"4000 bytes", "/tmp/" + std::string(3995, 'p')},
        {"4000 control bytes", std::string(4000, '\n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Guarded out(512, 'X');
        name_message(out.chars(), out.size(), "key file ", c.path.c_str(), cause.c_str());
        const std::string got = out.chars();
        EXPECT_LE(got.size(), 511u);
        EXPECT_TRUE(printable(got)) << got;
        EXPECT_EQ(got.rfind("key file ", 0), 0u) << got;
        // Fatal, because a shorter result would make the subtraction below wrap around.
        ASSERT_GE(got.size(), cause.size());
        EXPECT_EQ(got.substr(got.size() - cause.size()), cause) << got;
        EXPECT_TRUE(out.guards_intact());
    }
}

TEST(NameMessage, FixedTextKeepsBackslashesButNotLineBreaks)
{
    char out[64];
    // Only the name's backslash is doubled, while a line feed is escaped even in fixed text, which
    // keeps the message on one line.
    name_message(out, sizeof out, "a\\b ", "n\\m", ": x\ny");
    EXPECT_STREQ(out, "a\\b n\\\\m: x\\ny");
    // Fixed text longer than the buffer is cut at the end, the name reduced to nothing.
    name_message(out, 8, "0123456789", "name", "cause");
    EXPECT_STREQ(out, "0123456");
}

}  // namespace
