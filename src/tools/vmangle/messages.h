// SPDX-License-Identifier: Apache-2.0
// Exit codes, one-line messages on standard error, hex digits and unbuffered writes.
#ifndef VMANGLE_TOOL_MESSAGES_H
#define VMANGLE_TOOL_MESSAGES_H

#include "attributes.h"

#include <cstddef>
#include <string>

namespace tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitError = 2;

// error prints "vmangle: " and the formatted message as one line on standard error.
VMANGLE_PRINTF(1, 2) void error(const char* fmt, ...);

// shown returns `s`, a name or a word from the command line, fit for a message: control characters and
// the backslash escaped, and a long one shortened in the middle so that the rest of the line survives.
std::string shown(const char* s);

// file_error reports `what` went wrong with the file `name`, with the reason for `err` when it is not 0.
void file_error(const char* name, const char* what, int err);

// keys_ready tells whether the key table is loaded; if not, its reason is reported once.
bool keys_ready();

// to_hex writes the two lower-case hex digits of each of the `n` bytes of `bytes` to `out` (2 * n chars,
// no terminating zero) and returns the end of what it wrote.
char* to_hex(const unsigned char* bytes, std::size_t n, char* out);

// write_all writes `len` bytes of `data` to `fd` past stdio, so that no copy lingers in a buffer; false
// with errno set on a write error.
bool write_all(int fd, const void* data, std::size_t len);

}  // namespace tool

#endif
