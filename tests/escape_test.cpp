// SPDX-License-Identifier: Apache-2.0
// Names in one-line messages: escapes, shortening in the middle, and the cause that must survive.
#include "shared/escape.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vmangle::escape_name;
using vmangle::name_message;
using vmangle::escape_detail::put;
using vmangle::escape_detail::width;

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

// What `put` writes for each byte of `s`, one string per byte.
std::vector<std::string> units(const std::string& s, bool name)
{
    std::vector<std::string> out;
    for (const char ch : s) {
        char buf[16];
        out.emplace_back(buf, put(buf, static_cast<unsigned char>(ch), name));
    }
    return out;
}

std::string joined(const std::vector<std::string>& u, std::size_t from, std::size_t to)
{
    std::string s;
    for (std::size_t i = from; i < to; ++i) s += u[i];
    return s;
}

// True when `got` is whole units of `u`: its first `h` and last ones from `t` on (h <= t), with
// `between` in the middle.
bool whole_units_around(const std::string& got, const std::vector<std::string>& u, const std::string& between)
{
    for (std::size_t h = 0; h <= u.size(); ++h)
        for (std::size_t t = h; t <= u.size(); ++t)
            if (got == joined(u, 0, h) + between + joined(u, t, u.size())) return true;
    return false;
}

// The counting and the writing agree on every byte, in names and in fixed text: the buffers are sized
// by width() and filled by put().
TEST(EscapeRule, WidthIsWhatPutWritesForEveryByte)
{
    for (int c = 1; c < 256; ++c) {
        for (bool name : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "byte " << c << (name ? " in a name" : " in fixed text"));
            testutil::Guarded out(8, 'X');
            char* end = put(out.chars(), static_cast<unsigned char>(c), name);
            EXPECT_EQ(static_cast<std::size_t>(end - out.chars()), width(static_cast<unsigned char>(c), name));
            EXPECT_TRUE(printable(std::string(out.chars(), end)));
            EXPECT_TRUE(out.guards_intact());
        }
    }
}

// Every byte value in a name, at every buffer size from 1 to the escaped length + 2: the output stays
// in the buffer, is the whole escaped name where that fits, and else whole escapes on both sides of
// "...".
TEST(EscapeName, EveryByteAtEverySizeStaysInsideAndKeepsWholeEscapes)
{
    for (int c = 1; c < 256; ++c) {
        const char b = static_cast<char>(c);
        const std::string name = {b, 'a', b, b, 'z', b};
        const auto u = units(name, true);
        const std::string whole = joined(u, 0, u.size());
        for (std::size_t size = 1; size <= whole.size() + 2; ++size) {
            SCOPED_TRACE(::testing::Message() << "byte " << c << ", size " << size);
            testutil::Guarded out(size, 'X');
            const std::size_t n = escape_name(out.chars(), size, name.c_str());
            ASSERT_TRUE(out.guards_intact());
            ASSERT_LT(n, size);
            const std::string got(out.chars(), n);
            EXPECT_EQ(out.chars()[n], '\0');
            if (whole.size() <= size - 1)
                EXPECT_EQ(got, whole);
            else if (size - 1 <= 3)
                EXPECT_EQ(got, std::string(size - 1, '.'));
            else
                EXPECT_TRUE(whole_units_around(got, u, "...")) << got;
            if (HasFailure()) return;
        }
    }
}

// The same for a message: fixed text with every byte value around a name of it. The fixed text counts
// by its own rule (its backslashes stay single), so a message that fits is whole at the exact size.
TEST(NameMessage, EveryByteAtEverySizeStaysInsideAndIsWholeWhereItFits)
{
    for (int c = 1; c < 256; ++c) {
        const char b = static_cast<char>(c);
        const std::string before = std::string("f ") + b + " ", name = {b, 'n', b, b},
                          after = std::string(": ") + b + "!";
        const auto bu = units(before, false), au = units(after, false);
        const std::string b_text = joined(bu, 0, bu.size()), a_text = joined(au, 0, au.size());
        const std::string whole = b_text + joined(units(name, true), 0, name.size()) + a_text;
        for (std::size_t size = 1; size <= whole.size() + 2; ++size) {
            SCOPED_TRACE(::testing::Message() << "byte " << c << ", size " << size);
            testutil::Guarded out(size, 'X');
            name_message(out.chars(), size, before.c_str(), name.c_str(), after.c_str());
            ASSERT_TRUE(out.guards_intact());
            const std::string got = out.chars();
            ASSERT_LT(got.size(), size);
            if (whole.size() <= size - 1) {
                EXPECT_EQ(got, whole);
            } else if (b_text.size() + a_text.size() <= size - 1) {
                // The name takes the room between, as escape_name gives it.
                char shown[64];
                escape_name(shown, size - b_text.size() - a_text.size(), name.c_str());
                EXPECT_EQ(got, b_text + shown + a_text);
            } else {
                bool cut = false;
                for (std::size_t h = 0; h <= bu.size() && !cut; ++h)
                    for (std::size_t t = 0; t <= au.size() && !cut; ++t)
                        cut = got == joined(bu, 0, h) + joined(au, 0, t);
                EXPECT_TRUE(cut) << got;
            }
            if (HasFailure()) return;
        }
    }
}

}  // namespace
