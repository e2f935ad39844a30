// SPDX-License-Identifier: Apache-2.0
// Secret text read from standard input without leaving a copy behind.
#pragma once

#include <cstddef>

namespace tool {

// read_line reads one line of standard input into `buf` (without its line feed, terminated), a byte at
// a time so that no copy is left in a stdio buffer and nothing past the line is consumed. Reads at most
// `cap` bytes (`buf` holds cap + 1); `*longer` tells that the line goes on beyond them. Returns the
// length, or -1 on a read error.
long read_line(char* buf, std::size_t cap, bool* longer);

}  // namespace tool
