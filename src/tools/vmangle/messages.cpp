// SPDX-License-Identifier: Apache-2.0
// Exit codes, one-line messages on standard error, hex digits and unbuffered writes.
#include "messages.h"

#include "escape.h"
#include "vmangle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace tool {

void error(const char* fmt, ...)
{
    std::fputs("vmangle: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

std::string shown(const char* s)
{
    char buf[256];  // room for any usual path; a longer one keeps both ends
    vmangle::escape_name(buf, sizeof buf, s);
    return buf;
}

void file_error(const char* name, const char* what, int err)
{
    std::string n = shown(name);
    if (err)
        error("%s: %s: %s", n.c_str(), what, std::strerror(err));
    else
        error("%s: %s", n.c_str(), what);
}

bool keys_ready()
{
    char why[512];
    if (VMangleKeysReady(why, sizeof why) == 0) return true;
    error("%s", why);
    return false;
}

char* to_hex(const unsigned char* bytes, std::size_t n, char* out)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0xf];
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
