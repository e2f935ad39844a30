// SPDX-License-Identifier: Apache-2.0
// The MD5 engine against libcrypto: a message fed in splits chosen by the input, the running state
// compared after every update, the digest, the wiped context and both keyed finishes.
//
// Input: one byte n, then n little-endian 16-bit split lengths (each taken modulo what is left, and
// repeated in turn), then the message.
#include "fuzz_setup.h"

#include <vmangle.h>

#include <cstring>
#include <vector>

namespace {

bool same_state(const MD5Context& c, const MD5_CTX& o)
{
    const std::uint32_t n = (c.count[0] >> 3) % 64;
    return c.state[0] == o.A && c.state[1] == o.B && c.state[2] == o.C && c.state[3] == o.D && c.count[0] == o.Nl &&
           c.count[1] == o.Nh && n == o.num && std::memcmp(c.buffer, o.data, n) == 0;
}

bool wiped(const MD5Context& c)
{
    static const MD5Context zero{};
    return std::memcmp(&c, &zero, sizeof c) == 0;
}

// Feeds `msg` in the split lengths, checking the state against libcrypto after each update.
void feed(MD5Context& c, const unsigned char* msg, std::size_t len, const std::vector<std::size_t>& splits)
{
    MD5_CTX o;
    MD5_Init(&o);
    QK_MD5Init(&c);
    std::size_t at = 0;
    for (std::size_t k = 0; at < len || k < splits.size(); ++k) {
        std::size_t n = splits.empty() ? len - at : splits[k % splits.size()] % (len - at + 1);
        if (k >= splits.size() && n == 0) n = len - at;
        QK_MD5Update(&c, msg + at, static_cast<std::uint32_t>(n));
        MD5_Update(&o, msg + at, n);
        at += n;
        REF_REQUIRE(same_state(c, o), "running state differs from libcrypto");
    }
}

void check_finish(void (*finish)(unsigned char*, MD5Context*), const unsigned char* msg, std::size_t len,
                  const std::vector<std::size_t>& splits, const unsigned char* block, const char* what)
{
    MD5Context c;
    feed(c, msg, len, splits);
    testutil::Guarded digest(16);
    finish(digest.data(), &c);
    REF_REQUIRE(digest.guards_intact(), "finish wrote outside the digest");
    REF_REQUIRE(wiped(c), "context not wiped");
    std::string_view m(reinterpret_cast<const char*>(msg), len);
    const auto want = block ? testutil::ossl_md5({m, testutil::as_sv(block, 64)}) : testutil::ossl_md5({m});
    REF_REQUIRE(std::memcmp(digest.data(), want.data(), 16) == 0, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t n = std::min<std::size_t>(data[0], (size - 1) / 2);
    std::vector<std::size_t> splits;
    for (std::size_t i = 0; i < n; ++i) splits.push_back(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
    const std::size_t skip = 1 + 2 * n;
    // The message in its own allocation, so that the engine cannot read past it unnoticed.
    std::vector<unsigned char> msg(data + skip, data + size);

    check_finish(QK_MD5Final, msg.data(), msg.size(), splits, nullptr, "digest differs from libcrypto");
    check_finish(check_system_time, msg.data(), msg.size(), splits, fuzz::keys().b.data(), "keyed with block B");
    check_finish(list_mode_bits, msg.data(), msg.size(), splits, fuzz::keys().a.data(), "keyed with block A");
    return 0;
}
