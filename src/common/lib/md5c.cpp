// SPDX-License-Identifier: Apache-2.0
// MD5 engine, keyed finalisations, digest lines with the debug channel, and string mangling.
#include "shared/attributes.h"
VMANGLE_USED static const char RCSid[] = "@(#)$Source: src/common/lib/md5c.cpp $ $Revision: " VMANGLE_RELEASE " $";
VMANGLE_USED static const char QK_STATIC_RELEASE_STR[] = "@(#)\nlibVmangle " VMANGLE_RELEASE;
VMANGLE_USED static const char* const RCSid_ptr = RCSid;
VMANGLE_USED static const char* const QK_STATIC_RELEASE_STR_ptr = QK_STATIC_RELEASE_STR;

#include "vmangle.h"

#include "cipher.h"
#include "hexdigit.h"
#include "keytable.h"
#include "md5_internal.h"
#include "register_wipe.h"
#include "shared/piece_rule.h"
#include "shared/second_table.h"
#include "shared/wipe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// Byte order from the compiler's predefined macros; Solaris compilers give it through <sys/isa_defs.h>.
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__)
#define VMANGLE_BIG_ENDIAN (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
#elif defined(__sun)
#include <sys/isa_defs.h>
#if defined(_BIG_ENDIAN)
#define VMANGLE_BIG_ENDIAN 1
#else
#define VMANGLE_BIG_ENDIAN 0
#endif
#else
#error "cannot tell the byte order"
#endif

static_assert(sizeof(MD5Context) == 88, "MD5Context has gaps");
static_assert(offsetof(MD5Context, count) == 16, "count moved");
static_assert(offsetof(MD5Context, buffer) == 24, "buffer moved");
static_assert(std::is_standard_layout<MD5Context>::value, "C callers allocate MD5Context");
static_assert(std::is_trivially_copyable<MD5Context>::value, "C callers copy MD5Context");

using vmangle::hex_digit;
using vmangle::key_block_a;
using vmangle::key_block_b;
using vmangle::kHexPairs;
using vmangle::wipe;
using vmangle::wipe_registers;

// ---- MD5 engine ----

namespace {

constexpr std::array<unsigned char, 64> PADDING = {{0x80}};

// Compilers turn this into one rotate instruction.
template <int S>
constexpr std::uint32_t rotl(std::uint32_t x)
{
    return (x << S) | (x >> (32 - S));
}

// Equivalent to the textbook forms: F = (b & c) | (~b & d); G's two terms never share a bit, so they
// may be added separately; I = c ^ (b | ~d).
constexpr std::uint32_t F(std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return d ^ (b & (c ^ d));
}
constexpr std::uint32_t H(std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return b ^ (c ^ d);
}
constexpr std::uint32_t I(std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return c ^ (b | ~d);
}

// Each step adds the message word and constant to `a` first: only the round function of `b`, one add
// and the rotate stay on the critical path.
template <int S>
inline void FF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += F(b, c, d);
    a = rotl<S>(a) + b;
}

template <int S>
inline void GG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += ~d & c;
    a += d & b;
    a = rotl<S>(a) + b;
}

template <int S>
inline void HH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += H(b, c, d);
    a = rotl<S>(a) + b;
}

template <int S>
inline void II(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t)
{
    a += x + t;
    a += I(b, c, d);
    a = rotl<S>(a) + b;
}

void encode_le(unsigned char* output, const std::uint32_t* input, std::uint32_t len)
{
    for (std::uint32_t i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i]);
        output[j + 1] = static_cast<unsigned char>(input[i] >> 8);
        output[j + 2] = static_cast<unsigned char>(input[i] >> 16);
        output[j + 3] = static_cast<unsigned char>(input[i] >> 24);
    }
}

// Message word k of a block, least significant byte first whatever the processor's byte order. The
// compression reads each word where the block lies, when it needs it: no copy of the words is made, so
// none outlives the compression (a copy on the stack would need a wipe that keeps the words out of
// registers).
inline std::uint32_t decode_le(const unsigned char* block, int k)
{
#if VMANGLE_BIG_ENDIAN
    const unsigned char* p = block + 4 * k;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
#else
    std::uint32_t w;
    std::memcpy(&w, block + 4 * k, sizeof w);
    return w;
#endif
}

// Compresses `blocks` consecutive 64-byte blocks into `state`. The working words stay in registers from
// one block to the next: a trip through memory would lie on the critical path of every block.
void md5_transform(std::uint32_t state[4], const unsigned char* block, std::size_t blocks = 1)
{
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks != 0; --blocks, block += 64) {
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        auto x = [block](int k) { return decode_le(block, k); };
        // Between two rounds the words are read again from the block: kept from the round before, they
        // would not all fit in registers, and the compiler would spill them to the stack.
        auto reread = [] {
#if defined(__GNUC__) || defined(__clang__)
            __asm__ __volatile__("" : : : "memory");
#endif
        };

        // clang-format off
        FF< 7>(a, b, c, d, x( 0), 0xd76aa478);
        FF<12>(d, a, b, c, x( 1), 0xe8c7b756);
        FF<17>(c, d, a, b, x( 2), 0x242070db);
        FF<22>(b, c, d, a, x( 3), 0xc1bdceee);
        FF< 7>(a, b, c, d, x( 4), 0xf57c0faf);
        FF<12>(d, a, b, c, x( 5), 0x4787c62a);
        FF<17>(c, d, a, b, x( 6), 0xa8304613);
        FF<22>(b, c, d, a, x( 7), 0xfd469501);
        FF< 7>(a, b, c, d, x( 8), 0x698098d8);
        FF<12>(d, a, b, c, x( 9), 0x8b44f7af);
        FF<17>(c, d, a, b, x(10), 0xffff5bb1);
        FF<22>(b, c, d, a, x(11), 0x895cd7be);
        FF< 7>(a, b, c, d, x(12), 0x6b901122);
        FF<12>(d, a, b, c, x(13), 0xfd987193);
        FF<17>(c, d, a, b, x(14), 0xa679438e);
        FF<22>(b, c, d, a, x(15), 0x49b40821);

        reread();
        GG< 5>(a, b, c, d, x( 1), 0xf61e2562);
        GG< 9>(d, a, b, c, x( 6), 0xc040b340);
        GG<14>(c, d, a, b, x(11), 0x265e5a51);
        GG<20>(b, c, d, a, x( 0), 0xe9b6c7aa);
        GG< 5>(a, b, c, d, x( 5), 0xd62f105d);
        GG< 9>(d, a, b, c, x(10), 0x02441453);
        GG<14>(c, d, a, b, x(15), 0xd8a1e681);
        GG<20>(b, c, d, a, x( 4), 0xe7d3fbc8);
        GG< 5>(a, b, c, d, x( 9), 0x21e1cde6);
        GG< 9>(d, a, b, c, x(14), 0xc33707d6);
        GG<14>(c, d, a, b, x( 3), 0xf4d50d87);
        GG<20>(b, c, d, a, x( 8), 0x455a14ed);
        GG< 5>(a, b, c, d, x(13), 0xa9e3e905);
        GG< 9>(d, a, b, c, x( 2), 0xfcefa3f8);
        GG<14>(c, d, a, b, x( 7), 0x676f02d9);
        GG<20>(b, c, d, a, x(12), 0x8d2a4c8a);

        reread();
        HH< 4>(a, b, c, d, x( 5), 0xfffa3942);
        HH<11>(d, a, b, c, x( 8), 0x8771f681);
        HH<16>(c, d, a, b, x(11), 0x6d9d6122);
        HH<23>(b, c, d, a, x(14), 0xfde5380c);
        HH< 4>(a, b, c, d, x( 1), 0xa4beea44);
        HH<11>(d, a, b, c, x( 4), 0x4bdecfa9);
        HH<16>(c, d, a, b, x( 7), 0xf6bb4b60);
        HH<23>(b, c, d, a, x(10), 0xbebfbc70);
        HH< 4>(a, b, c, d, x(13), 0x289b7ec6);
        HH<11>(d, a, b, c, x( 0), 0xeaa127fa);
        HH<16>(c, d, a, b, x( 3), 0xd4ef3085);
        HH<23>(b, c, d, a, x( 6), 0x04881d05);
        HH< 4>(a, b, c, d, x( 9), 0xd9d4d039);
        HH<11>(d, a, b, c, x(12), 0xe6db99e5);
        HH<16>(c, d, a, b, x(15), 0x1fa27cf8);
        HH<23>(b, c, d, a, x( 2), 0xc4ac5665);

        reread();
        II< 6>(a, b, c, d, x( 0), 0xf4292244);
        II<10>(d, a, b, c, x( 7), 0x432aff97);
        II<15>(c, d, a, b, x(14), 0xab9423a7);
        II<21>(b, c, d, a, x( 5), 0xfc93a039);
        II< 6>(a, b, c, d, x(12), 0x655b59c3);
        II<10>(d, a, b, c, x( 3), 0x8f0ccc92);
        II<15>(c, d, a, b, x(10), 0xffeff47d);
        II<21>(b, c, d, a, x( 1), 0x85845dd1);
        II< 6>(a, b, c, d, x( 8), 0x6fa87e4f);
        II<10>(d, a, b, c, x(15), 0xfe2ce6e0);
        II<15>(c, d, a, b, x( 6), 0xa3014314);
        II<21>(b, c, d, a, x(13), 0x4e0811a1);
        II< 6>(a, b, c, d, x( 4), 0xf7537e82);
        II<10>(d, a, b, c, x(11), 0xbd3af235);
        II<15>(c, d, a, b, x( 2), 0x2ad7d2bb);
        II<21>(b, c, d, a, x( 9), 0xeb86d391);
        // clang-format on

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

}  // namespace

namespace vmangle {

void md5_init(MD5Context* context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = 0;
    context->count[1] = 0;
}

void md5_update(MD5Context* context, const unsigned char* input, std::uint32_t inputLen)
{
    std::size_t index = (context->count[0] >> 3) & 0x3f;
    std::uint32_t bits = inputLen << 3;
    if ((context->count[0] += bits) < bits) ++context->count[1];
    context->count[1] += inputLen >> 29;

    std::size_t partLen = 64 - index;
    std::size_t i = 0;
    if (inputLen >= partLen) {
        // A whole first block is the common case; its fixed-size copy is made inline.
        if (index == 0)
            std::memcpy(context->buffer, input, 64);
        else
            std::memcpy(&context->buffer[index], input, partLen);
        md5_transform(context->state, context->buffer);
        std::size_t blocks = (inputLen - partLen) / 64;
        if (blocks != 0) md5_transform(context->state, &input[partLen], blocks);
        i = partLen + 64 * blocks;
        index = 0;
    }
    if (inputLen > i) std::memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void md5_final(unsigned char digest[16], MD5Context* context)
{
    unsigned char bits[8];
    encode_le(bits, context->count, 8);
    std::uint32_t index = (context->count[0] >> 3) & 0x3f;
    std::uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    md5_update(context, PADDING.data(), padLen);
    md5_update(context, bits, 8);
    encode_le(digest, context->state, 16);
    wipe(context, sizeof *context);
}

}  // namespace vmangle

extern "C" void QK_MD5Init(MD5Context* context)
{
    vmangle::md5_init(context);
}

extern "C" void QK_MD5Update(MD5Context* context, const unsigned char* input, std::uint32_t inputLen)
{
    vmangle::md5_update(context, input, inputLen);
}

extern "C" void QK_MD5Final(unsigned char digest[16], MD5Context* context)
{
    vmangle::md5_final(digest, context);
}

// ---- Keyed finalisation ----

namespace {

// The key table, or a one-line reason on standard error and an abort: the keyed finalisations have no
// way to report, and a digest made without the deployment's key must never pass for a keyed one.
const unsigned char* require_keys()
{
    const unsigned char* keys = vmangle::key_table();
    if (!keys) {
        char msg[640];
        int n = snprintf(msg, sizeof msg, "libVmangle: keyed digest without a key table: %s\n",
                         vmangle::key_table_reason());
        if (n > 0 && write(2, msg, std::strlen(msg)) < 0) {
        }
        std::abort();
    }
    return keys;
}

// Finishes the digest of a message followed by the 64 bytes of `block`: `state` has taken the message's
// whole blocks, `count` is its length in bits and `m` starts with its last (fewer than 64) bytes. The
// block, the 0x80, the zeros and the bit count are laid out after them and compressed in one call,
// without the bookkeeping of a running computation. `m` and `state` are wiped.
void finish_with_block(unsigned char digest[16], std::uint32_t state[4], const std::uint32_t count[2],
                       unsigned char (&m)[192], const unsigned char* block)
{
    const std::size_t len = (count[0] >> 3) & 0x3f;
    // Two blocks when the 0x80 and the bit count fit behind `block`, three otherwise.
    const std::size_t end = len + 64 < 120 ? 128 : 192;
    // The block's 512 bits carry into the high word, as an update's would.
    const std::uint32_t low = count[0] + 512;
    const std::uint32_t bits[2] = {low, count[1] + (low < 512 ? 1 : 0)};
    std::memcpy(m + len, block, 64);
    // All of PADDING, a fixed-size copy: it ends at most at byte 191, and the bit count overwrites
    // what it lays past the padding.
    std::memcpy(m + len + 64, PADDING.data(), PADDING.size());
    encode_le(m + end - 8, bits, 8);
    md5_transform(state, m, end / 64);
    // On a little-endian processor the words are the digest's bytes already; one copy, unlike sixteen
    // byte stores, can be forwarded to the load of the digest, which for a block key follows at once.
#if VMANGLE_BIG_ENDIAN
    encode_le(digest, state, 16);
#else
    std::memcpy(digest, state, 16);
#endif
    // Past `end` lie only zeros of PADDING.
    wipe(m, end);
    wipe(state, 4 * sizeof *state);
}

}  // namespace

namespace vmangle {

void finish_keyed(unsigned char digest[16], MD5Context* context, const unsigned char* block)
{
    unsigned char m[192];
    // The whole buffer in one fixed-size copy: the block overwrites what lies past the message.
    std::memcpy(m, context->buffer, sizeof context->buffer);
    finish_with_block(digest, context->state, context->count, m, block);
    wipe(context, sizeof *context);
    wipe_registers();
}

}  // namespace vmangle

extern "C" void check_system_time(unsigned char digest[16], MD5Context* context)
{
    vmangle::finish_keyed(digest, context, key_block_b(require_keys()));
}

extern "C" void list_mode_bits(unsigned char digest[16], MD5Context* context)
{
    vmangle::finish_keyed(digest, context, key_block_a(require_keys()));
}

// ---- Key table ----

extern "C" int VMangleKeysReady(char* why, std::size_t why_len)
{
    if (vmangle::key_table()) return 0;
    if (why && why_len > 0) snprintf(why, why_len, "%s", vmangle::key_table_reason());
    return -1;
}

extern "C" const char* VMangleKeyFile(void)
{
    return vmangle::default_key_file();
}

extern "C" const char* VMangleVersion(void)
{
    return VMANGLE_RELEASE;
}

// ---- Digest lines and debug channel ----

namespace {

constexpr int kSiteEndOfText = 503;
constexpr int kSiteNotSpace = 507;
constexpr int kSiteRange = 511;

using vmangle::kDigestPrefix;
using vmangle::kDigestPrefixLen;

}  // namespace

extern "C" {
int MD5DebugFD = -1;
}

namespace vmangle {

void MD5Error(const char* file, int site, const char* func, int value)
{
    if (MD5DebugFD == -1) return;
    char report[1024];
    snprintf(report, sizeof report, "%s.%d: %s failed: %d\n", file, site, func, value);
    report[1023] = '\0';
    if (write(MD5DebugFD, report, std::strlen(report)) < 0) {
    }
}

char* digest_to_line(const unsigned char digest[16], char* line, int size)
{
    // The prefix, then each byte as two lower-case hex digits followed by a blank, the last by the line
    // feed; the pair table instead of snprintf, which took 6% of signing a small file.
    char buf[VMANGLE_LINE_CHARS + 1];
    std::memcpy(buf, kDigestPrefix, kDigestPrefixLen);
    char* p = buf + kDigestPrefixLen;
    for (int k = 0; k < 16; ++k, p += 3) {
        std::memcpy(p, &kHexPairs.c[2 * digest[k]], 2);
        p[2] = k < 15 ? ' ' : '\n';
    }
    buf[VMANGLE_LINE_CHARS] = '\0';
    if (size <= 0) return nullptr;
    std::strncpy(line, buf, static_cast<std::size_t>(size) - 1);
    line[size - 1] = '\0';
    return line;
}

int line_to_digest(const char* line, unsigned char digest[16])
{
    if (std::strncmp(line, kDigestPrefix, kDigestPrefixLen) != 0) return -1;
    unsigned char bytes[16];
    const char* p = line + kDigestPrefixLen;
    for (auto& byte : bytes) {
        // Two hex digits and white space, as every written line has them: what strtol would give.
        int high = hex_digit(p[0]), low = high < 0 ? -1 : hex_digit(p[1]);
        if (low >= 0 && std::isspace(static_cast<unsigned char>(p[2]))) {
            byte = static_cast<unsigned char>(high << 4 | low);
            p += 3;
            continue;
        }
        char* t = nullptr;
        long value = std::strtol(p, &t, 16);
        if (*t == '\0') {
            vmangle::MD5Error(vmangle::kSourceName, kSiteEndOfText, "MD5LineToDigest", 0);
            return -1;
        }
        if (!std::isspace(static_cast<unsigned char>(*t))) {
            vmangle::MD5Error(vmangle::kSourceName, kSiteNotSpace, "MD5LineToDigest", static_cast<signed char>(*t));
            return -1;
        }
        if (value < 0 || value > 255) {
            vmangle::MD5Error(vmangle::kSourceName, kSiteRange, "MD5LineToDigest",
                              static_cast<int>(static_cast<std::uint32_t>(value)));
            return -1;
        }
        byte = static_cast<unsigned char>(value);
        p = t + 1;
    }
    std::memcpy(digest, bytes, sizeof bytes);
    return 0;
}

}  // namespace vmangle

extern "C" char* MD5DigestToLine(const unsigned char digest[16], char* line, int size)
{
    return vmangle::digest_to_line(digest, line, size);
}

extern "C" int MD5LineToDigest(const char* line, unsigned char digest[16])
{
    return vmangle::line_to_digest(line, digest);
}

// ---- Mangling ----

namespace {

// Lower-case hex of `in`, cut to `out_len` - 1 characters; the last byte of `out` is always zero.
int rehex(const unsigned char* in, int in_len, char* out, std::size_t out_len)
{
    if (out_len == 0) return in_len <= 0 ? 0 : 2;
    if (in_len <= 0) {
        out[0] = '\0';
        return 0;
    }
    std::size_t n = 2 * static_cast<std::size_t>(in_len);
    if (n > out_len - 1) n = out_len - 1;
    std::size_t whole = n / 2;
    std::size_t i = 0;
#if VMANGLE_SIMD_HEX
    for (; i + 16 <= whole; i += 16) vmangle::hex16(in + i, out + 2 * i);
#endif
    // put_hex's loop in place: called, it costs mangle_text 16 more bytes of frame and its unrolled tail.
    for (; i < whole; ++i) std::memcpy(out + 2 * i, &kHexPairs.c[2 * in[i]], 2);
    if (n % 2 != 0) out[n - 1] = kHexPairs.c[2 * in[whole]];
    out[n] = '\0';
    out[out_len - 1] = '\0';
    return 2;
}

// Decodes the `len` characters at `hex` (a count from a scan that stopped at the terminator) in pairs
// that strtol consumes whole; -1 for an odd count or a pair that fails. Nothing past them is read.
int unhex(const char* hex, std::size_t len, unsigned char* out)
{
    if (len % 2 != 0) return -1;
    std::size_t i = 0;
#if VMANGLE_SIMD_HEX
    // Runs of digits, all of a mangled string, sixteen characters at a time; the pairs from the first run
    // that holds another character on go one by one.
    while (i + 16 <= len && vmangle::unhex16(hex + i, out + i / 2)) i += 16;
#endif
    for (; i < len; i += 2) {
        // Two digits need no strtol; it judges every other pair.
        const char* p = hex + i;
        const int high = hex_digit(p[0]);
        const int low = hex_digit(p[1]);
        if ((high | low) >= 0) {
            out[i / 2] = static_cast<unsigned char>(high << 4 | low);
            continue;
        }
        char pair[3] = {p[0], p[1], '\0'};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        out[i / 2] = static_cast<unsigned char>(v & 0xff);
        if (end != pair + 2) return -1;
    }
    return static_cast<int>(len / 2);
}

// The length of `s`, or `limit` when it is longer; no byte past the terminator or the limit is read.
std::size_t bounded_strlen(const char* s, std::size_t limit)
{
#if VMANGLE_HAVE_STRNLEN
    return strnlen(s, limit);
#else
    std::size_t n = 0;
    while (n < limit && s[n] != '\0') ++n;
    return n;
#endif
}

// Longest message whose keyed digest fits two blocks: KEY_BLOCK_B, the 0x80 and the bit count follow it.
constexpr std::size_t kShortMessage = 55;

// The keyed digest of the `len` bytes at the start of `m`, `len` at most kShortMessage, from a fresh
// state: what QK_MD5Init, the updates and check_system_time give. `m` is wiped.
void keyed_short(unsigned char key[16], unsigned char (&m)[192], std::size_t len, const unsigned char* keys)
{
    const std::uint32_t count[2] = {static_cast<std::uint32_t>(8 * len), 0};
    std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};  // as QK_MD5Init
    finish_with_block(key, state, count, m, key_block_b(keys));
}

// Feeds `len` bytes to the engine, whose updates take fewer than 2^32 bytes each: a longer string goes
// in pieces of whole blocks.
void update_long(MD5Context* ctx, const char* s, std::size_t len)
{
    constexpr std::size_t kPiece = 0xFFFFFFC0;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    for (; len > kPiece; p += kPiece, len -= kPiece) vmangle::md5_update(ctx, p, static_cast<std::uint32_t>(kPiece));
    vmangle::md5_update(ctx, p, static_cast<std::uint32_t>(len));
}

// The key of block 0: the keyed digest of `first` followed by `second`, of any length.
void derive_first_key(unsigned char key[16], const char* first, const char* second, const unsigned char* keys)
{
    const std::size_t first_len = std::strlen(first);
    const std::size_t second_len = std::strlen(second);
    if (first_len <= kShortMessage && second_len <= kShortMessage - first_len) {
        unsigned char m[192];
        std::memcpy(m, first, first_len);
        std::memcpy(m + first_len, second, second_len);
        keyed_short(key, m, first_len + second_len, keys);
        return;
    }
    MD5Context ctx;
    vmangle::md5_init(&ctx);
    update_long(&ctx, first, first_len);
    update_long(&ctx, second, second_len);
    vmangle::finish_keyed(key, &ctx, key_block_b(keys));
}

// The key of the next block: the keyed digest of the block key followed by the block's 16 text bytes.
void derive_next_key(unsigned char key[16], const unsigned char plain[16], const unsigned char* keys)
{
    unsigned char m[192];
    std::memcpy(m, key, 16);
    std::memcpy(m + 16, plain, 16);
    keyed_short(key, m, 32, keys);
}

}  // namespace

namespace vmangle {

int mangle_text(const unsigned char* keys, const char* first, const char* second, const char* text, char* out,
                std::size_t out_len)
{
    if (!keys) {
        if (out_len >= 1) out[0] = '\0';
        return -1;
    }

    unsigned char key[16];
    derive_first_key(key, first, second, keys);

    unsigned char block[VMANGLE_TEXT_MAX + 1];
    std::memset(block, 0, sizeof block);
    std::strncpy(reinterpret_cast<char*>(block), text, VMANGLE_TEXT_MAX);
    block[VMANGLE_TEXT_MAX] = 0;

    unsigned char result[VMANGLE_TEXT_MAX];
    for (std::size_t b = 0; b < 4; ++b) {
        for (std::size_t j = 0; j < 16; ++j)
            result[16 * b + j] = static_cast<unsigned char>(key[j] ^ block[16 * b + j]);
        if (b < 3) derive_next_key(key, &block[16 * b], keys);
    }
    int r = rehex(result, VMANGLE_TEXT_MAX, out, out_len);
    wipe(key, sizeof key);
    wipe(block, sizeof block);
    wipe_registers();
    return r;
}

int unmangle_text(const unsigned char* keys, const char* first, const char* second, const char* hex, char* out)
{
    // The work buffer holds VMANGLE_TEXT_MAX bytes: a longer input is refused before a byte is decoded.
    const std::size_t hex_len = bounded_strlen(hex, VMANGLE_MANGLED_CHARS + 1);
    if (hex_len > VMANGLE_MANGLED_CHARS) return -1;
    if (!keys) return -1;

    unsigned char work[VMANGLE_TEXT_MAX];
    int n = unhex(hex, hex_len, work);
    if (n < 0) {
        wipe(work, sizeof work);
        return -1;
    }

    unsigned char key[16];
    derive_first_key(key, first, second, keys);
    // The text ends at its first zero byte; a block's key comes from the text of the block before.
    const auto len = static_cast<std::size_t>(n);
    std::size_t i = 0;
    for (; i < len; ++i) {
        if (i % 16 == 0 && i > 0) derive_next_key(key, reinterpret_cast<const unsigned char*>(&out[i - 16]), keys);
        out[i] = static_cast<char>(key[i % 16] ^ work[i]);
        if (out[i] == '\0') break;
    }
    if (i == len) out[len] = '\0';
    wipe(key, sizeof key);
    wipe(work, sizeof work);
    wipe_registers();
    return 0;
}

}  // namespace vmangle

extern "C" int get_final_config(const char* first, const char* second, const char* text, char* out, std::size_t out_len)
{
    return vmangle::mangle_text(vmangle::key_table(), first, second, text, out, out_len);
}

extern "C" int return_first_file(const char* first, const char* second, const char* hex, char* out)
{
    return vmangle::unmangle_text(vmangle::key_table(), first, second, hex, out);
}

// ---- Second key table ----

namespace {

const unsigned char* table_bytes(const vmangle_table* table)
{
    return reinterpret_cast<const unsigned char*>(table);
}

}  // namespace

extern "C" const vmangle_table* vmangle_internal_table_load(const char* path, char* why, std::size_t why_len)
{
    return reinterpret_cast<const vmangle_table*>(vmangle::load_key_table(path, why, why_len));
}

extern "C" void vmangle_internal_table_free(const vmangle_table* table)
{
    vmangle::free_key_table(table_bytes(table));
}

extern "C" int vmangle_internal_table_unmangle(const vmangle_table* table, const char* first, const char* second,
                                               const char* hex, char* out)
{
    return vmangle::unmangle_text(table_bytes(table), first, second, hex, out);
}
