// The value of a hexadecimal digit, shared by the mangled-string decoder and the key-file reader.
#pragma once

#include <array>

namespace vmangle {

// The value of each hexadecimal digit of either case; -1 for every other byte.
inline constexpr auto kHexValues = [] {
    std::array<signed char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                      : static_cast<signed char>(-1);
    }
    return t;
}();

inline int hex_digit(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

}  // namespace vmangle
