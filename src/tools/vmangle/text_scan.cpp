// SPDX-License-Identifier: Apache-2.0
// Passes over a file's bytes past its stream: what they were, and sign's one look at its text.
#include "text_scan.h"

#include "keyed_or_plain.h"
#include "messages.h"
#include "pieces.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace tool {

bool same(const Seen& a, const Seen& b)
{
    return a.length == b.length && std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

bool seen_now(int fd, Seen& seen, unsigned long long limit)
{
    Digesting d;
    char buf[8192];
    off_t at = 0;
    for (unsigned long long left = limit; left > 0;) {
        ssize_t n = ::pread(fd, buf, left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        d.add(buf, static_cast<std::size_t>(n));
        at += n;
        left -= static_cast<unsigned long long>(n);
    }
    seen = d.finish();
    return true;
}

void ZeroByteLines::add(const char* p, std::size_t n, bool text)
{
    if (text && !in_line_ && std::memchr(p, '\0', n)) {
        if (found_ < sizeof first_ / sizeof first_[0]) first_[found_] = line_;
        ++found_;
        in_line_ = true;
    }
    if (n > 0 && p[n - 1] == '\n') {
        ++line_;
        in_line_ = false;
    }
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

bool scan_for_sign(int fd, ZeroByteLines& zeros)
{
    // Read past the stream, which stays where it is; a short read ends a regular file, so that a small
    // one costs a single call.
    off_t at = 0;
    bool ended = false;
    bool plain_text = false;
    auto read = [&](char* p, std::size_t room) -> long {
        if (ended) return 0;
        ssize_t got;
        do got = ::pread(fd, p, room, at);
        while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        ended = static_cast<std::size_t>(got) < room;
        // Most files are read whole at once and hold neither a zero byte nor the prefix: then there is
        // nothing to tell, and their pieces need not be cut.
        const auto n = static_cast<std::size_t>(got);
        plain_text = at == 0 && ended && !std::memchr(p, '\0', n) && !holds_digest_prefix(p, n);
        at += got;
        return plain_text ? 0 : static_cast<long>(got);
    };
    ZeroByteLines found;
    bool may_be_signed = false;
    if (!read_pieces_from(read, [&](const char* piece, std::size_t n, bool last) {
            may_be_signed = may_be_signed || vmangle::starts_as_digest_line(piece, n);
            found.add(piece, n, !is_digest_line(piece, n, last));
            return true;
        }))
        return true;
    zeros = found;
    return may_be_signed;
}

}  // namespace tool
