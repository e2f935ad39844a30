// SPDX-License-Identifier: Apache-2.0
// Secret text read from standard input without leaving a copy behind.
#include "secret_input.h"

#include <cerrno>

#include <unistd.h>

namespace tool {

long read_line(char* buf, std::size_t cap, bool* longer)
{
    std::size_t len = 0;
    *longer = false;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0 || c == '\n') break;
        if (len == cap) {
            *longer = true;
            break;
        }
        buf[len++] = c;
    }
    buf[len] = '\0';
    return static_cast<long>(len);
}

}  // namespace tool
