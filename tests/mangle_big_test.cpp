// SPDX-License-Identifier: Apache-2.0
// Mangling under key strings longer than 4 GiB: every byte counts, not the length's low 32 bits.
#include "reference.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vmangle.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A NUL-terminated string of `len` non-zero bytes that takes 1 MiB of memory: one 1 MiB pattern,
// mapped again and again, then a private page with the last bytes and the terminator.
class LongString {
public:
    static constexpr std::size_t kPeriod = std::size_t{1} << 20;

    explicit LongString(std::size_t len) : len_(len)
    {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t repeats = len / kPeriod;
        const std::size_t tail = len % kPeriod + 1;
        if (tail > page) return;
        size_ = repeats * kPeriod + page;
        void* p = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<char*>(p);

        const int fd = memfd_create("vmangle-long-key", 0);
        if (fd < 0) return;
        bool mapped = ftruncate(fd, static_cast<off_t>(kPeriod)) == 0;
        if (mapped) {
            void* q = mmap(base_, kPeriod, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
            mapped = q != MAP_FAILED;
            for (std::size_t i = 0; mapped && i < kPeriod; ++i) base_[i] = pattern(i);
        }
        for (std::size_t r = 1; mapped && r < repeats; ++r)
            mapped = mmap(base_ + r * kPeriod, kPeriod, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        close(fd);
        if (!mapped) return;

        char* last = base_ + repeats * kPeriod;
        if (mmap(last, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            return;
        for (std::size_t i = 0; i + 1 < tail; ++i) last[i] = pattern(repeats * kPeriod + i);
        last[tail - 1] = '\0';
        ready_ = true;
    }
    ~LongString()
    {
        if (base_) munmap(base_, size_);
    }
    LongString(const LongString&) = delete;
    LongString& operator=(const LongString&) = delete;

    const char* c_str() const { return ready_ ? base_ : nullptr; }
    std::string_view view() const { return {base_, len_}; }

private:
    // Bytes 1 to 255, periodic in kPeriod, so that every mapping of the pattern continues the string.
    static char pattern(std::size_t i) { return static_cast<char>((i % kPeriod * 7 + (i % kPeriod >> 12)) % 255 + 1); }

    std::size_t len_;
    std::size_t size_ = 0;
    char* base_ = nullptr;
    bool ready_ = false;
};

std::string mangle(const char* first, const char* second, const char* text)
{
    char out[129];
    EXPECT_EQ(get_final_config(first, second, text, out, sizeof out), 2);
    return out;
}

TEST(MangleBig, KeyStringOfFourGibibytesAndThreeBytesCountsWhole)
{
    const testutil::TestKeys keys = testutil::test_keys();
    const LongString big((std::size_t{1} << 32) + 3);
    ASSERT_NE(big.c_str(), nullptr);
    const std::string first3(big.view().substr(0, 3));

    const std::string m = mangle(big.c_str(), "orders", "correct horse");
    EXPECT_EQ(m, ref::mangle(big.view(), "orders", "correct horse", keys));
    // A length cut to its low 32 bits would have keyed on the first three bytes alone.
    EXPECT_NE(m, mangle(first3.c_str(), "orders", "correct horse"));

    // As the second key string: joined without a separator, the same key.
    EXPECT_EQ(mangle("", big.c_str(), "correct horse"), ref::mangle(big.view(), "", "correct horse", keys));

    char back[65];
    ASSERT_EQ(return_first_file(big.c_str(), "orders", m.c_str(), back), 0);
    EXPECT_STREQ(back, "correct horse");
}

}  // namespace
