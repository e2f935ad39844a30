// SPDX-License-Identifier: Apache-2.0
// One line read a byte at a time, so that no copy is left in a stdio buffer.
#ifndef VMANGLE_TOOL_LINE_INPUT_H
#define VMANGLE_TOOL_LINE_INPUT_H

#include <cstddef>

namespace tool {

// read_line_from reads one line of `fd` into `buf` (without its line feed, terminated), a byte at a
// time so that no copy is left in a stdio buffer and nothing past the line is consumed. Reads at most
// `cap` bytes (`buf` holds cap + 1); `*longer` tells that the line goes on beyond them. With `to_end`,
// the rest of a longer line is read and dropped, so that it is not left to whatever reads the terminal
// next. Returns the length, or -1 on a read error.
long read_line_from(int fd, char* buf, std::size_t cap, bool* longer, bool to_end);

// read_line reads one line of standard input as read_line_from does, leaving the rest of a longer line.
long read_line(char* buf, std::size_t cap, bool* longer);

}  // namespace tool

#endif
