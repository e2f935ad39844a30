// SPDX-License-Identifier: Apache-2.0
// Shared helpers for the native test suites: hex text, guarded buffers, the test key table, libcrypto MD5.
#pragma once

// libcrypto's MD5_* calls are the independent oracle; OpenSSL 3 marks them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

inline std::string hex(const void* data, std::size_t len)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string s;
    s.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 0xf]);
    }
    return s;
}

template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& a)
{
    return hex(a.data(), N);
}

inline std::vector<unsigned char> unhex(std::string_view s)
{
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(s[i]) * 16 + nibble(s[i + 1])));
    return out;
}

// A buffer of `size` bytes with `kGuard` filler bytes on each side, to prove exact write extents.
class Guarded {
public:
    static constexpr std::size_t kGuard = 32;
    static constexpr unsigned char kFill = 0xA5;

    explicit Guarded(std::size_t size, unsigned char fill = kFill) : size_(size), bytes_(size + 2 * kGuard, kFill)
    {
        std::memset(bytes_.data() + kGuard, fill, size);
    }

    unsigned char* data() { return bytes_.data() + kGuard; }
    char* chars() { return reinterpret_cast<char*>(data()); }
    std::size_t size() const { return size_; }

    // True when no byte outside the buffer changed.
    bool guards_intact() const
    {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
        return true;
    }

    // The buffer's own bytes, for "untouched" comparisons.
    std::vector<unsigned char> contents() const
    {
        return {bytes_.begin() + kGuard, bytes_.begin() + static_cast<std::ptrdiff_t>(kGuard + size_)};
    }

private:
    std::size_t size_;
    std::vector<unsigned char> bytes_;
};

// The 128 bytes of the key file named by VMANGLE_KEY_FILE, read independently of the library.
struct TestKeys {
    std::array<unsigned char, 64> a{};
    std::array<unsigned char, 64> b{};
};

inline TestKeys test_keys()
{
    const char* path = std::getenv("VMANGLE_KEY_FILE");
    if (!path) throw std::runtime_error("VMANGLE_KEY_FILE is not set");
    std::ifstream in(path);
    std::string digits, line;
    while (std::getline(in, line)) {
        auto first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] == '#') continue;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    auto bytes = unhex(digits);
    if (bytes.size() != 128) throw std::runtime_error("test key file does not hold 128 bytes");
    TestKeys k;
    std::memcpy(k.a.data(), bytes.data(), 64);
    std::memcpy(k.b.data(), bytes.data() + 64, 64);
    return k;
}

// libCrypto's MD5 of the concatenation of `parts`: the independent oracle.
inline std::array<unsigned char, 16> ossl_md5(std::initializer_list<std::string_view> parts)
{
    MD5_CTX c;
    MD5_Init(&c);
    for (auto p : parts) MD5_Update(&c, p.data(), p.size());
    std::array<unsigned char, 16> d{};
    MD5_Final(d.data(), &c);
    return d;
}

inline std::string_view as_sv(const void* p, std::size_t n)
{
    return {static_cast<const char*>(p), n};
}

}  // namespace testutil

#include <vmangle.h>

namespace testutil {

// A running MD5 computation as text: chaining words, bit count (low, high) and the waiting bytes.
// libcrypto's MD5_CTX keeps the same fields, so the two engines can be compared after every update.
inline std::string running_state(const MD5Context& c)
{
    char words[64];
    std::snprintf(words, sizeof words, "%08x %08x %08x %08x | %08x %08x | ", c.state[0], c.state[1], c.state[2],
                  c.state[3], c.count[0], c.count[1]);
    return words + hex(c.buffer, (c.count[0] >> 3) % 64);
}

inline std::string running_state(const MD5_CTX& c)
{
    char words[64];
    std::snprintf(words, sizeof words, "%08x %08x %08x %08x | %08x %08x | ", c.A, c.B, c.C, c.D, c.Nl, c.Nh);
    return words + hex(c.data, c.num);
}

}  // namespace testutil
