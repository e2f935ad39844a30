// SPDX-License-Identifier: Apache-2.0
// The lower-case hexadecimal digits that the library's mangled strings and digest lines and the tool's
// output are written in, and the pair of them that stands for each byte value.
#ifndef VMANGLE_SHARED_HEX_ALPHABET_H
#define VMANGLE_SHARED_HEX_ALPHABET_H

#include <cstddef>
#include <cstring>

namespace vmangle {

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

// put_hex writes the two lower-case hex digits of each of the `n` bytes at `bytes` to `out` (2 * n
// characters, no terminating zero) and returns the end of what it wrote.
inline char* put_hex(const unsigned char* bytes, std::size_t n, char* out)
{
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, &kHexPairs.c[2 * bytes[i]], 2);
    return out + 2 * n;
}

}  // namespace vmangle

#endif  // VMANGLE_SHARED_HEX_ALPHABET_H
