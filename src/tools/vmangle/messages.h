// SPDX-License-Identifier: Apache-2.0
// Exit codes, and one-line messages on standard error.
#ifndef VMANGLE_TOOL_MESSAGES_H
#define VMANGLE_TOOL_MESSAGES_H

#include "shared/attributes.h"

#include <string>

namespace tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitError = 2;

// error prints "vmangle: " and the formatted message as one line on standard error, in one write: its
// control characters escaped, and a message longer than the line's 4096 bytes cut at a character
// boundary and ended with "...". errno is kept.
VMANGLE_PRINTF(1, 2) void error(const char* fmt, ...);

// shown returns `s`, a name or a word from the command line, fit for a message: control characters and
// the backslash escaped, and a long one shortened in the middle so that the rest of the line survives.
std::string shown(const char* s);

// file_error reports `what` went wrong with the file `name`, with the reason for `err` when it is not 0.
void file_error(const char* name, const char* what, int err);

}  // namespace tool

#endif
