// SPDX-License-Identifier: Apache-2.0
// Bytes written out past stdio, so that no copy lingers in a buffer.
#include "raw_output.h"

#include <cerrno>

#include <unistd.h>

namespace tool {

bool write_all(int fd, const void* data, std::size_t len)
{
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tool
