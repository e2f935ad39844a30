// SPDX-License-Identifier: Apache-2.0
// The mangling of short strings, as the library's own code calls it: bound inside the library, so that
// no function of a host under the exported names can take the natives' calls over.
#ifndef VMANGLE_LIB_CIPHER_H
#define VMANGLE_LIB_CIPHER_H

#include <cstddef>

namespace vmangle {

// What get_final_config and return_first_file do, under the key table `keys` (128 bytes, KEY_BLOCK_A
// first); a null `keys`, a table that could not be had, fails them as a missing key table does.
int mangle_text(const unsigned char* keys, const char* first, const char* second, const char* text, char* out,
                std::size_t out_len);
int unmangle_text(const unsigned char* keys, const char* first, const char* second, const char* hex, char* out);

}  // namespace vmangle

#endif  // VMANGLE_LIB_CIPHER_H
