// SPDX-License-Identifier: Apache-2.0
// Mangling and unmangling of short texts, checked against the libcrypto model of the cipher.
#include "reference.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vmangle.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// Drives the library's mangling and unmangling through two wrappers and compares the results with
// the models in ref, or with each other. The wrappers hand the library guarded buffers, so a stray
// write or a missing terminator shows up at the call that made it. The tests go from round trips
// and key lengths through prefixes and short buffers to the decoding of hex pairs. The last one
// runs in a process of its own, because the key table is loaded once per process.
const TestKeys& keys()
{
    static const TestKeys k = test_keys();
    return k;
}

// A text of `len` bytes without zero bytes, high bytes included.
std::string text_of(std::size_t len)
{
    // 37 shares no divisor with 255, so the values 1 to 255 come round without repeats and texts
    // of up to 200 bytes have no two equal bytes. The first two are 12 and 49.
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s += static_cast<char>((i * 37 + 11) % 255 + 1);
    return s;
}

// Calls get_final_config with room for the whole result, 128 hex digits and the terminator, and
// expects 2, its success value. The inputs go in as C strings, so a zero byte inside one would cut
// it short.
std::string mangle(const std::string& first, const std::string& second, const std::string& text)
{
    Guarded out(129);
    EXPECT_EQ(get_final_config(first.c_str(), second.c_str(), text.c_str(), out.chars(), out.size()), 2);
    EXPECT_TRUE(out.guards_intact());
    EXPECT_EQ(out.data()[128], 0);
    return out.chars();
}

// The unmangled text, or "<-1>" when return_first_file refuses (then `out` must keep its bytes).
std::string unmangle(const std::string& first, const std::string& second, const std::string& hexstr)
{
    Guarded out(65);
    const auto before = out.contents();
    int rc = return_first_file(first.c_str(), second.c_str(), hexstr.c_str(), out.chars());
    EXPECT_TRUE(out.guards_intact());
    if (rc == -1) {
        EXPECT_EQ(out.contents(), before);
        return "<-1>";
    }
    EXPECT_EQ(rc, 0);
    const auto* end = static_cast<const unsigned char*>(std::memchr(out.data(), 0, 65));
    EXPECT_NE(end, nullptr);
    if (!end) return std::string();
    // Nothing is written past the terminator.
    const auto after = static_cast<std::size_t>(end - out.data()) + 1;
    const auto bytes = out.contents();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + static_cast<std::ptrdiff_t>(after), bytes.end()),
              std::vector<unsigned char>(65 - after, Guarded::kFill))
        << "written past the text's end at " << after - 1;
    return std::string(out.chars(), end - out.data());
}

struct KeyPair {
    const char* name;
    std::string first, second;
};

const std::vector<KeyPair>& key_pairs()
{
    // Both strings enter the digest that makes the first block's key, so their joined length
    // matters: the long pair comes to 305 + 506 = 811 bytes.
    static const std::vector<KeyPair> pairs = {
        {"empty", "", ""},
        {"long", std::string(300, 'k') + "first", std::string(500, 's') + "second"},
        {"non-ASCII", "\xC3\xA9t\xE9", "\xFF\x80\x01"},
    };
    return pairs;
}

TEST(Mangle, RoundTripsAndMatchesReferenceCipher)
{
    for (const auto& k : key_pairs()) {
        // The lengths lie around the 16-byte block edge and the 64-byte limit, where the text is
        // cut. Shorter texts are filled with zero bytes, so the result has 128 digits regardless.
        for (std::size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 200}) {
            SCOPED_TRACE(std::string(k.name) + " keys, text of " + std::to_string(len));
            const std::string text = text_of(len);
            const std::string m = mangle(k.first, k.second, text);
            ASSERT_EQ(m.size(), 128u);
            EXPECT_EQ(m.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(m, ref::mangle(k.first, k.second, text, keys()));
            EXPECT_EQ(m, mangle(k.first, k.second, text));
            if (len > 64) {
                EXPECT_EQ(m, mangle(k.first, k.second, text.substr(0, 64)));
            }

            EXPECT_EQ(unmangle(k.first, k.second, m), text.substr(0, 64));
            std::string upper = m;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
            EXPECT_EQ(unmangle(k.first, k.second, upper), text.substr(0, 64));
        }
    }
}

TEST(Mangle, AgreesWithReferenceOnRandomTextsAndKeys)
{
    // The fixed seed repeats the same inputs in each run, so the traced round number identifies a
    // failing one. Zero bytes are avoided because they would end a C string.
    std::mt19937 rng(7);
    auto bytes = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(rng() % 255 + 1);
        return s;
    };
    for (int i = 0; i < 200; ++i) {
        const std::string first = bytes(rng() % 40), second = bytes(rng() % 40), text = bytes(rng() % 80);
        SCOPED_TRACE(i);
        const std::string m = mangle(first, second, text);
        ASSERT_EQ(m, ref::mangle(first, second, text, keys()));
        ASSERT_EQ(unmangle(first, second, m), text.substr(0, 64));
        // Other key strings: 0 and whatever the chain re-derived from the decoded bytes gives.
        ASSERT_EQ(unmangle(second, first + "x", m), ref::unmangle(second, first + "x", unhex(m), keys()));
    }
}

// The key of block 0 is laid out in two blocks while the key strings total at most 55 bytes, and goes
// through the engine's updates beyond: both sides of that edge and of the next, split anywhere.
TEST(Mangle, KeyStringsOfEveryTotalLengthAroundTheBlockEdges)
{
    const std::string joined = text_of(200);
    // The key strings are followed by a 64-byte key block and at least 9 bytes of MD5 padding. So
    // 55 bytes fill two blocks exactly, 55 + 64 + 9 = 128, and 56 need a third. The next edge is
    // 119, with 119 + 64 + 9 = 192.
    for (std::size_t total : {0, 1, 32, 53, 54, 55, 56, 57, 63, 64, 65, 118, 119, 120, 200}) {
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, total / 2, total}) {
            if (split > total) continue;
            SCOPED_TRACE(std::to_string(total) + " bytes split at " + std::to_string(split));
            const std::string first = joined.substr(0, split), second = joined.substr(split, total - split);
            const std::string m = mangle(first, second, "text");
            EXPECT_EQ(m, ref::mangle(first, second, "text", keys()));
            EXPECT_EQ(unmangle(first, second, m), "text");
        }
    }
}

// A block's key depends only on the key strings and the text before that block, so a cut string
// decodes as far as it goes. For n = 20, the 40 characters hold block 0 and four bytes of block 1.
// When n passes the 40-byte text, the first filler byte decodes to zero and ends the result.
TEST(Mangle, FirstCharactersUnmangleToFirstBytes)
{
    for (std::size_t len : {40, 64}) {
        const std::string text = text_of(len);
        const std::string m = mangle("p1", "p2", text);
        for (std::size_t n = 0; n <= 64; ++n) {
            SCOPED_TRACE(std::to_string(len) + " bytes, first " + std::to_string(n));
            EXPECT_EQ(unmangle("p1", "p2", m.substr(0, 2 * n)), text.substr(0, n));
        }
    }
}

// Only byte 20 differs, which lies in block 1 and shows in characters 40 and 41. Block 1's key
// comes from block 0, equal in both texts, so the bytes before the change are XORed with equal
// keys.
TEST(Mangle, EqualTextPrefixesGiveEqualStringPrefixes)
{
    const std::string a = mangle("k", "", std::string(20, 'A') + "x" + std::string(30, 'B'));
    const std::string b = mangle("k", "", std::string(20, 'A') + "y" + std::string(30, 'B'));
    EXPECT_EQ(a.substr(0, 40), b.substr(0, 40));
    EXPECT_NE(a.substr(40, 2), b.substr(40, 2));
    // The later blocks' keys depend on the changed block: bytes 32..63 differ although their text agrees.
    EXPECT_NE(a.substr(64, 32), b.substr(64, 32));
    EXPECT_NE(a.substr(96, 32), b.substr(96, 32));
}

// The first digest takes the two strings one after the other, so only their concatenation counts:
// moving the split changes nothing, while changing the last byte does.
TEST(Mangle, KeyStringsAreJoinedWithoutSeparator)
{
    const std::string m = mangle("abc", "def", "some text");
    EXPECT_EQ(mangle("ab", "cdef", "some text"), m);
    EXPECT_EQ(mangle("", "abcdef", "some text"), m);
    EXPECT_EQ(mangle("abcdef", "", "some text"), m);
    EXPECT_NE(mangle("abc", "deg", "some text"), m);
}

TEST(Mangle, OutLenCutsAndTerminates)
{
    const std::string full = ref::mangle("a", "b", "out_len", keys());
    for (std::size_t len : {0, 1, 2, 10, 128, 129, 200}) {
        SCOPED_TRACE(len);
        Guarded out(len);
        EXPECT_EQ(get_final_config("a", "b", "out_len", out.chars(), len), 2);
        EXPECT_TRUE(out.guards_intact());
        std::vector<unsigned char> expect(len, Guarded::kFill);
        if (len > 0) {
            std::size_t chars = std::min<std::size_t>(len - 1, 128);
            std::copy_n(full.begin(), chars, expect.begin());
            expect[chars] = 0;
            // The last byte of the buffer is zeroed even when the digits end earlier. For len 200,
            // bytes 128 and 199 are zero and 129 to 198 keep the fill; for len 10 both zeros fall
            // on byte 9.
            expect[len - 1] = 0;
        }
        EXPECT_EQ(hex(out.data(), len), hex(expect.data(), len));
    }
}

// decoded: the work bytes the input stands for; empty with result -1.
struct HexCase {
    std::string name;
    std::string input;
    int result;
    std::string decoded;
};

void PrintTo(const HexCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<HexCase> hex_cases()
{
    std::string ab64, full128;
    for (int i = 0; i < 64; ++i) ab64 += "ab";
    return {
        {"Empty", "", 0, ""},
        {"OnePair", "00", 0, "00"},
        {"UpperAndMixedCase", "ABcD", 0, "abcd"},
        {"SpaceDigit", " 5", 0, "05"},
        {"TabDigit", "\t5", 0, "05"},
        {"PlusDigit", "+5", 0, "05"},
        {"MinusOneIsFF", "-1", 0, "ff"},
        {"MinusF", "-f", 0, "f1"},
        {"MixedForms", "+5-1 a0f", 0, "05ff0a0f"},
        {"MaxLength128", ab64, 0, ab64},
        {"Length126", ab64.substr(0, 126), 0, ab64.substr(0, 126)},
        {"OddOne", "a", -1, ""},
        {"OddThree", "abc", -1, ""},
        {"Odd127", ab64.substr(0, 127), -1, ""},
        {"Odd129", ab64 + "a", -1, ""},
        {"ZeroX", "0x", -1, ""},
        {"ZeroUpperX", "0X", -1, ""},
        {"ZeroXInSecondPair", "000x", -1, ""},
        {"ZeroXBeforeDigits", "0x12", -1, ""},
        {"LettersPastF", "zz", -1, ""},
        {"LetterPastFSecond", "0g", -1, ""},
        {"LetterPastFFirst", "g0", -1, ""},
        {"DigitThenSpace", "5 ", -1, ""},
        {"TwoSpaces", "  ", -1, ""},
        {"SignThenSpace", "+ ", -1, ""},
        {"TwoSigns", "-+", -1, ""},
        {"Punctuation", "0.", -1, ""},
        {"HighByte",
         "\xE9"
         "1",
         -1, ""},
        {"Length130", ab64 + "ab", -1, ""},
        {"Length1000", std::string(500, 'a') + std::string(500, 'b'), -1, ""},
        {"BadPairAfterGoodOnes", ab64.substr(0, 100) + "zz", -1, ""},
    };
}

class UnmangleHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(UnmangleHex, ResultAndText)
{
    const auto& c = GetParam();
    const std::string expect = c.result == -1 ? "<-1>" : ref::unmangle("k1", "k2", unhex(c.decoded), keys());
    EXPECT_EQ(unmangle("k1", "k2", c.input), expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmangleHex, ::testing::ValuesIn(hex_cases()),
                         [](const ::testing::TestParamInfo<HexCase>& info) { return info.param.name; });

// Every pair of non-zero bytes decodes as strtol, base 16, reads it: valid exactly when both characters
// are consumed, to the low 8 bits of the value.
TEST(UnmangleHex, EveryPairDecodesAsStrtolReadsIt)
{
    for (int c0 = 1; c0 < 256; ++c0) {
        for (int c1 = 1; c1 < 256; ++c1) {
            const char pair[3] = {static_cast<char>(c0), static_cast<char>(c1), '\0'};
            char* end = nullptr;
            // With no digit found, strtol sets end back to pair, and for 0x it stops after the 0,
            // so neither reaches pair + 2. The pair -1 is consumed whole, and -1 & 0xff is 255.
            const long v = std::strtol(pair, &end, 16);
            const std::string expect =
                end == pair + 2 ? ref::unmangle("k", "", {static_cast<unsigned char>(v & 0xff)}, keys()) : "<-1>";
            ASSERT_EQ(unmangle("k", "", pair), expect) << "pair " << c0 << " " << c1;
        }
    }
}

// The decoder takes runs of digits sixteen characters at a time and every other pair by itself: a pair
// of another form at any position, in a string of any length, is judged by the pairs rule.
TEST(UnmangleHex, PairOfAnotherFormAtEveryPosition)
{
    const std::string m = mangle("k", "", text_of(64));
    for (std::size_t len = 2; len <= 128; len += 2) {
        for (std::size_t at = 0; at < len; ++at) {
            for (const char* pair : {"g0", "0g", " 5", "+5", "-1", "0x", "5 "}) {
                std::string input = m.substr(0, len);
                input[at] = pair[0];
                // At an odd position the form straddles two pairs: -1 at position 1 puts the sign
                // second in its pair, which is refused, while at 0 it decodes to ff. At the last
                // position only its first character fits.
                if (at + 1 < len) input[at + 1] = pair[1];
                SCOPED_TRACE(std::to_string(len) + " characters, \"" + pair + "\" at " + std::to_string(at));
                std::vector<unsigned char> bytes;
                const std::string expect =
                    ref::decode_pairs(input, bytes) ? ref::unmangle("k", "", bytes, keys()) : "<-1>";
                ASSERT_EQ(unmangle("k", "", input), expect);
            }
        }
    }
}

// The input ends right before an inaccessible page: nothing past its terminator is read, whatever its
// length (up to the refused 129 characters) and whether it decodes.
TEST(UnmangleHex, ReadsNothingPastTheTerminator)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* base = static_cast<char*>(p);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    const std::string m = mangle("k", "", text_of(64)) + "0";
    for (std::size_t len = 0; len <= 129; ++len) {
        for (char last : {'0', 'g'}) {
            std::string input = m.substr(0, len);
            if (len > 0) input.back() = last;
            SCOPED_TRACE(input);
            // Puts the terminator in the last readable byte. With a page of 4096 bytes and len 129
            // the text starts at offset 3966 and its terminator is at 4095, so reading one byte
            // more faults.
            char* at = base + page - (len + 1);
            std::memcpy(at, input.c_str(), len + 1);
            std::vector<unsigned char> bytes;
            const std::string expect =
                len <= 128 && ref::decode_pairs(input, bytes) ? ref::unmangle("k", "", bytes, keys()) : "<-1>";
            char out[65];
            const int rc = return_first_file("k", "", at, out);
            EXPECT_EQ(rc == 0 ? std::string(out) : "<-1>", expect);
        }
    }
    munmap(base, 2 * page);
}

// ---- Without a key table (own process: the table is loaded once per process) ----

void keyless_mangling()
{
    ::setenv("VMANGLE_KEY_FILE", "/nonexistent-vmangle-test-dir/absent.keyblocks", 1);
    std::string failures;
    {
        Guarded back(65);
        const auto before = back.contents();
        if (return_first_file("a", "b", "0011", back.chars()) != -1 || back.contents() != before ||
            !back.guards_intact())
            failures += "return_first_file: -1 with out unchanged\n";

        // The two calls fail differently: return_first_file leaves out as it was, while
        // get_final_config writes the empty string if there is room for it.
        Guarded out(129);
        if (get_final_config("a", "b", "text", out.chars(), out.size()) != -1 || out.data()[0] != 0 ||
            !out.guards_intact())
            failures += "get_final_config: -1 with the empty string\n";
        Guarded none(0);
        if (get_final_config("a", "b", "text", none.chars(), 0) != -1 || !none.guards_intact())
            failures += "get_final_config with out_len 0: -1, nothing written\n";
        if (VMangleKeysReady(nullptr, 0) != -1) failures += "key table unavailable\n";
    }
    if (!failures.empty()) std::fprintf(stderr, "%s", failures.c_str());
    std::fflush(stderr);
    ::_exit(failures.empty() ? 0 : 1);
}

TEST(MangleWithoutKeys, FailsAndLeavesOutAlone)
{
    // The threadsafe style starts the test program anew for the child, which therefore does not
    // inherit a key table loaded by earlier tests. Code placed before EXPECT_EXIT runs in the
    // child too, so it must not load the table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(keyless_mangling(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
