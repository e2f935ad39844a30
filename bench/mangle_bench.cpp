// SPDX-License-Identifier: Apache-2.0
// get_final_config and return_first_file against the same cipher written on libcrypto's MD5: every block
// key the MD5 of what it is derived from followed by KEY_BLOCK_B, hex through a table, and the same
// wipes as the library's of the key, the text and the decoded bytes. The tests' model of the cipher
// (tests/reference.h) is written for clarity, with strings on the heap; a peer in a race must be
// written for speed, on the stack like the library.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>

#include <benchmark/benchmark.h>
#include <vmangle.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "paired.h"
#include "reference.h"
#include "shared/wipe.h"
#include "test_util.h"

namespace {

class PeerCipher {
public:
    explicit PeerCipher(const unsigned char* key_b) : key_b_(key_b) {}

    void mangle(const char* first, const char* second, const char* text, char out[129]) const
    {
        unsigned char key[16], block[64] = {};
        MD5_CTX c;
        MD5_Init(&c);
        MD5_Update(&c, first, std::strlen(first));
        MD5_Update(&c, second, std::strlen(second));
        finish(key, c);
        std::strncpy(reinterpret_cast<char*>(block), text, 64);
        static constexpr char kDigits[] = "0123456789abcdef";
        for (int b = 0; b < 4; ++b) {
            for (int j = 0; j < 16; ++j) {
                unsigned v = block[16 * b + j] ^ key[j];
                out[32 * b + 2 * j] = kDigits[v >> 4];
                out[32 * b + 2 * j + 1] = kDigits[v & 15];
            }
            if (b < 3) next_key(key, &block[16 * b]);
        }
        out[128] = '\0';
        vmangle::wipe(key, sizeof key);
        vmangle::wipe(block, sizeof block);
    }

    // The same pairs as the library accepts: two hex digits through a table, anything else (a sign or
    // white space before one digit) through strtol.
    int unmangle(const char* first, const char* second, const char* hex, char out[65]) const
    {
        unsigned char work[64];
        std::size_t n = 0;
        for (const char* p = hex; *p; p += 2, ++n) {
            if (n == 64) return fail(work);
            int hi = ref::hexval(static_cast<unsigned char>(p[0]));
            int lo = hi < 0 ? -1 : ref::hexval(static_cast<unsigned char>(p[1]));
            if (lo >= 0) {
                work[n] = static_cast<unsigned char>(hi << 4 | lo);
                continue;
            }
            char pair[3] = {p[0], p[1], '\0'};
            char* end = nullptr;
            long v = std::strtol(pair, &end, 16);
            if (end != pair + 2) return fail(work);
            work[n] = static_cast<unsigned char>(v);
        }
        unsigned char key[16];
        MD5_CTX c;
        MD5_Init(&c);
        MD5_Update(&c, first, std::strlen(first));
        MD5_Update(&c, second, std::strlen(second));
        finish(key, c);
        for (std::size_t b = 0; 16 * b < n; ++b) {
            for (std::size_t j = 0; j < 16 && 16 * b + j < n; ++j) {
                out[16 * b + j] = static_cast<char>(work[16 * b + j] ^ key[j]);
                if (out[16 * b + j] == '\0') return done(key, work);
            }
            if (16 * b + 16 < n) next_key(key, reinterpret_cast<unsigned char*>(&out[16 * b]));
        }
        out[n] = '\0';
        return done(key, work);
    }

private:
    static int fail(unsigned char (&work)[64])
    {
        vmangle::wipe(work, sizeof work);
        return -1;
    }
    static int done(unsigned char (&key)[16], unsigned char (&work)[64])
    {
        vmangle::wipe(key, sizeof key);
        vmangle::wipe(work, sizeof work);
        return 0;
    }

    void finish(unsigned char key[16], MD5_CTX& c) const
    {
        MD5_Update(&c, key_b_, 64);
        MD5_Final(key, &c);
    }
    void next_key(unsigned char key[16], const unsigned char plain[16]) const
    {
        MD5_CTX c;
        MD5_Init(&c);
        MD5_Update(&c, key, 16);
        MD5_Update(&c, plain, 16);
        finish(key, c);
    }

    const unsigned char* key_b_;
};

// Typical arguments: a service and a user name, and a password that fills two of the four blocks.
constexpr char kFirst[] = "db-admin";
constexpr char kSecond[] = "orders";
constexpr char kText[] = "correct horse battery staple";

void mangle(benchmark::State& state)
{
    static const testutil::TestKeys keys = testutil::test_keys();
    PeerCipher peer_cipher(keys.b.data());
    char ours_out[129], peer_out[129];
    auto ours = [&] {
        get_final_config(kFirst, kSecond, kText, ours_out, sizeof ours_out);
        benchmark::DoNotOptimize(ours_out);
    };
    auto peer = [&] {
        peer_cipher.mangle(kFirst, kSecond, kText, peer_out);
        benchmark::DoNotOptimize(peer_out);
    };
    ours();
    peer();
    if (std::strcmp(ours_out, peer_out) != 0) {
        state.SkipWithError("the mangled strings differ");
        return;
    }
    bench::paired(state, 1, ours, peer);
}

void unmangle(benchmark::State& state)
{
    static const testutil::TestKeys keys = testutil::test_keys();
    PeerCipher peer_cipher(keys.b.data());
    char hex[129];
    peer_cipher.mangle(kFirst, kSecond, kText, hex);
    char ours_out[65], peer_out[65];
    auto ours = [&] {
        if (return_first_file(kFirst, kSecond, hex, ours_out) != 0) std::abort();
        benchmark::DoNotOptimize(ours_out);
    };
    auto peer = [&] {
        if (peer_cipher.unmangle(kFirst, kSecond, hex, peer_out) != 0) std::abort();
        benchmark::DoNotOptimize(peer_out);
    };
    ours();
    peer();
    if (std::strcmp(ours_out, kText) != 0 || std::strcmp(peer_out, kText) != 0) {
        state.SkipWithError("the unmangled texts differ");
        return;
    }
    bench::paired(state, 1, ours, peer);
}

BENCHMARK(mangle)->Name("mangle/get_final_config/openssl")->UseManualTime();
BENCHMARK(unmangle)->Name("mangle/return_first_file/openssl")->UseManualTime();

}  // namespace
