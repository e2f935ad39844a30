// SPDX-License-Identifier: Apache-2.0
// The lower-case hexadecimal digits that the library's mangled strings and digest lines and the tool's
// output are written in.
#ifndef VMANGLE_SHARED_HEX_ALPHABET_H
#define VMANGLE_SHARED_HEX_ALPHABET_H

namespace vmangle {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace vmangle

#endif  // VMANGLE_SHARED_HEX_ALPHABET_H
