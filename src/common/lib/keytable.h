// SPDX-License-Identifier: Apache-2.0
// The key table: KEY_BLOCK_A and KEY_BLOCK_B, loaded once per process from the deployment's key file,
// and further tables loaded from named files beside it.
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

// load_key_table loads a key table of its own from the key file `path`, checked and held as the table of
// key_table is: the same owner, mode and size checks, a page of its own kept out of core dumps and swap
// where the system allows, read-only once loaded. Returns its 128 bytes, for free_key_table to wipe and
// release, or nullptr with the reason in `why`, terminated and cut to `why_len`.
const unsigned char* load_key_table(const char* path, char* why, std::size_t why_len) noexcept;

// free_key_table wipes and releases a table that load_key_table gave; nullptr is ignored.
void free_key_table(const unsigned char* table) noexcept;

// key_table_reason gives the one-line reason of a failed load, or "" after a good one.
const char* key_table_reason() noexcept;

// default_key_file gives the built-in path, read when the environment names no key file.
const char* default_key_file() noexcept;

}  // namespace vmangle

#endif
