// SPDX-License-Identifier: Apache-2.0
// MD5 engine, keyed finalisations, digest lines with the debug channel, file digests and string mangling.
#include "attributes.h"
VMANGLE_USED static const char RCSid[] = "@(#)$Source: src/common/lib/md5c.cpp $ $Revision: " VMANGLE_RELEASE " $";
VMANGLE_USED static const char QK_STATIC_RELEASE_STR[] = "@(#)\nlibVmangle " VMANGLE_RELEASE;
VMANGLE_USED static const char* const RCSid_ptr = RCSid;
VMANGLE_USED static const char* const QK_STATIC_RELEASE_STR_ptr = QK_STATIC_RELEASE_STR;

#include "vmangle.h"

#include "cipher.h"
#include "hexdigit.h"
#include "keytable.h"
#include "second_table.h"
#include "text_file.h"
#include "wipe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// Every x86-64 processor has SSE2. Elsewhere, or built with VMANGLE_NO_SIMD (as the portable CI build
// is, so that the tests reach them), the scalar loops do all the work.
#if defined(__SSE2__) && !defined(VMANGLE_NO_SIMD)
#define VMANGLE_SIMD_HEX 1
#include <emmintrin.h>
#else
#define VMANGLE_SIMD_HEX 0
#endif

// The registers are cleared with inline assembly written for GCC and Clang on x86-64; a build by another
// compiler (Developer Studio) or for another processor leaves them as the computation left them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VMANGLE_WIPE_VECTOR_REGISTERS 1
#include <cpuid.h>
#else
#define VMANGLE_WIPE_VECTOR_REGISTERS 0
#endif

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
using vmangle::wipe;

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
constexpr std::uint32_t F(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr std::uint32_t H(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ (c ^ d); }
constexpr std::uint32_t I(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (b | ~d); }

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

extern "C" void QK_MD5Init(MD5Context* context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = 0;
    context->count[1] = 0;
}

extern "C" void QK_MD5Update(MD5Context* context, const unsigned char* input, std::uint32_t inputLen)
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

extern "C" void QK_MD5Final(unsigned char digest[16], MD5Context* context)
{
    unsigned char bits[8];
    encode_le(bits, context->count, 8);
    std::uint32_t index = (context->count[0] >> 3) & 0x3f;
    std::uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    QK_MD5Update(context, PADDING.data(), padLen);
    QK_MD5Update(context, bits, 8);
    encode_le(digest, context->state, 16);
    wipe(context, sizeof *context);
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

const unsigned char* key_block_a(const unsigned char* keys) { return keys; }
const unsigned char* key_block_b(const unsigned char* keys) { return keys + 64; }

#if VMANGLE_WIPE_VECTOR_REGISTERS
enum VectorRegisters { kUnknown, kSse, kAvx, kAvx512 };

// Which vector registers the processor has and the kernel saves: the sixteen of SSE; their upper halves
// with AVX; with AVX-512 also their upper quarters and sixteen more. Threads that race to find out
// store the same value.
VectorRegisters vector_registers()
{
    static int known = kUnknown;
    int kind = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (kind != kUnknown) return static_cast<VectorRegisters>(kind);
    kind = kSse;
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0) {
        unsigned xcr0, xcr0_high;
        __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
        if ((xcr0 & 0x06) == 0x06) {
            kind = kAvx;
            if (__get_cpuid_max(0, nullptr) >= 7) {
                __cpuid_count(7, 0, eax, ebx, ecx, edx);
                if ((ebx & bit_AVX512F) != 0 && (xcr0 & 0xe6) == 0xe6) kind = kAvx512;
            }
        }
    }
    __atomic_store_n(&known, kind, __ATOMIC_RELAXED);
    return static_cast<VectorRegisters>(kind);
}

#define VMANGLE_XMM_CLOBBERS                                                                                  \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15"
// The compiler keeps nothing in the sixteen registers that AVX-512 adds unless it targets AVX-512
// itself, and only then may they be named as clobbered.
#if defined(__AVX512F__)
#define VMANGLE_HIGH_XMM_CLOBBERS                                                                             \
    "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", \
        "xmm28", "xmm29", "xmm30", "xmm31"
#else
#define VMANGLE_HIGH_XMM_CLOBBERS
#endif
#endif

// Zeroes every vector register and every general register that a callee may change, but the result's.
// Key bytes pass through them (the copies into a block, the C library's memcpy, the words of a block
// key as it is applied), and what a keyed call leaves there goes into the next signal frame, context
// switch or core dump of the caller's thread, or onto its stack with a lazy-binding resolver. Keeping
// key bytes out of them is not in the library's hands: the compiler and the C library choose the
// registers of every copy. Built by another compiler than GCC or Clang (Developer Studio), or for
// another processor than x86-64, it does nothing.
void wipe_registers()
{
#if VMANGLE_WIPE_VECTOR_REGISTERS
    // rax is left alone: the caller's result goes there after this.
    __asm__ __volatile__(
        "xor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%esi, %%esi\n\txor %%edi, %%edi\n\t"
        "xor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\txor %%r11d, %%r11d"
        :
        :
        : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
    const VectorRegisters kind = vector_registers();
    if (kind == kSse) {
        __asm__ __volatile__(
            "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
            "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
            "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
            "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
            :
            :
            : VMANGLE_XMM_CLOBBERS);
        return;
    }
    // Unlike pxor, the VEX form also clears the upper halves (and, with AVX-512, quarters).
    __asm__ __volatile__(
        "vpxor %%xmm0, %%xmm0, %%xmm0\n\tvpxor %%xmm1, %%xmm1, %%xmm1\n\tvpxor %%xmm2, %%xmm2, %%xmm2\n\t"
        "vpxor %%xmm3, %%xmm3, %%xmm3\n\tvpxor %%xmm4, %%xmm4, %%xmm4\n\tvpxor %%xmm5, %%xmm5, %%xmm5\n\t"
        "vpxor %%xmm6, %%xmm6, %%xmm6\n\tvpxor %%xmm7, %%xmm7, %%xmm7\n\tvpxor %%xmm8, %%xmm8, %%xmm8\n\t"
        "vpxor %%xmm9, %%xmm9, %%xmm9\n\tvpxor %%xmm10, %%xmm10, %%xmm10\n\tvpxor %%xmm11, %%xmm11, %%xmm11\n\t"
        "vpxor %%xmm12, %%xmm12, %%xmm12\n\tvpxor %%xmm13, %%xmm13, %%xmm13\n\tvpxor %%xmm14, %%xmm14, %%xmm14\n\t"
        "vpxor %%xmm15, %%xmm15, %%xmm15"
        :
        :
        : VMANGLE_XMM_CLOBBERS);
    // The C library's AVX-512 memcpy copies through these.
    if (kind == kAvx512)
        __asm__ __volatile__(
            "vpxord %%xmm16, %%xmm16, %%xmm16\n\tvpxord %%xmm17, %%xmm17, %%xmm17\n\t"
            "vpxord %%xmm18, %%xmm18, %%xmm18\n\tvpxord %%xmm19, %%xmm19, %%xmm19\n\t"
            "vpxord %%xmm20, %%xmm20, %%xmm20\n\tvpxord %%xmm21, %%xmm21, %%xmm21\n\t"
            "vpxord %%xmm22, %%xmm22, %%xmm22\n\tvpxord %%xmm23, %%xmm23, %%xmm23\n\t"
            "vpxord %%xmm24, %%xmm24, %%xmm24\n\tvpxord %%xmm25, %%xmm25, %%xmm25\n\t"
            "vpxord %%xmm26, %%xmm26, %%xmm26\n\tvpxord %%xmm27, %%xmm27, %%xmm27\n\t"
            "vpxord %%xmm28, %%xmm28, %%xmm28\n\tvpxord %%xmm29, %%xmm29, %%xmm29\n\t"
            "vpxord %%xmm30, %%xmm30, %%xmm30\n\tvpxord %%xmm31, %%xmm31, %%xmm31"
            :
            :
            : VMANGLE_HIGH_XMM_CLOBBERS);
#endif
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

// Finishes a keyed digest; the key bytes it moved leave no trace in the registers.
void finish_keyed(unsigned char digest[16], MD5Context* context, const unsigned char* block)
{
    unsigned char m[192];
    // The whole buffer in one fixed-size copy: the block overwrites what lies past the message.
    std::memcpy(m, context->buffer, sizeof context->buffer);
    finish_with_block(digest, context->state, context->count, m, block);
    wipe(context, sizeof *context);
    wipe_registers();
}

}  // namespace

extern "C" void check_system_time(unsigned char digest[16], MD5Context* context)
{
    finish_keyed(digest, context, key_block_b(require_keys()));
}

extern "C" void list_mode_bits(unsigned char digest[16], MD5Context* context)
{
    finish_keyed(digest, context, key_block_a(require_keys()));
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

constexpr char kSourceName[] = "md5c.cpp";
constexpr int kSiteEndOfText = 503;
constexpr int kSiteNotSpace = 507;
constexpr int kSiteRange = 511;

using vmangle::kDigestPrefix;
using vmangle::kDigestPrefixLen;

void MD5Error(const char* file, int lineno, const char* func, int value)
{
    if (MD5DebugFD == -1) return;
    char report[1024];
    snprintf(report, sizeof report, "%s.%d: %s failed: %d\n", file, lineno, func, value);
    report[1023] = '\0';
    if (write(MD5DebugFD, report, std::strlen(report)) < 0) {
    }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The two lower-case hex characters of each byte value, high four bits first.
struct HexPairs {
    char c[512];
};
constexpr HexPairs make_hex_pairs()
{
    HexPairs t{};
    for (int v = 0; v < 256; ++v) {
        t.c[2 * v] = kHexDigits[v >> 4];
        t.c[2 * v + 1] = kHexDigits[v & 0xf];
    }
    return t;
}
constexpr HexPairs kHexPairs = make_hex_pairs();

}  // namespace

extern "C" {
int MD5DebugFD = -1;
}

extern "C" char* MD5DigestToLine(const unsigned char digest[16], char* line, int size)
{
    // The prefix, then each byte as two lower-case hex digits followed by a blank, the last by the line
    // feed; the pair table instead of snprintf, which took 6% of signing a small file.
    char buf[62];
    std::memcpy(buf, kDigestPrefix, kDigestPrefixLen);
    char* p = buf + kDigestPrefixLen;
    for (int k = 0; k < 16; ++k, p += 3) {
        std::memcpy(p, &kHexPairs.c[2 * digest[k]], 2);
        p[2] = k < 15 ? ' ' : '\n';
    }
    buf[61] = '\0';
    if (size <= 0) return nullptr;
    std::strncpy(line, buf, static_cast<std::size_t>(size) - 1);
    line[size - 1] = '\0';
    return line;
}

extern "C" int MD5LineToDigest(const char* line, unsigned char digest[16])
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
            MD5Error(kSourceName, kSiteEndOfText, "MD5LineToDigest", 0);
            return -1;
        }
        if (!std::isspace(static_cast<unsigned char>(*t))) {
            MD5Error(kSourceName, kSiteNotSpace, "MD5LineToDigest", static_cast<signed char>(*t));
            return -1;
        }
        if (value < 0 || value > 255) {
            MD5Error(kSourceName, kSiteRange, "MD5LineToDigest",
                     static_cast<int>(static_cast<std::uint32_t>(value)));
            return -1;
        }
        byte = static_cast<unsigned char>(value);
        p = t + 1;
    }
    std::memcpy(digest, bytes, sizeof bytes);
    return 0;
}

// ---- File digest ----

namespace {

constexpr int kSiteNoKeys = 586;   // keyed, without a key table
constexpr int kSiteSeek = 588;    // not a regular file, or a seek or stat failed
constexpr int kSiteRead = 590;    // the digest pass or the read of the last byte failed
constexpr int kSiteChanged = 592; // the file's length or last byte changed since the digest pass
constexpr int kSiteWrite = 594;
constexpr int kSiteFlush = 599;
constexpr int kSiteKept = 601;    // a failed append left bytes of its own in the file
constexpr int kSiteOpenLine = 603; // the file ends inside a piece that starts as a digest line

// The digest of the pieces of `fp`, finished with KEY_BLOCK_B when `keys` is not null; as
// vmangle::digest_text.
int digest_file(FILE* fp, const unsigned char* keys, bool end_line, unsigned char digest[16],
                unsigned char found_digest[16], int* found, vmangle::Extent* seen)
{
    MD5Context ctx;
    QK_MD5Init(&ctx);
    const int r = vmangle::digest_text(fp, end_line, &ctx, found_digest, found, seen);
    if (keys)
        finish_keyed(digest, &ctx, key_block_b(keys));
    else
        QK_MD5Final(digest, &ctx);
    return r;
}

// Digests `fp` and appends its digest line, finished with KEY_BLOCK_B when `keys` is not null.
vmangle::Outcome append_digest_line(FILE* fp, const unsigned char* keys)
{
    unsigned char digest[16];
    unsigned char found_digest[16];
    int found = 0;
    vmangle::Extent seen;
    if (digest_file(fp, keys, true, digest, found_digest, &found, &seen) != 0)
        return {vmangle::Outcome::kRead, -1, errno};
    // A digest line cut short (a full disk) would be ended and signed as text, and the file would then
    // verify for good with the broken line in it.
    if (seen.open_digest_line) return {vmangle::Outcome::kOpenLine, -1, EBADMSG};

    // A last line without its line feed would swallow the digest line: the digest pass counted one, and
    // it goes out with the line, in one write.
    char text[128];
    std::size_t n = seen.length > 0 && seen.last != '\n' ? 1 : 0;
    text[0] = '\n';
    MD5DigestToLine(digest, text + n, static_cast<int>(sizeof text - n));
    return vmangle::append_at_end(fp, seen, text);
}

// Reports a failure of MD5AppendDigest, once, at the site of its step, and leaves the failing call's
// errno for the caller.
int append_failed(const vmangle::Outcome& o)
{
    static constexpr int kSites[] = {0, kSiteSeek, kSiteRead, kSiteChanged, kSiteWrite, kSiteFlush, kSiteKept,
                                     kSiteOpenLine};
    MD5Error(kSourceName, kSites[o.step], "MD5AppendDigest", o.value);
    if (o.error != 0) errno = o.error;
    return -1;
}

}  // namespace

extern "C" int MD5TextFileDigest(FILE* fp, int keyed, unsigned char digest[16], unsigned char found_digest[16],
                                 int* found)
{
    const unsigned char* keys = nullptr;
    if (keyed && !(keys = vmangle::key_table())) return -1;
    vmangle::Extent seen;
    return digest_file(fp, keys, false, digest, found_digest, found, &seen);
}

extern "C" int MD5AppendDigest(FILE* fp, int keyed)
{
    const unsigned char* keys = nullptr;
    if (keyed && !(keys = vmangle::key_table())) {
        MD5Error(kSourceName, kSiteNoKeys, "MD5AppendDigest", -1);
        return -1;
    }
    vmangle::Outcome o = vmangle::check_appendable(fp);
    if (o.step == vmangle::Outcome::kDone) o = append_digest_line(fp, keys);
    return o.step == vmangle::Outcome::kDone ? 0 : append_failed(o);
}

extern "C" int MD5VerifyDigest(FILE* fp, int keyed)
{
    unsigned char digest[16];
    unsigned char found_digest[16];
    int found = 0;
    if (MD5TextFileDigest(fp, keyed, digest, found_digest, &found) != 0) return -1;
    if (!found) return 2;
    // Constant time: the position of the first differing byte must not show in the timing.
    unsigned diff = 0;
    for (std::size_t i = 0; i < sizeof digest; ++i) diff |= static_cast<unsigned>(digest[i] ^ found_digest[i]);
    return diff == 0 ? 0 : 1;
}

// ---- Mangling ----

namespace {

#if VMANGLE_SIMD_HEX
// The 32 lower-case hex characters of 16 bytes, high four bits first.
inline void hex16(const unsigned char* in, char* out)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const auto chars = [](__m128i d) {
        const __m128i letter = _mm_cmpgt_epi8(d, _mm_set1_epi8(9));
        return _mm_add_epi8(_mm_add_epi8(d, _mm_set1_epi8('0')), _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
    };
    const __m128i high = chars(_mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i low = chars(_mm_and_si128(v, nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
}

// The 8 bytes that 16 characters stand for when every one is a hex digit of either case; false, with
// nothing stored, when one is not.
inline bool unhex16(const char* hex, unsigned char* out)
{
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex));
    // Unsigned differences: below 10 from '0' for a digit, below 6 from 'a' for a letter of either case.
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xffff) return false;
    const __m128i v = _mm_or_si128(_mm_and_si128(is_digit, digit),
                                   _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a pair, its first character in the low byte: the byte is high << 4 | low.
    const __m128i bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), 4), _mm_srli_epi16(v, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
    return true;
}
#endif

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
    for (; i + 16 <= whole; i += 16) hex16(in + i, out + 2 * i);
#endif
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
    while (i + 16 <= len && unhex16(hex + i, out + i / 2)) i += 16;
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

constexpr std::size_t kMaxHex = 128;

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
    for (; len > kPiece; p += kPiece, len -= kPiece) QK_MD5Update(ctx, p, static_cast<std::uint32_t>(kPiece));
    QK_MD5Update(ctx, p, static_cast<std::uint32_t>(len));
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
    QK_MD5Init(&ctx);
    update_long(&ctx, first, first_len);
    update_long(&ctx, second, second_len);
    finish_keyed(key, &ctx, key_block_b(keys));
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

    unsigned char block[65];
    std::memset(block, 0, sizeof block);
    std::strncpy(reinterpret_cast<char*>(block), text, 64);
    block[64] = 0;

    unsigned char result[64];
    for (std::size_t b = 0; b < 4; ++b) {
        for (std::size_t j = 0; j < 16; ++j) result[16 * b + j] = static_cast<unsigned char>(key[j] ^ block[16 * b + j]);
        if (b < 3) derive_next_key(key, &block[16 * b], keys);
    }
    int r = rehex(result, 64, out, out_len);
    wipe(key, sizeof key);
    wipe(block, sizeof block);
    wipe_registers();
    return r;
}

int unmangle_text(const unsigned char* keys, const char* first, const char* second, const char* hex, char* out)
{
    // The work buffer holds 64 bytes: a longer input is refused before a byte is decoded.
    const std::size_t hex_len = bounded_strlen(hex, kMaxHex + 1);
    if (hex_len > kMaxHex) return -1;
    if (!keys) return -1;

    unsigned char work[64];
    int n = unhex(hex, hex_len, work);
    if (n < 0) {
        wipe(work, sizeof work);
        return -1;
    }

    unsigned char key[16];
    derive_first_key(key, first, second, keys);
    if (n == 0) {
        out[0] = '\0';
    } else {
        auto len = static_cast<std::size_t>(n);
        bool ended = false;
        for (std::size_t b = 0; b < 4 && 16 * b < len && !ended; ++b) {
            for (std::size_t j = 0; j < 16 && 16 * b + j < len; ++j) {
                auto c = static_cast<unsigned char>(key[j] ^ work[16 * b + j]);
                out[16 * b + j] = static_cast<char>(c);
                if (c == 0) {
                    ended = true;
                    break;
                }
            }
            if (!ended && 16 * b + 16 < len)
                derive_next_key(key, reinterpret_cast<const unsigned char*>(&out[16 * b]), keys);
        }
        if (!ended) out[len] = '\0';
    }
    wipe(key, sizeof key);
    wipe(work, sizeof work);
    wipe_registers();
    return 0;
}

}  // namespace vmangle

extern "C" int get_final_config(const char* first, const char* second, const char* text, char* out,
                                std::size_t out_len)
{
    return vmangle::mangle_text(vmangle::key_table(), first, second, text, out, out_len);
}

extern "C" int return_first_file(const char* first, const char* second, const char* hex, char* out)
{
    return vmangle::unmangle_text(vmangle::key_table(), first, second, hex, out);
}

// ---- Second key table ----

namespace {

const unsigned char* table_bytes(const vmangle_table* table) { return reinterpret_cast<const unsigned char*>(table); }

}  // namespace

extern "C" const vmangle_table* vmangle_internal_table_load(const char* path, char* why, std::size_t why_len)
{
    return reinterpret_cast<const vmangle_table*>(vmangle::load_key_table(path, why, why_len));
}

extern "C" void vmangle_internal_table_free(const vmangle_table* table)
{
    vmangle::free_key_table(table_bytes(table));
}

extern "C" int vmangle_internal_table_file_digest(const vmangle_table* table, FILE* fp, unsigned char digest[16],
                                                  unsigned char found_digest[16], int* found)
{
    if (!table) return -1;
    vmangle::Extent seen;
    return digest_file(fp, table_bytes(table), false, digest, found_digest, found, &seen);
}

extern "C" int vmangle_internal_table_unmangle(const vmangle_table* table, const char* first, const char* second,
                                               const char* hex, char* out)
{
    return vmangle::unmangle_text(table_bytes(table), first, second, hex, out);
}
