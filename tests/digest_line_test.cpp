// SPDX-License-Identifier: Apache-2.0
// Digest lines: formatting, parsing and the failure reports on the debug channel.
#include "streams.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vmangle.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// These 13 bytes open a digest line; with 16 two-digit values, 15 blanks and a line feed the whole
// line is 13 + 32 + 15 + 1 = 61 bytes, or 62 with its terminating NUL.
const std::string kPrefix = "#VMD5_DIGEST=";
const std::string kV15 = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e";
const std::string kV16 = kV15 + " 0f";
// Values 1 to 15, each after a blank: what follows a first value under test.
const std::string kRest15 = " 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
const std::string kCountingHex = "000102030405060708090a0b0c0d0e0f";

// The decoded text must not exceed 16 bytes, because the copy is bounded only by its source; a
// shorter one leaves zeros at the end.
std::array<unsigned char, 16> bytes16(const std::string& hex32)
{
    auto v = unhex(hex32);
    std::array<unsigned char, 16> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

TEST(DigestLine, ChannelStartsOff)
{
    EXPECT_EQ(MD5DebugFD, -1);
}

TEST(DigestLine, SizeDecidesHowMuchOfTheLineIsWritten)
{
    const auto digest = bytes16(kCountingHex);
    const std::string line = "#VMD5_DIGEST=00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n";
    ASSERT_EQ(line.size(), 61u);
    // The size counts the terminating NUL: 61 loses only the line feed, 62 is the first that holds
    // the whole line, and 63 and 128 leave room that must be padded.
    for (int size : {-5, 0, 1, 2, 60, 61, 62, 63, 128}) {
        SCOPED_TRACE(size);
        // A non-positive size still gets a real buffer of 16 bytes, so that the test can show
        // nothing was written.
        Guarded buf(size > 0 ? static_cast<std::size_t>(size) : 16);
        const auto before = buf.contents();
        char* rc = MD5DigestToLine(digest.data(), buf.chars(), size);
        EXPECT_TRUE(buf.guards_intact());
        if (size <= 0) {
            EXPECT_EQ(rc, nullptr);
            EXPECT_EQ(buf.contents(), before);
            continue;
        }
        EXPECT_EQ(rc, buf.chars());
        // Size 1 expects just a NUL, size 60 the first 59 characters and a NUL, and size 128 the
        // whole line and 67 NULs, since the rest of the buffer must be zero-filled.
        std::string expect = line.substr(0, std::min<std::size_t>(size - 1, 61));
        expect.resize(static_cast<std::size_t>(size), '\0');
        EXPECT_EQ(std::string(buf.chars(), static_cast<std::size_t>(size)), expect);
    }
}

// Each case holds bytes from 0x80 up, which would be sign-extended if formatted through a signed
// char, ff turning into ffffffff.
TEST(DigestLine, FormatsBytesAsUnsignedLowerCaseHex)
{
    struct {
        const char* digest;
        const char* line;
    } const cases[] = {
        // The MD5 of no bytes (RFC 1321).
        {"d41d8cd98f00b204e9800998ecf8427e", "#VMD5_DIGEST=d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e\n"},
        {"ffffffffffffffffffffffffffffffff", "#VMD5_DIGEST=ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff\n"},
        {"808182838485868788898a8b8c8d8e8f", "#VMD5_DIGEST=80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        char buf[62];
        ASSERT_NE(MD5DigestToLine(bytes16(c.digest).data(), buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, c.line);
    }
}

TEST(DigestLine, EveryWrittenLineParsesBackToItsBytes)
{
    DebugChannel channel;
    // The C++ standard fixes the sequence of mt19937, so this seed yields the same digests in
    // every run and a failure can be repeated.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 200; ++i) {
        std::array<unsigned char, 16> digest{};
        for (auto& b : digest) b = static_cast<unsigned char>(rng());
        SCOPED_TRACE(hex(digest));
        char line[128];
        ASSERT_NE(MD5DigestToLine(digest.data(), line, i % 2 ? 128 : 62), nullptr);
        EXPECT_EQ(line, digest_line(digest));
        std::array<unsigned char, 16> back{};
        ASSERT_EQ(MD5LineToDigest(line, back.data()), 0);
        EXPECT_EQ(hex(back), hex(digest));
    }
    EXPECT_EQ(channel.drain(), "");
}

// site: 0 accepted (`digest` holds `digest_hex`), -1 rejected without a report, else the report's site.
struct ParseCase {
    std::string name;
    std::string line;
    int site;
    int value;
    std::string digest_hex;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<ParseCase> parse_cases()
{
    const std::string P = kPrefix;
    // For 507 the value is the offending character as a signed char: 'z' gives 122, and 0xE9 gives
    // 233 - 256 = -23. For 511 it is the parsed number cut to an int: hex 100000000 has 32 low
    // zero bits and reports 0, while the overflowing number, which strtol clamps to LONG_MAX,
    // reports -1 where long has 64 bits. A place without digits counts as zero if white space
    // stands there, so " \n" after fifteen values supplies a sixteenth, but a bare line feed does
    // not and gives 503.
    return {
        {"Canonical", P + kV16 + "\n", 0, 0, kCountingHex},
        {"CrLf", P + kV16 + "\r\n", 0, 0, kCountingHex},
        {"UpperCase", P + "FF AB CD EF 0A 0B 0C 0D 0E 0F 10 20 30 40 50 60\n", 0, 0,
         "ffabcdef0a0b0c0d0e0f102030405060"},
        {"ExtraLeadingZeros", P + "00ff" + kRest15 + "\n", 0, 0, "ff0102030405060708090a0b0c0d0e0f"},
        {"HexPrefix", P + "0x1f" + kRest15 + "\n", 0, 0, "1f0102030405060708090a0b0c0d0e0f"},
        {"UpperHexPrefix", P + "0X1F" + kRest15 + "\n", 0, 0, "1f0102030405060708090a0b0c0d0e0f"},
        {"PlusSign", P + "+7f" + kRest15 + "\n", 0, 0, "7f0102030405060708090a0b0c0d0e0f"},
        {"OneDigitValues", P + "0 1 2 3 4 5 6 7 8 9 a b c d e f\n", 0, 0, kCountingHex},
        {"TabsAndRunsOfWhiteSpace", P + "\t 00\t01  02 \t 03\v04\f05\r06 07 08 09 0a 0b 0c 0d 0e\t0f\n", 0, 0,
         kCountingHex},
        {"SixteenBlanksReadAsZeros", P + std::string(16, ' ') + "\n", 0, 0, std::string(32, '0')},
        {"FifteenValuesBlankLineFeed", P + kV15 + " \n", 0, 0, "000102030405060708090a0b0c0d0e00"},
        {"SeventeenthValueIgnored", P + kV16 + " 10\n", 0, 0, kCountingHex},
        {"TextAfterLastValueIgnored", P + kV16 + " ,not hex at all\xE9", 0, 0, kCountingHex},
        {"SixteenthValueEndsText", P + kV16, 503, 0, ""},
        {"FifteenValuesLineFeed", P + kV15 + "\n", 503, 0, ""},
        {"PrefixOnly", P, 503, 0, ""},
        {"PrefixLineFeed", P + "\n", 503, 0, ""},
        {"LetterAfterDigit", P + "1z" + kRest15 + "\n", 507, 122, ""},
        {"CommaAfterValue", P + "00," + kRest15.substr(1) + "\n", 507, 44, ""},
        {"HighByteAfterValue", P + "00\xE9" + kRest15 + "\n", 507, -23, ""},
        {"NoDigitBeforeLetter", P + "zz" + kRest15 + "\n", 507, 122, ""},
        {"HexPrefixWithoutDigit", P + "0xg" + kRest15 + "\n", 507, 120, ""},
        {"CommaAfterSixteenthValue", P + kV16 + ",\n", 507, 44, ""},
        {"MinusOne", P + "-1" + kRest15 + "\n", 511, -1, ""},
        {"Hundred", P + "100" + kRest15 + "\n", 511, 256, ""},
        {"NineDigitsLowBitsZero", P + "100000000" + kRest15 + "\n", 511, 0, ""},
        {"TenDigitsLowBitsFF", P + "10000000ff" + kRest15 + "\n", 511, 255, ""},
        {"Overflow", P + "fffffffffffffffffffff" + kRest15 + "\n", 511, -1, ""},
        // The tests run in order: the character after a number before its range, the end before both.
        {"OutOfRangeThenComma", P + "100," + kRest15 + "\n", 507, 44, ""},
        {"OutOfRangeEndsText", P + kV15 + " 100", 503, 0, ""},
        {"BlankBeforePrefix", " " + P + kV16 + "\n", -1, 0, ""},
        {"LowerCasePrefix", "#vmd5_digest=" + kV16 + "\n", -1, 0, ""},
        {"ShorterThanPrefix", "#VMD5_DIGES", -1, 0, ""},
        {"Empty", "", -1, 0, ""},
    };
}

class DigestLineParse : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override { channel_.emplace(); }
    void TearDown() override { channel_.reset(); }
    std::optional<DebugChannel> channel_;
};

TEST_P(DigestLineParse, ResultSiteAndValue)
{
    const auto& c = GetParam();
    Guarded digest(16);
    const auto before = digest.contents();
    int rc = MD5LineToDigest(c.line.c_str(), digest.data());
    EXPECT_TRUE(digest.guards_intact());
    EXPECT_EQ(MD5DebugFD, channel_->fd());
    if (c.site == 0) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(hex(digest.data(), 16), c.digest_hex);
        EXPECT_EQ(channel_->drain(), "");
        return;
    }
    EXPECT_EQ(rc, -1);
    // A rejected line must leave the caller's bytes alone even when good values came before the
    // bad spot, as in FifteenValuesLineFeed.
    EXPECT_EQ(digest.contents(), before);
    // This stays empty for site -1, so such a rejection must leave the channel silent.
    std::string report;
    if (c.site > 0)
        report = "md5c.cpp." + std::to_string(c.site) + ": MD5LineToDigest failed: " + std::to_string(c.value) + "\n";
    EXPECT_EQ(channel_->drain(), report);
}

// GoogleTest builds test names from these, so each case name must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, DigestLineParse, ::testing::ValuesIn(parse_cases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// With the channel off a failure writes nothing anywhere: not to standard error, and no write at all
// (which would leave EBADF behind).
TEST(DigestLine, ChannelOffStaysSilent)
{
    ASSERT_EQ(MD5DebugFD, -1);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    // Text still buffered must reach the real standard error before descriptor 2 points at the
    // pipe, or it would be taken for output of the parser.
    std::fflush(stderr);
    int saved = ::dup(2);
    ::dup2(err[1], 2);
    // Findings are gathered here and reported after descriptor 2 is restored, so that the test's
    // own messages cannot end up in the pipe.
    std::vector<std::string> errnos;
    for (const auto& c : parse_cases()) {
        if (c.site <= 0) continue;
        std::array<unsigned char, 16> digest{};
        // Successful calls do not reset errno, so a value left by an earlier case would be blamed
        // on this one.
        errno = 0;
        int rc = MD5LineToDigest(c.line.c_str(), digest.data());
        // strtol itself may set ERANGE on the overflowing value.
        if (rc != -1 || (errno != 0 && errno != ERANGE)) errnos.push_back(c.name + " errno " + std::to_string(errno));
    }
    ::dup2(saved, 2);
    ::close(saved);
    char buf[256];
    // The write end is still open here, so reading an empty pipe would wait forever; the
    // non-blocking read end makes it return -1 instead, which counts as silence.
    ssize_t n = ::read(err[0], buf, sizeof buf);
    ::close(err[0]);
    ::close(err[1]);
    EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(errnos.empty()) << errnos.front();
}

}  // namespace
