// SPDX-License-Identifier: Apache-2.0
// The MD5 engine against libcrypto's MD5_* calls and its EVP interface, on whole messages.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <benchmark/benchmark.h>
#include <vmangle.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "paired.h"

namespace {

// A message of `size` bytes that starts `offset` bytes past a 64-byte boundary.
class Message {
public:
    // The space is size plus offset rounded up to a multiple of 64, as aligned_alloc wants, and 64
    // bytes more: size 64 at offset 1 gives 128 + 64 = 192.
    Message(std::size_t size, std::size_t offset)
        : storage_(static_cast<unsigned char*>(std::aligned_alloc(64, (size + offset + 63) / 64 * 64 + 64))),
          data_(storage_.get() + offset), size_(size)
    {
        if (!storage_) throw std::bad_alloc();
        // A fixed seed gives the same bytes on every run. The top byte of x is taken because the
        // low bits of such a generator repeat after short periods.
        std::uint32_t x = 0x9e3779b9;
        for (std::size_t i = 0; i < size; ++i) {
            x = x * 1664525 + 1013904223;
            data_[i] = static_cast<unsigned char>(x >> 24);
        }
    }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    // Memory from aligned_alloc has to go back through free, not the delete that unique_ptr uses
    // by default.
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    // Declared before data_, whose initializer reads it.
    std::unique_ptr<unsigned char, Free> storage_;
    unsigned char* data_;
    std::size_t size_;
};

// One whole message through our engine.
struct Ours {
    // Held by reference, so the Message must outlive the engine.
    const Message& m;
    unsigned char digest[16];
    void operator()()
    {
        MD5Context c;
        QK_MD5Init(&c);
        // The length is passed as 32 bits; the largest size registered below, 1048576, fits.
        QK_MD5Update(&c, m.data(), static_cast<std::uint32_t>(m.size()));
        QK_MD5Final(digest, &c);
        benchmark::DoNotOptimize(digest);
    }
};

// The same through libcrypto's MD5_* calls.
struct Md5 {
    const Message& m;
    unsigned char digest[16];
    void operator()()
    {
        MD5_CTX c;
        MD5_Init(&c);
        MD5_Update(&c, m.data(), m.size());
        MD5_Final(digest, &c);
        benchmark::DoNotOptimize(digest);
    }
};

// The same through EVP at its fastest: the algorithm fetched once, one context reused for every message.
struct Evp {
    const Message& m;
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[16];
    explicit Evp(const Message& msg) : m(msg)
    {
        if (!md || !ctx) throw std::runtime_error("EVP MD5 unavailable");
    }
    // A copy would free ctx and md a second time.
    Evp(const Evp&) = delete;
    ~Evp()
    {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    void operator()()
    {
        unsigned int len = 0;
        // Starts a new digest in the context that the previous call finished, so no call pays for
        // an allocation or a fetch.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, m.data(), m.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
};

// A race between two engines that disagree would measure nothing.
template <class Peer>
void race(benchmark::State& state, std::size_t size, Ours& ours, Peer& peer)
{
    ours();
    peer();
    if (std::memcmp(ours.digest, peer.digest, sizeof ours.digest) != 0) {
        state.SkipWithError("the digests differ");
        return;
    }
    // paired takes its callables by value; std::ref keeps it working on these objects and lets
    // Evp, which has no copy, through. With size as the units, the rates come out in bytes per
    // second.
    bench::paired(state, static_cast<double>(size), std::ref(ours), std::ref(peer));
}

void vs_md5(benchmark::State& state, std::size_t size, std::size_t offset)
{
    Message m(size, offset);
    Ours ours{m, {}};
    Md5 peer{m, {}};
    race(state, size, ours, peer);
}

void vs_evp(benchmark::State& state, std::size_t size, std::size_t offset)
{
    Message m(size, offset);
    Ours ours{m, {}};
    Evp peer(m);
    race(state, size, ours, peer);
}

// Initializing this constant registers the 4 × 2 × 2 = 16 benchmarks, with names such as
// engine/64/misaligned/md5.
const bool registered = [] {
    for (std::size_t size : {64u, 1024u, 16384u, 1048576u}) {
        for (std::size_t offset : {0u, 1u}) {
            std::string name = "engine/" + std::to_string(size) + (offset ? "/misaligned/" : "/aligned/");
            // Manual time, because paired reports each iteration's length itself through
            // SetIterationTime.
            benchmark::RegisterBenchmark((name + "md5").c_str(), vs_md5, size, offset)->UseManualTime();
            benchmark::RegisterBenchmark((name + "evp").c_str(), vs_evp, size, offset)->UseManualTime();
        }
    }
    return true;
}();

}  // namespace
