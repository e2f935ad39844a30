// SPDX-License-Identifier: Apache-2.0
// What a pass over a file's bytes tells: their length and MD5, and the lines of its text that hold a
// zero byte.
#ifndef VMANGLE_TOOL_TEXT_SCAN_H
#define VMANGLE_TOOL_TEXT_SCAN_H

#include "vmangle.h"

#include <cstddef>
#include <cstdint>

namespace tool {

// The length and MD5 of the bytes a pass saw: enough to tell a file that changed from one that did not.
struct Seen {
    unsigned long long length;
    unsigned char digest[16];
};

bool same(const Seen& a, const Seen& b);

// seen_now reads what the open file `fd` holds now, from its start, at most `limit` bytes; false with
// errno set on a read error.
bool seen_now(int fd, Seen& seen, unsigned long long limit = ~0ULL);

// Seen of the bytes added, as they are added.
class Digesting {
public:
    Digesting() { QK_MD5Init(&ctx_); }
    void add(const char* p, std::size_t n)
    {
        QK_MD5Update(&ctx_, reinterpret_cast<const unsigned char*>(p), static_cast<std::uint32_t>(n));
        length_ += n;
    }
    Seen finish()
    {
        Seen s;
        s.length = length_;
        QK_MD5Final(s.digest, &ctx_);
        return s;
    }

private:
    MD5Context ctx_;
    unsigned long long length_ = 0;
};

// Lines that hold a zero byte: the digest covers each line only up to its first one.
class ZeroByteLines {
public:
    // add takes the next piece of the file, `n` bytes at `p`, as read_pieces cuts it; a piece that is
    // not `text` (a digest line) only counts as a line.
    void add(const char* p, std::size_t n, bool text);
    // add_line takes the number of a line that holds a zero byte, found by another pass, in order.
    void add_line(unsigned long long line);
    // warn reports the lines found, when there are any, in one line for the file `name`.
    void warn(const char* name) const;

private:
    unsigned long long line_ = 1;
    unsigned long long found_ = 0;
    unsigned long long first_[8];
    bool in_line_ = false;  // this line's zero byte is counted
};

}  // namespace tool

#endif
