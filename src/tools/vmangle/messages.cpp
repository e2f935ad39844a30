// SPDX-License-Identifier: Apache-2.0
// One-line messages on standard error.
#include "messages.h"

#include "raw_output.h"
#include "shared/escape.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace tool {
namespace {

constexpr char kPrefix[] = "vmangle: ";
constexpr char kCut[] = "...";
// A whole message line at most: a pipe takes a write of this size in one piece (PIPE_BUF is 4096 on
// Linux, 5120 on Solaris), and a file opened for appending takes any write in one piece, so lines of
// processes that share a log never interleave.
constexpr std::size_t kLineMax = 4096;

}  // namespace

void error(const char* fmt, ...)
{
    using namespace vmangle::escape_detail;
    const int saved = errno;
    constexpr std::size_t prefix = sizeof kPrefix - 1, cut = sizeof kCut - 1;
    constexpr std::size_t room = kLineMax - prefix - cut - 1;  // for the text, escaped
    // A few bytes more than `room` holds, so that a cut is seen with the byte that follows it.
    char text[room + 4];
    va_list ap;
    va_start(ap, fmt);
    if (std::vsnprintf(text, sizeof text, fmt, ap) < 0) std::strcpy(text, "cannot format a message");
    va_end(ap);

    // Control characters are escaped here too, so that no message can break its line; a backslash stays,
    // since the names in it are escaped already.
    std::size_t n = 0;
    for (std::size_t used = 0; text[n]; ++n) {
        const std::size_t w = width(static_cast<unsigned char>(text[n]), false);
        if (used + w > room) break;
        used += w;
    }
    const bool is_cut = text[n] != '\0';
    // A UTF-8 sequence is kept whole or not at all (at most three continuation bytes to step back).
    for (int k = 0; is_cut && k < 3 && n > 0 && continues_utf8(static_cast<unsigned char>(text[n])); ++k) --n;

    char line[kLineMax];
    std::memcpy(line, kPrefix, prefix);
    char* p = put_span(line + prefix, text, 0, n, false);
    if (is_cut) {
        std::memcpy(p, kCut, cut);
        p += cut;
    }
    *p++ = '\n';
    write_all(STDERR_FILENO, line, static_cast<std::size_t>(p - line));
    errno = saved;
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
