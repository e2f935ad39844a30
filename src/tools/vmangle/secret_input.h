// SPDX-License-Identifier: Apache-2.0
// Secret text read from a terminal or standard input without leaving a copy behind.
#ifndef VMANGLE_TOOL_SECRET_INPUT_H
#define VMANGLE_TOOL_SECRET_INPUT_H

#include "vmangle.h"

#include <cstddef>

namespace tool {

constexpr std::size_t kMaxText = VMANGLE_TEXT_MAX;  // the mangling covers this many bytes of a text

// What read_secret accepts besides a text of 1 to kMaxText bytes without a zero byte.
struct SecretRules {
    bool truncate = false;     // a longer text is cut to kMaxText bytes
    bool allow_empty = false;  // an empty text (or no input) is mangled
    bool keep_cr = false;      // a carriage return at the end belongs to the text
};

// read_secret reads the text to mangle into `buf`, terminated: when standard input is a terminal, after
// a prompt on the terminal, with echo off, twice, and the two entries must match; otherwise one line
// of standard input, with no prompt. Returns the text's length, or -1 after reporting why the text is
// refused or cannot be read. The terminal's mode is restored on return and when a signal ends or stops
// the process.
long read_secret(char (&buf)[kMaxText + 2], const SecretRules& rules);

}  // namespace tool

#endif
