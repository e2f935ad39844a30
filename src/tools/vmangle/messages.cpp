// SPDX-License-Identifier: Apache-2.0
// One-line messages on standard error.
#include "messages.h"

#include "escape.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

}  // namespace tool
