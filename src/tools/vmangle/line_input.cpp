// SPDX-License-Identifier: Apache-2.0
// One line read a byte at a time, so that no copy is left in a stdio buffer.
#include "line_input.h"

#include <cerrno>

#include <unistd.h>

namespace tool {

long read_line_from(int fd, char* buf, std::size_t cap, bool* longer, bool to_end)
{
    std::size_t len = 0;
    *longer = false;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0 || c == '\n') break;
        if (len < cap) {
            buf[len++] = c;
            continue;
        }
        *longer = true;
        if (!to_end) break;
    }
    buf[len] = '\0';
    return static_cast<long>(len);
}

long read_line(char* buf, std::size_t cap, bool* longer)
{
    return read_line_from(STDIN_FILENO, buf, cap, longer, false);
}

}  // namespace tool
