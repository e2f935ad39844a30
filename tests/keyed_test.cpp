// SPDX-License-Identifier: Apache-2.0
// Keyed finalisations: the MD5 of the message followed by a 64-byte key block, checked with libcrypto.
#include "test_util.h"

#include <gtest/gtest.h>
#include <vmangle.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::as_sv;
using testutil::hex;
using Finish = void (*)(unsigned char*, MD5Context*);

std::string message(std::size_t n)
{
    std::string m(n, '\0');
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<char>(i * 37 + 11);
    return m;
}

bool all_zero(const MD5Context& c)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&c);
    for (std::size_t i = 0; i < sizeof c; ++i)
        if (p[i] != 0) return false;
    return true;
}

std::string keyed(Finish fn, const std::string& msg, testutil::Guarded& digest, MD5Context& c)
{
    std::memset(&c, 0x5a, sizeof c);
    QK_MD5Init(&c);
    // Two updates, so the key block also follows a message whose tail is waiting in the buffer.
    const std::size_t half = msg.size() / 2;
    QK_MD5Update(&c, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<uint32_t>(half));
    QK_MD5Update(&c, reinterpret_cast<const unsigned char*>(msg.data()) + half,
                 static_cast<uint32_t>(msg.size() - half));
    fn(digest.data(), &c);
    return hex(digest.data(), 16);
}

TEST(Keyed, DigestIsMd5OfMessageThenKeyBlock)
{
    const testutil::TestKeys keys = testutil::test_keys();
    const struct {
        const char* name;
        Finish fn;
        const std::array<unsigned char, 64>& block;
    } finishes[] = {{"check_system_time uses KEY_BLOCK_B", check_system_time, keys.b},
                    {"list_mode_bits uses KEY_BLOCK_A", list_mode_bits, keys.a}};
    for (const auto& f : finishes) {
        for (std::size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1000}) {
            SCOPED_TRACE(::testing::Message() << f.name << ", " << len << " bytes");
            const std::string msg = message(len);
            testutil::Guarded digest(16);
            MD5Context c;
            EXPECT_EQ(keyed(f.fn, msg, digest, c), hex(testutil::ossl_md5({msg, as_sv(f.block.data(), 64)})));
            EXPECT_TRUE(digest.guards_intact());
            EXPECT_TRUE(all_zero(c));
        }
    }
}

// A message a few bytes short of a multiple of 2^29 bytes: the key block's 512 bits carry from the
// low count word into the high one. The count is set, as if the message had gone through, with the
// tail waiting in the buffer; libcrypto's context is given the same state.
TEST(Keyed, KeyBlockCarriesIntoTheHighCountWord)
{
    const testutil::TestKeys keys = testutil::test_keys();
    for (std::uint32_t waiting : {40u, 60u}) {
        SCOPED_TRACE(::testing::Message() << waiting << " bytes waiting");
        const std::string tail = message(waiting);
        MD5Context c;
        QK_MD5Init(&c);
        c.count[0] = 0xFFFFFE00u + 8 * waiting;
        c.count[1] = 7;
        std::memcpy(c.buffer, tail.data(), waiting);
        MD5_CTX o;
        MD5_Init(&o);
        o.Nl = c.count[0];
        o.Nh = c.count[1];
        o.num = waiting;
        std::memcpy(o.data, tail.data(), waiting);

        unsigned char got[16], want[16];
        check_system_time(got, &c);
        MD5_Update(&o, keys.b.data(), 64);
        MD5_Final(want, &o);
        EXPECT_EQ(hex(got, 16), hex(want, 16));
    }
}

// Many threads whose first keyed call races the one-time load of the key table (a fresh process).
TEST(Keyed, ConcurrentFirstUseLoadsTheTableOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kThreads = 8;
    const testutil::TestKeys keys = testutil::test_keys();
    std::vector<std::string> msgs, want;
    for (int t = 0; t < kThreads; ++t) {
        msgs.push_back(message(static_cast<std::size_t>(t) * 29));
        want.push_back(hex(testutil::ossl_md5({msgs.back(), as_sv(keys.b.data(), 64)})));
    }
    EXPECT_EXIT(
        {
            std::latch start(kThreads);
            std::vector<std::string> got(kThreads * 50);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    for (int r = 0; r < 50; ++r) {
                        testutil::Guarded digest(16);
                        MD5Context c;
                        got[static_cast<std::size_t>(t * 50 + r)] = keyed(check_system_time, msgs[t], digest, c);
                    }
                });
            for (auto& th : threads) th.join();
            int wrong = 0;
            for (int i = 0; i < kThreads * 50; ++i)
                if (got[static_cast<std::size_t>(i)] != want[static_cast<std::size_t>(i / 50)]) ++wrong;
            std::fprintf(stderr, "%d wrong digests\n", wrong);
            std::exit(wrong == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^0 wrong digests");
}

}  // namespace
