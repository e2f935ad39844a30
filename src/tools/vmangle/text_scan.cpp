// SPDX-License-Identifier: Apache-2.0
// Passes over a file's bytes past its stream: what they were, and the lines that hold a zero byte.
#include "text_scan.h"

#include "messages.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace tool {

// Lengths are compared first, so the 16 digest bytes are looked at only when the lengths agree.
bool same(const Seen& a, const Seen& b)
{
    return a.length == b.length && std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

// Reads with pread at its own offset, so the descriptor's position, which a stream may share,
// stays where it was. `seen` is set only on success.
bool seen_now(int fd, Seen& seen, unsigned long long limit)
{
    Digesting d;
    char buf[8192];
    off_t at = 0;
    for (unsigned long long left = limit; left > 0;) {
        ssize_t n = ::pread(fd, buf, left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf, at);
        // An interrupted read moved neither `at` nor `left`, so the same piece is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The file may end before `limit`; that is a success, with the shorter length.
        if (n == 0) break;
        d.add(buf, static_cast<std::size_t>(n));
        at += n;
        left -= static_cast<unsigned long long>(n);
    }
    seen = d.finish();
    return true;
}

// A long line may come in several pieces. `in_line_` keeps it from being counted twice and is
// cleared only by the piece that ends in a line feed.
void ZeroByteLines::add(const char* p, std::size_t n, bool text)
{
    if (text && !in_line_ && std::memchr(p, '\0', n)) {
        // `found_` counts on past the array's eight places, so `warn` can tell how many lines it
        // leaves out.
        if (found_ < sizeof first_ / sizeof first_[0]) first_[found_] = line_;
        ++found_;
        in_line_ = true;
    }
    if (n > 0 && p[n - 1] == '\n') {
        ++line_;
        in_line_ = false;
    }
}

void ZeroByteLines::add_line(unsigned long long line)
{
    if (found_ < sizeof first_ / sizeof first_[0]) first_[found_] = line;
    ++found_;
}

void ZeroByteLines::warn(const char* name) const
{
    if (found_ == 0) return;
    const std::size_t listed = found_ < sizeof first_ / sizeof first_[0] ? found_ : sizeof first_ / sizeof first_[0];
    std::string lines;
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0) lines += i + 1 == listed && listed == found_ ? " and " : ", ";
        lines += std::to_string(first_[i]);
    }
    if (listed < found_) lines += " and " + std::to_string(found_ - listed) + " more";
    error("%s: warning: line%s %s hold%s a zero byte, and the digest covers a line only up to its first one",
          shown(name).c_str(), found_ == 1 ? "" : "s", lines.c_str(), found_ == 1 ? "s" : "");
}

}  // namespace tool
