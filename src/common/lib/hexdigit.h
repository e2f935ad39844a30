// SPDX-License-Identifier: Apache-2.0
// Hexadecimal digits: the value of each, shared by the mangled-string decoder and the key-file reader,
// and the SSE2 forms of the pairs of hex_alphabet.h and of their values, sixteen bytes at a time.
#ifndef VMANGLE_LIB_HEXDIGIT_H
#define VMANGLE_LIB_HEXDIGIT_H

#include "shared/hex_alphabet.h"

// Every x86-64 processor has SSE2. Elsewhere, or built with VMANGLE_NO_SIMD (as the portable CI build
// is, so that the tests reach them), the scalar loops do all the work.
#if defined(__SSE2__) && !defined(VMANGLE_NO_SIMD)
#define VMANGLE_SIMD_HEX 1
#include <emmintrin.h>
#else
#define VMANGLE_SIMD_HEX 0
#endif

namespace vmangle {

struct HexValues {
    signed char v[256];
};

// The value of each hexadecimal digit of either case; -1 for every other byte.
constexpr HexValues make_hex_values()
{
    HexValues t{};
    for (int c = 0; c < 256; ++c) {
        t.v[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                        : static_cast<signed char>(-1);
    }
    return t;
}

constexpr HexValues kHexValues = make_hex_values();

inline int hex_digit(char c)
{
    return kHexValues.v[static_cast<unsigned char>(c)];
}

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
    const __m128i v =
        _mm_or_si128(_mm_and_si128(is_digit, digit), _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a pair, its first character in the low byte: the byte is high << 4 | low.
    const __m128i bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), 4), _mm_srli_epi16(v, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
    return true;
}
#endif

}  // namespace vmangle

#endif
