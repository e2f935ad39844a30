// SPDX-License-Identifier: Apache-2.0
// Bytes written out as they are: hex digits, and writes past stdio.
#ifndef VMANGLE_TOOL_RAW_OUTPUT_H
#define VMANGLE_TOOL_RAW_OUTPUT_H

#include <cstddef>

namespace tool {

// to_hex writes the two lower-case hex digits of each of the `n` bytes of `bytes` to `out` (2 * n chars,
// no terminating zero) and returns the end of what it wrote.
char* to_hex(const unsigned char* bytes, std::size_t n, char* out);

// write_all writes `len` bytes of `data` to `fd` past stdio, so that no copy lingers in a buffer; false
// with errno set on a write error.
bool write_all(int fd, const void* data, std::size_t len);

}  // namespace tool

#endif
