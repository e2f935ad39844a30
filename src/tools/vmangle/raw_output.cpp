// SPDX-License-Identifier: Apache-2.0
// Bytes written out as they are: hex digits, and writes past stdio.
#include "raw_output.h"

#include "hex_alphabet.h"

#include <cerrno>

#include <unistd.h>

namespace tool {

char* to_hex(const unsigned char* bytes, std::size_t n, char* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = vmangle::kHexDigits[bytes[i] >> 4];
        *out++ = vmangle::kHexDigits[bytes[i] & 0xf];
    }
    return out;
}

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
