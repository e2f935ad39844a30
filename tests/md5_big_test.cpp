// SPDX-License-Identifier: Apache-2.0
// MD5 engine on single updates of 512 MiB and 4 GiB - 1 bytes: count words, block positions, digest.
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vmangle.h>

#include <algorithm>
#include <cstdint>

namespace {

using testutil::hex;
using testutil::running_state;

// `len` readable bytes that end right before an inaccessible page, so a read past the end faults.
// The mapping is lazily backed: untouched pages read as zero without taking memory, and only a few
// pages at the start, the middle and the end get a pattern.
class BigInput {
public:
    explicit BigInput(std::size_t len) : len_(len)
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (len + page - 1) / page;
        size_ = (data_pages + 1) * page;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(p);
        if (mprotect(base_ + data_pages * page, page, PROT_NONE) != 0) return;
        data_ = base_ + data_pages * page - len;
        for (std::size_t start : {std::size_t{0}, len / 2, len - std::min(len, 2 * page)})
            for (std::size_t i = start; i < std::min(len, start + 2 * page); ++i)
                data_[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    }
    ~BigInput()
    {
        if (base_) munmap(base_, size_);
    }
    BigInput(const BigInput&) = delete;
    BigInput& operator=(const BigInput&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return len_; }

private:
    std::size_t len_;
    std::size_t size_ = 0;
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
};

std::string finish(MD5Context& c)
{
    unsigned char d[16];
    QK_MD5Final(d, &c);
    return hex(d, sizeof d);
}

std::string finish(MD5_CTX& o)
{
    unsigned char d[16];
    MD5_Final(d, &o);
    return hex(d, sizeof d);
}

TEST(EngineBig, OneUpdateOfHalfAGibibyteAddsItsHighBitsToTheHighWord)
{
    const BigInput in((std::size_t{1} << 29) + 5);
    ASSERT_NE(in.data(), nullptr);

    MD5Context c;
    QK_MD5Init(&c);
    QK_MD5Update(&c, in.data(), static_cast<uint32_t>(in.size()));
    EXPECT_EQ(c.count[0], 40u);
    EXPECT_EQ(c.count[1], 1u);
    EXPECT_EQ(finish(c), hex(testutil::ossl_md5({testutil::as_sv(in.data(), in.size())})));

    // With the low word about to wrap as well, the high word takes the carry and L >> 29.
    const unsigned char waiting[63] = {1, 2, 3};
    QK_MD5Init(&c);
    c.count[0] = 0xFFFFFFF8u;
    std::memcpy(c.buffer, waiting, sizeof waiting);
    MD5_CTX o;
    MD5_Init(&o);
    o.Nl = 0xFFFFFFF8u;
    o.num = 63;
    std::memcpy(o.data, waiting, sizeof waiting);
    QK_MD5Update(&c, in.data(), static_cast<uint32_t>(in.size()));
    MD5_Update(&o, in.data(), in.size());
    EXPECT_EQ(c.count[0], 0x20u);
    EXPECT_EQ(c.count[1], 2u);
    EXPECT_EQ(running_state(c), running_state(o));
    EXPECT_EQ(finish(c), finish(o));
}

TEST(EngineBig, UpdateOfFourGibibytesMinusOneWithAByteWaiting)
{
    const BigInput in(0xFFFFFFFFu);
    ASSERT_NE(in.data(), nullptr);
    const unsigned char first = 'x';

    MD5Context c;
    QK_MD5Init(&c);
    QK_MD5Update(&c, &first, 1);
    QK_MD5Update(&c, in.data(), 0xFFFFFFFFu);
    MD5_CTX o;
    MD5_Init(&o);
    MD5_Update(&o, &first, 1);
    MD5_Update(&o, in.data(), in.size());

    // 2^32 bytes are 2^35 bits.
    EXPECT_EQ(c.count[0], 0u);
    EXPECT_EQ(c.count[1], 8u);
    EXPECT_EQ(running_state(c), running_state(o));
    EXPECT_EQ(finish(c), finish(o));
}

}  // namespace
