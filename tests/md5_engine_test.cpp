// SPDX-License-Identifier: Apache-2.0
// MD5 engine: RFC 1321 vectors fed every way, padding boundaries, splits, count carry and wiping.
#include "test_util.h"

#include <gtest/gtest.h>
#include <vmangle.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using testutil::hex;
using testutil::running_state;

using Bytes = std::vector<unsigned char>;

// Checks the MD5 engine in two ways: against published digests, and step by step against libcrypto
// fed with the same bytes. Contexts mostly start filled with a non-zero byte, so a field that
// initialising or finishing misses would show. Each context goes through init, any number of
// updates and one final, which wipes it. Small helpers split a message into updates, and the tests
// choose lengths and splits around the 64-byte block and the wrap of the bit count.
struct Vector {
    const char* name;
    // Measured with strlen, so a message cannot contain a zero byte.
    const char* message;
    const char* digest;
};

// RFC 1321 test suite.
constexpr Vector kRfc1321[] = {
    {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"A", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"AlphaNumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"EightyDigits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

void PrintTo(const Vector& v, std::ostream* os)
{
    *os << v.name;
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes, so mixed-up blocks change the
// digest. With seed 1, byte 0 is 17 and byte 256 is 18.
Bytes pattern(std::size_t n, unsigned seed = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
    return b;
}

// A context whose every byte starts at a non-zero value, so untouched and wiped bytes are told apart.
MD5Context dirty_context()
{
    MD5Context c;
    std::memset(&c, 0x5a, sizeof c);
    return c;
}

// Looks at the raw bytes of the record, so state, count and buffer are all covered without naming
// them.
bool all_zero(const MD5Context& c)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&c);
    for (std::size_t i = 0; i < sizeof c; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Leaves the context zeroed, so it needs a new QK_MD5Init before it can be fed again.
std::string finish(MD5Context& c)
{
    unsigned char d[16];
    QK_MD5Final(d, &c);
    return hex(d, sizeof d);
}

// Digest of `data` fed as consecutive updates of the given sizes (the last part takes the rest).
std::string digest_in_parts(const unsigned char* data, std::size_t len, const std::vector<std::size_t>& sizes)
{
    MD5Context c = dirty_context();
    QK_MD5Init(&c);
    std::size_t at = 0;
    for (std::size_t s : sizes) {
        QK_MD5Update(&c, data + at, static_cast<uint32_t>(s));
        at += s;
    }
    // The sizes must not add up to more than len, or len - at would wrap to a huge value. When
    // they add up to exactly len, this is one more zero-length update.
    QK_MD5Update(&c, data + at, static_cast<uint32_t>(len - at));
    return finish(c);
}

class Rfc1321 : public ::testing::TestWithParam<Vector> {};

TEST_P(Rfc1321, DigestDoesNotDependOnHowTheMessageIsFed)
{
    const Vector& v = GetParam();
    const auto* msg = reinterpret_cast<const unsigned char*>(v.message);
    const std::size_t len = std::strlen(v.message);

    EXPECT_EQ(digest_in_parts(msg, len, {}), v.digest) << "whole";
    EXPECT_EQ(digest_in_parts(msg, len, {0, 0, len, 0}), v.digest) << "with zero-length updates";
    // The parentheses matter: they make len parts of one byte each, where braces would make a list
    // of two parts, len and 1.
    EXPECT_EQ(digest_in_parts(msg, len, std::vector<std::size_t>(len, 1)), v.digest) << "byte at a time";
    for (std::size_t k = 0; k <= len; ++k) EXPECT_EQ(digest_in_parts(msg, len, {k}), v.digest) << "split at " << k;
    for (std::size_t off = 1; off < 8; ++off) {
        // Sized to end with the message, which starts 1 to 7 bytes into the allocation, so the
        // engine has to read its words from unaligned addresses.
        Bytes copy(len + off);
        std::memcpy(copy.data() + off, msg, len);
        EXPECT_EQ(digest_in_parts(copy.data() + off, len, {}), v.digest) << "misaligned by " << off;
    }
}

TEST_P(Rfc1321, FinishWritesSixteenBytesAndZeroesAll88)
{
    const Vector& v = GetParam();
    MD5Context c = dirty_context();
    QK_MD5Init(&c);
    QK_MD5Update(&c, reinterpret_cast<const unsigned char*>(v.message), static_cast<uint32_t>(std::strlen(v.message)));
    testutil::Guarded digest(16);
    QK_MD5Final(digest.data(), &c);
    EXPECT_EQ(hex(digest.data(), 16), v.digest);
    EXPECT_TRUE(digest.guards_intact());
    EXPECT_TRUE(all_zero(c));
}

INSTANTIATE_TEST_SUITE_P(Engine, Rfc1321, ::testing::ValuesIn(kRfc1321),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds `sizes` into ours and libcrypto's engine alike, comparing the whole running state after every
// update, then the digests.
void expect_same_as_libcrypto(const Bytes& msg, const std::vector<std::size_t>& sizes)
{
    MD5Context c = dirty_context();
    QK_MD5Init(&c);
    MD5_CTX o;
    MD5_Init(&o);
    std::size_t at = 0;
    for (std::size_t s : sizes) {
        QK_MD5Update(&c, msg.data() + at, static_cast<uint32_t>(s));
        MD5_Update(&o, msg.data() + at, s);
        at += s;
        // Comparing after each update shows which one went wrong, where the digest would only show
        // that something did. A failed ASSERT leaves this helper, not the calling test. Unlike
        // digest_in_parts, nothing is fed beyond sizes, so they should add up to the whole
        // message.
        ASSERT_EQ(running_state(c), running_state(o)) << "after " << at << " bytes";
        ASSERT_EQ(c.count[0], static_cast<uint32_t>(at * 8));
    }
    unsigned char want[16];
    MD5_Final(want, &o);
    EXPECT_EQ(finish(c), hex(want, 16));
}

TEST(Engine, PaddingBoundaryLengths)
{
    // Padding takes one marker byte and an 8-byte length. 55 bytes fit one block, 55 + 9 = 64,
    // while 56 need a second; the same edge returns at 119 and 120, and at 183 and 184.
    for (std::size_t len : {0, 1, 54, 55, 56, 57, 62, 63, 64, 65, 119, 120, 121, 127, 128, 129, 183, 184}) {
        SCOPED_TRACE(len);
        expect_same_as_libcrypto(pattern(len), {len});
    }
}

TEST(Engine, SplitsKeepTheBufferAndCountLikeLibcrypto)
{
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {"30 then 26 equal 56 at once", {30, 26}},
        {"63 waiting, 1 fills and compresses", {63, 1}},
        {"1 then 63", {1, 63}},
        {"exactly 64 into an empty buffer", {64}},
        {"two whole blocks", {64, 64}},
        {"over 64 with bytes waiting", {10, 200}},
        {"over 64 with 63 waiting", {63, 129}},
        {"waiting bytes then exact completion then more", {5, 59, 1, 127}},
        {"zero-length updates between", {0, 17, 0, 0, 47, 0}},
        {"large update with one byte waiting", {1, 1000}},
        {"large update into an empty buffer", {1024, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::size_t total = 0;
        for (std::size_t s : k.sizes) total += s;
        expect_same_as_libcrypto(pattern(total), k.sizes);
    }
}

TEST(Engine, ZeroLengthUpdateLeavesRecordUnchanged)
{
    const Bytes msg = pattern(300);
    for (std::size_t fed : {0, 1, 55, 63, 64, 65, 200}) {
        SCOPED_TRACE(fed);
        MD5Context c = dirty_context();
        QK_MD5Init(&c);
        QK_MD5Update(&c, msg.data(), static_cast<uint32_t>(fed));
        // Copied after feeding, so the comparison also covers waiting bytes: 200 bytes fed leave
        // 200 - 192 = 8 of them in the buffer.
        const MD5Context before = c;
        QK_MD5Update(&c, msg.data() + fed, 0);
        EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
    }
}

TEST(Engine, OnlyZeroLengthUpdatesGiveTheEmptyDigest)
{
    const unsigned char byte = 'x';
    MD5Context c = dirty_context();
    QK_MD5Init(&c);
    for (int i = 0; i < 3; ++i) QK_MD5Update(&c, &byte, 0);
    EXPECT_EQ(finish(c), "d41d8cd98f00b204e9800998ecf8427e");
}

// The count words are set directly, in both engines, to reach a carry without feeding 512 MiB.
TEST(Engine, BitCountCarriesIntoTheHighWord)
{
    struct Case {
        const char* name;
        uint32_t low, high;
        std::size_t len;
        uint32_t want_low, want_high;
    };
    // The count is in bits, so a length adds eight times its bytes. In the third case 100 bytes
    // add 0x320 to 0xFFFFFF00, which leaves 0x220 and carries one into the high word, from 5 to 6.
    // When the high word wraps too, the carry is dropped.
    const Case cases[] = {
        {"low word wraps", 0xFFFFFFF8u, 0, 1, 0, 1},
        {"high word wraps too", 0xFFFFFFF8u, 0xFFFFFFFFu, 1, 0, 0},
        {"wraps inside a long update", 0xFFFFFF00u, 5, 100, 0x220u, 6},
        {"one bit short of wrapping", 0xFFFFFFF0u, 3, 1, 0xFFFFFFF8u, 3},
        {"whole blocks across the wrap", 0xFFFFFE00u, 0, 192, 0x400u, 1},
    };
    const Bytes waiting = pattern(64, 7);
    const Bytes msg = pattern(256, 3);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MD5Context c = dirty_context();
        QK_MD5Init(&c);
        c.count[0] = k.low;
        c.count[1] = k.high;
        std::memcpy(c.buffer, waiting.data(), 64);
        MD5_CTX o;
        MD5_Init(&o);
        o.Nl = k.low;
        o.Nh = k.high;
        // libcrypto keeps the number of waiting bytes in a field of its own, which has to agree
        // with the count set by hand. A low word of 0xFFFFFFF8 bits means 63 bytes waiting, so one
        // more byte completes a block.
        o.num = (k.low >> 3) % 64;
        std::memcpy(o.data, waiting.data(), 64);

        QK_MD5Update(&c, msg.data(), static_cast<uint32_t>(k.len));
        MD5_Update(&o, msg.data(), k.len);
        EXPECT_EQ(c.count[0], k.want_low);
        EXPECT_EQ(c.count[1], k.want_high);
        EXPECT_EQ(running_state(c), running_state(o));
        unsigned char want[16];
        MD5_Final(want, &o);
        EXPECT_EQ(finish(c), hex(want, 16)) << "the length bytes encode both count words";
    }
}

TEST(Engine, RandomLengthsAndSplitsMatchLibcrypto)
{
    std::mt19937 rng(1321);
    for (int round = 0; round < 400; ++round) {
        const std::size_t len = round % 10 == 0 ? rng() % 70000 : rng() % 2048;
        const std::size_t offset = rng() % 16;
        Bytes storage(len + offset);
        for (auto& b : storage) b = static_cast<unsigned char>(rng());
        const unsigned char* msg = storage.data() + offset;

        std::vector<std::size_t> sizes;
        std::size_t left = len;
        for (int parts = static_cast<int>(rng() % 8); parts > 0 && left > 0; --parts) {
            const std::size_t s = rng() % (left + 1);
            sizes.push_back(s);
            left -= s;
        }
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << len << " bytes at offset " << offset << " in "
                                          << sizes.size() + 1 << " parts");
        EXPECT_EQ(digest_in_parts(msg, len, sizes), hex(testutil::ossl_md5({testutil::as_sv(msg, len)})));
    }
}

}  // namespace
