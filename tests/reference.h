// SPDX-License-Identifier: Apache-2.0
// Independent models of the library's text formats and cipher, written from their rules and built on
// libcrypto's MD5: the oracles that the fuzz targets and the native tests compare the library with.
// Every test-side model of a rule lives here: the digest line, the fgets pieces, the file digest (also
// as the plain fgets and strtol reader over a real stream) and the cipher.
#pragma once

#include "test_util.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// A failed check in a fuzz target or a worker thread: name it and stop, so the fuzzer keeps the input.
#define REF_REQUIRE(cond, what)                                                                      \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, what); \
            std::abort();                                                                            \
        }                                                                                            \
    } while (0)

namespace ref {

using Digest = std::array<unsigned char, 16>;

// The white space of the POSIX locale.
inline bool space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline int hexval(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What strtol(s, &end, 16) does in the POSIX locale: `end` is the offset where the number stops (0 when
// no digit is found), `value` the result saturated at the range of long.
struct Number {
    long value;
    std::size_t end;
};

inline Number strtol16(const char* s)
{
    std::size_t i = 0;
    while (space(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    if (s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hexval(static_cast<unsigned char>(s[i + 2])) >= 0)
        i += 2;
    if (hexval(static_cast<unsigned char>(s[i])) < 0) return {0, 0};
    constexpr unsigned long long kCap = 1ULL << 63;
    unsigned long long magnitude = 0;
    for (int v; (v = hexval(static_cast<unsigned char>(s[i]))) >= 0; ++i)
        magnitude = magnitude > (kCap >> 4) ? kCap + 1 : magnitude * 16 + static_cast<unsigned>(v);
    long value;
    if (negative)
        value = magnitude >= kCap ? std::numeric_limits<long>::min() : -static_cast<long>(magnitude);
    else
        value = magnitude >= kCap ? std::numeric_limits<long>::max() : static_cast<long>(magnitude);
    return {value, i};
}

inline constexpr std::string_view kPrefix = "#VMD5_DIGEST=";

// The outcome of parsing one digest line: not a digest line at all (no report), accepted, or refused
// with the report's site and value.
struct LineOutcome {
    enum Kind { kNotPrefixed, kAccepted, kRefused } kind;
    Digest digest{};
    int site = 0;
    int value = 0;
};

inline LineOutcome parse_line(const char* line)
{
    if (std::string_view(line).substr(0, kPrefix.size()) != kPrefix) return {LineOutcome::kNotPrefixed};
    LineOutcome r{LineOutcome::kAccepted};
    const char* p = line + kPrefix.size();
    for (auto& byte : r.digest) {
        Number n = strtol16(p);
        const char* t = p + n.end;
        if (*t == '\0') return {LineOutcome::kRefused, {}, 503, 0};
        if (!space(static_cast<unsigned char>(*t)))
            return {LineOutcome::kRefused, {}, 507, static_cast<signed char>(*t)};
        if (n.value < 0 || n.value > 255)
            return {LineOutcome::kRefused, {}, 511, static_cast<int>(static_cast<std::uint32_t>(n.value))};
        byte = static_cast<unsigned char>(n.value);
        p = t + 1;
    }
    return r;
}

// The pieces that fgets with a 1024-byte buffer cuts a file into.
inline std::vector<std::string_view> pieces(std::string_view file)
{
    std::vector<std::string_view> out;
    while (!file.empty()) {
        std::size_t n = file.substr(0, 1023).find('\n');
        n = n == std::string_view::npos ? std::min<std::size_t>(file.size(), 1023) : n + 1;
        out.push_back(file.substr(0, n));
        file.remove_prefix(n);
    }
    return out;
}

// The digest of a file over its non-digest-line pieces (each up to its first zero byte), plain or
// followed by KEY_BLOCK_B, and the values of its last digest line.
struct FileDigest {
    Digest digest{};
    bool found = false;
    Digest found_digest{};
};

inline FileDigest file_digest(std::string_view file, bool keyed, const testutil::TestKeys& keys)
{
    FileDigest r;
    std::string hashed;
    for (auto piece : pieces(file)) {
        std::string text(piece.substr(0, piece.find('\0')));
        LineOutcome o = parse_line(text.c_str());
        if (o.kind == LineOutcome::kAccepted) {
            r.found = true;
            r.found_digest = o.digest;
        } else {
            hashed += text;
        }
    }
    r.digest = keyed ? testutil::ossl_md5({hashed, testutil::as_sv(keys.b.data(), 64)}) : testutil::ossl_md5({hashed});
    return r;
}

// The mangling cipher over libcrypto: block keys chained through keyed digests under KEY_BLOCK_B.
inline Digest keyed_md5(std::string_view a, std::string_view b, const testutil::TestKeys& keys)
{
    return testutil::ossl_md5({a, b, testutil::as_sv(keys.b.data(), 64)});
}

inline std::string mangle(std::string_view first, std::string_view second, std::string_view text,
                          const testutil::TestKeys& keys)
{
    std::array<unsigned char, 64> block{};
    text = text.substr(0, text.find('\0'));
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 64), block.begin());
    Digest key = keyed_md5(first, second, keys);
    std::array<unsigned char, 64> out{};
    for (std::size_t b = 0; b < 4; ++b) {
        for (std::size_t j = 0; j < 16; ++j) out[16 * b + j] = key[j] ^ block[16 * b + j];
        if (b < 3) key = keyed_md5(testutil::as_sv(key.data(), 16), testutil::as_sv(&block[16 * b], 16), keys);
    }
    return testutil::hex(out.data(), out.size());
}

// Decodes hex as the library's pairs rule has it (two digits, or white space, '+' or '-' then one
// digit); false for an odd length or a pair that strtol would not consume whole.
inline bool decode_pairs(std::string_view hex, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    if (hex.size() % 2) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto c0 = static_cast<unsigned char>(hex[i]);
        int d1 = hexval(static_cast<unsigned char>(hex[i + 1]));
        if (d1 < 0) return false;
        int d0 = hexval(c0);
        if (d0 >= 0)
            bytes.push_back(static_cast<unsigned char>(d0 * 16 + d1));
        else if (space(c0) || c0 == '+')
            bytes.push_back(static_cast<unsigned char>(d1));
        else if (c0 == '-')
            bytes.push_back(static_cast<unsigned char>(-d1));
        else
            return false;
    }
    return true;
}

// The text that decoded bytes unmangle to: up to the first zero byte, or all of them.
inline std::string unmangle(std::string_view first, std::string_view second, const std::vector<unsigned char>& bytes,
                            const testutil::TestKeys& keys)
{
    Digest key = keyed_md5(first, second, keys);
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 16 == 0)
            key = keyed_md5(testutil::as_sv(key.data(), 16), std::string_view(out).substr(i - 16), keys);
        auto c = static_cast<char>(bytes[i] ^ key[i % 16]);
        if (c == '\0') break;
        out += c;
    }
    return out;
}

// Key-file text: accepted exactly when, line by line, every line is blank, a comment (first non-blank
// character '#') or white space and hex digits, and the digits number 256; `table` gets their bytes.
inline bool key_text(std::string_view text, std::array<unsigned char, 128>& table)
{
    std::string digits;
    while (true) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        std::size_t first = 0;
        while (first < line.size() && space(static_cast<unsigned char>(line[first]))) ++first;
        if (first == line.size() || line[first] != '#') {
            for (char c : line) {
                if (space(static_cast<unsigned char>(c))) continue;
                if (hexval(static_cast<unsigned char>(c)) < 0) return false;
                digits += c;
            }
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (digits.size() != 256) return false;
    for (std::size_t i = 0; i < 128; ++i)
        table[i] = static_cast<unsigned char>(hexval(static_cast<unsigned char>(digits[2 * i])) * 16 +
                                              hexval(static_cast<unsigned char>(digits[2 * i + 1])));
    return true;
}

}  // namespace ref

// The stream-based reference reader: the plain fgets and strtol loop, beside the models above.
namespace testutil {

// The digest line of `d`, formatted here from hex() rather than by the library.
inline std::string digest_line(const unsigned char* d)
{
    std::string s = "#VMD5_DIGEST=";
    for (int k = 0; k < 16; ++k) {
        if (k) s += ' ';
        s += hex(d + k, 1);
    }
    return s + '\n';
}

inline std::string digest_line(const std::array<unsigned char, 16>& d)
{
    return digest_line(d.data());
}

// What a file digest hands back.
struct FileDigestResult {
    int rc = 0;
    int found = 0;
    std::array<unsigned char, 16> digest{};
    std::array<unsigned char, 16> found_digest{};
};

// Reference reader: the digest-line rules applied to one piece, written straight from their definition.
inline bool reference_digest_line(const char* piece, std::array<unsigned char, 16>& out)
{
    if (std::strncmp(piece, "#VMD5_DIGEST=", 13) != 0) return false;
    const char* p = piece + 13;
    std::array<unsigned char, 16> v{};
    for (auto& byte : v) {
        char* end = nullptr;
        long x = std::strtol(p, &end, 16);
        if (*end == '\0' || !std::isspace(static_cast<unsigned char>(*end)) || x < 0 || x > 255) return false;
        byte = static_cast<unsigned char>(x);
        p = end + 1;
    }
    out = v;
    return true;
}

// Reference reader for a whole file: rewind, the plain fgets loop over 1024-byte pieces, libcrypto MD5 of
// every piece that is not a digest line (up to its first zero byte), then KEY_BLOCK_B when `key_b` is not
// null. `found_digest` starts as `found_init`; rc is -1 when the reading stopped on an error.
inline FileDigestResult reference_file_digest(FILE* fp, const unsigned char* key_b,
                                              const std::array<unsigned char, 16>& found_init)
{
    FileDigestResult r;
    r.found_digest = found_init;
    MD5_CTX c;
    MD5_Init(&c);
    std::rewind(fp);
    char buf[1024];
    while (std::fgets(buf, sizeof buf, fp)) {
        if (reference_digest_line(buf, r.found_digest))
            r.found = 1;
        else
            MD5_Update(&c, buf, std::strlen(buf));
    }
    r.rc = std::ferror(fp) ? -1 : 0;
    if (key_b) MD5_Update(&c, key_b, 64);
    MD5_Final(r.digest.data(), &c);
    return r;
}

}  // namespace testutil
