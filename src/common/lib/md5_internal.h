// SPDX-License-Identifier: Apache-2.0
// The engine, the keyed finish, the digest-line codec and the debug report, as the library's own code
// calls them: bound inside the library, so that no function of a host under an exported name can take
// a call of the file digest over. The exported functions are thin entries to these.
#ifndef VMANGLE_LIB_MD5_INTERNAL_H
#define VMANGLE_LIB_MD5_INTERNAL_H

#include "vmangle.h"

#include <cstdint>

namespace vmangle {

// What QK_MD5Init, QK_MD5Update and QK_MD5Final do.
void md5_init(MD5Context* context);
void md5_update(MD5Context* context, const unsigned char* input, std::uint32_t inputLen);
void md5_final(unsigned char digest[VMANGLE_DIGEST_BYTES], MD5Context* context);

// The two halves of the key table.
inline const unsigned char* key_block_a(const unsigned char* keys)
{
    return keys;
}
inline const unsigned char* key_block_b(const unsigned char* keys)
{
    return keys + VMANGLE_KEY_TABLE_BYTES / 2;
}

// Finishes the digest in `context` with the 64 bytes of `block` fed last, as check_system_time does
// with KEY_BLOCK_B; the key bytes it moved leave no trace in the registers.
void finish_keyed(unsigned char digest[VMANGLE_DIGEST_BYTES], MD5Context* context, const unsigned char* block);

// What MD5DigestToLine and MD5LineToDigest do.
char* digest_to_line(const unsigned char digest[VMANGLE_DIGEST_BYTES], char* line, int size);
int line_to_digest(const char* line, unsigned char digest[VMANGLE_DIGEST_BYTES]);

// The file name of every failure report, whichever source makes it: callers know the sites by it.
constexpr char kSourceName[] = "md5c.cpp";

// Writes "<file>.<site>: <func> failed: <value>" to MD5DebugFD, unless that is -1.
void MD5Error(const char* file, int site, const char* func, int value);

}  // namespace vmangle

#endif  // VMANGLE_LIB_MD5_INTERNAL_H
