// SPDX-License-Identifier: Apache-2.0
// The value of a hexadecimal digit, shared by the mangled-string decoder and the key-file reader.
#ifndef VMANGLE_LIB_HEXDIGIT_H
#define VMANGLE_LIB_HEXDIGIT_H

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

inline int hex_digit(char c) { return kHexValues.v[static_cast<unsigned char>(c)]; }

}  // namespace vmangle

#endif
