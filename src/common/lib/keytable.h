// SPDX-License-Identifier: Apache-2.0
// The key table: KEY_BLOCK_A and KEY_BLOCK_B, loaded once per process from the deployment's key file.
#ifndef VMANGLE_LIB_KEYTABLE_H
#define VMANGLE_LIB_KEYTABLE_H

#include "vmangle.h"

#include <cstddef>

namespace vmangle {

constexpr std::size_t kKeyTableSize = VMANGLE_KEY_TABLE_BYTES;
constexpr std::size_t kKeyFileMaxSize = 16384;

// parse_key_text reads key-file text: exactly 256 hex digits, white space ignored, lines whose first
// non-blank character is '#' skipped. Returns 0 with `table` filled, or -1 with a reason (never showing
// a key digit) in `why`, terminated and cut to `why_len`; `table` is then unspecified.
int parse_key_text(const char* text, std::size_t len, unsigned char table[kKeyTableSize], char* why,
                   std::size_t why_len) noexcept;

// key_table gives the kKeyTableSize loaded bytes (KEY_BLOCK_A first), or nullptr when they cannot be had; the first
// call loads them, and every later call sees the same outcome.
const unsigned char* key_table() noexcept;

// key_table_reason gives the one-line reason of a failed load, or "" after a good one.
const char* key_table_reason() noexcept;

// default_key_file gives the built-in path, read when the environment names no key file.
const char* default_key_file() noexcept;

}  // namespace vmangle

#endif
