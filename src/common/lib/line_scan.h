// SPDX-License-Identifier: Apache-2.0
// The read pass's search for the digest-line prefix, and its count of lines.
#ifndef VMANGLE_LIB_LINE_SCAN_H
#define VMANGLE_LIB_LINE_SCAN_H

#include "shared/piece_rule.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

// A search for 'V' with the C library's memchr is the fastest way past text with few of them, and the
// slowest past text with many: a call for each. So a few calls go first, and past as many 'V's that
// start no prefix, vectors compare 16 or 32 positions at a time with the prefix's first four bytes, at
// the same speed whatever the text holds: SSE2 on every x86-64 processor, AVX2 where the processor and
// the kernel have it. Built by another compiler than GCC or Clang, for another processor, or with
// VMANGLE_NO_SIMD (as the portable CI build is, so that the tests reach it), the calls do all the work.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VMANGLE_NO_SIMD)
#define VMANGLE_SIMD_SCAN 1
#include "saved_registers.h"

#include <cpuid.h>
#include <immintrin.h>
// Lets one function use AVX2 in a build for any x86-64 processor; it runs only where the probe allows.
#define VMANGLE_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VMANGLE_SIMD_SCAN 0
#endif

namespace vmangle {

// Where the digest-line prefix first starts in [p, to) with all of it before `to`, looked for with at
// most `calls` calls of memchr; null when it starts nowhere there, with `p` moved to `to`, or when the
// calls ran out first, with `p` moved to where the search goes on.
inline const char* scalar_prefix(const char*& p, const char* to, unsigned calls)
{
    for (; calls > 0 && to - p >= 2; --calls) {
        const char* v = static_cast<const char*>(std::memchr(p + 1, 'V', static_cast<std::size_t>(to - p - 1)));
        if (!v) break;
        p = v;
        if (v[-1] == '#' && starts_as_digest_line(v - 1, static_cast<std::size_t>(to - v + 1))) return v - 1;
    }
    if (calls > 0) p = to;
    return nullptr;
}

// As many calls as the search may need: one per byte.
constexpr unsigned kAllCalls = ~0u;

#if VMANGLE_SIMD_SCAN
// Of the positions p + i for each bit i of `hits`, the first where the whole prefix starts before `to`, or
// null.
inline const char* first_prefix(unsigned hits, const char* p, const char* to)
{
    for (; hits != 0; hits &= hits - 1) {
        const char* at = p + __builtin_ctz(hits);
        if (starts_as_digest_line(at, static_cast<std::size_t>(to - at))) return at;
    }
    return nullptr;
}

// Where the digest-line prefix first starts in [p, to) with all of it before `to`, or null, 16
// positions at a time: the bytes at p to p + 3 compared with "#VMD". Lines that start with "#V" alone,
// as commented-out upper-case settings do, go by as fast as any.
inline const char* sse2_prefix(const char* p, const char* to)
{
    const __m128i hash = _mm_set1_epi8('#'), v = _mm_set1_epi8('V'), m = _mm_set1_epi8('M'), d = _mm_set1_epi8('D');
    for (; to - p >= 19; p += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3));
        const __m128i at = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(p0, hash), _mm_cmpeq_epi8(p1, v)),
                                         _mm_and_si128(_mm_cmpeq_epi8(p2, m), _mm_cmpeq_epi8(p3, d)));
        if (const char* q = first_prefix(static_cast<unsigned>(_mm_movemask_epi8(at)), p, to)) return q;
    }
    return scalar_prefix(p, to, kAllCalls);
}

// The same, 32 positions at a time.
VMANGLE_TARGET_AVX2 inline const char* avx2_prefix(const char* p, const char* to)
{
    const __m256i hash = _mm256_set1_epi8('#'), v = _mm256_set1_epi8('V'), m = _mm256_set1_epi8('M'),
                  d = _mm256_set1_epi8('D');
    for (; to - p >= 35; p += 32) {
        const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        const __m256i p3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
        const __m256i at = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(p0, hash), _mm256_cmpeq_epi8(p1, v)),
                                            _mm256_and_si256(_mm256_cmpeq_epi8(p2, m), _mm256_cmpeq_epi8(p3, d)));
        if (const char* q = first_prefix(static_cast<unsigned>(_mm256_movemask_epi8(at)), p, to)) return q;
    }
    return sse2_prefix(p, to);
}

// Whether the processor has AVX2 and the kernel saves the upper halves of its registers. Threads that
// race to find out store the same value.
inline bool avx2_usable()
{
    static int known = -1;
    int usable = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (usable >= 0) return usable != 0;
    usable = 0;
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && __get_cpuid_max(0, nullptr) >= 7) {
        unsigned xcr0 = saved_register_state(ecx);
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        usable = (xcr0 & 0x06) == 0x06 && (ebx & bit_AVX2) != 0;
    }
    __atomic_store_n(&known, usable, __ATOMIC_RELAXED);
    return usable != 0;
}
#endif

// Where the digest-line prefix first starts in [p, to) with all of it before `to`, or null.
inline const char* find_prefix(const char* p, const char* to)
{
#if VMANGLE_SIMD_SCAN
    if (const char* q = scalar_prefix(p, to, 8)) return q;
    return avx2_usable() ? avx2_prefix(p, to) : sse2_prefix(p, to);
#else
    return scalar_prefix(p, to, kAllCalls);
#endif
}

// How many line feeds [p, to) holds: what the pass counts to name the lines it tells of, at a small
// part of the cost of the digest.
inline std::size_t line_feeds(const char* p, const char* to)
{
    std::size_t n = 0;
#if VMANGLE_SIMD_SCAN
    const __m128i nl = _mm_set1_epi8('\n');
    while (to - p >= 16) {
        // Each byte of `counts` counts up to 255 before they are summed.
        const char* stop = p + std::min<std::ptrdiff_t>((to - p) / 16, 255) * 16;
        __m128i counts = _mm_setzero_si128();
        for (; p < stop; p += 16)
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl));
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    return n + static_cast<std::size_t>(std::count(p, to, '\n'));
}

}  // namespace vmangle

#endif  // VMANGLE_LIB_LINE_SCAN_H
