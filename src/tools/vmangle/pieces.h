// SPDX-License-Identifier: Apache-2.0
// A text file read in the pieces the library cuts it into when it digests it.
#ifndef VMANGLE_TOOL_PIECES_H
#define VMANGLE_TOOL_PIECES_H

#include "shared/piece_rule.h"
#include "vmangle.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tool {

// read_pieces_from cuts what `read(buf, room)` gives, call after call, into the library's pieces, as
// next_piece cuts them; `read` puts at most `room` bytes at `buf` and returns how many, 0 at the end,
// -1 on a read error with errno set. `done(piece, n, last)` takes each in turn, `last` telling an
// unfinished last line: the end of the data with no line feed before it; it returns false to stop
// the reading. Returns false after a read error.
template <class Read, class Done>
bool read_pieces_from(Read read, Done done)
{
    // A piece that the end of a block cuts is moved to the front and completed by the next read.
    char buf[(1 << 16) + vmangle::kPieceMax];
    std::size_t len = 0;
    for (bool end = false; !end;) {
        long got = read(buf + len, sizeof buf - len);
        if (got < 0) return false;
        end = got == 0;
        len += static_cast<std::size_t>(got);
        std::size_t start = 0;
        while (start < len) {
            std::size_t stop = vmangle::next_piece(buf, start, len, end);
            if (stop == 0) break;
            bool last = end && stop == len && buf[stop - 1] != '\n' && stop - start < vmangle::kPieceMax;
            if (!done(buf + start, stop - start, last)) return true;
            start = stop;
        }
        std::memmove(buf, buf + start, len - start);
        len -= start;
    }
    return true;
}

// read_pieces reads `fp` from where it stands to its end in the library's pieces, as read_pieces_from
// cuts them. Returns false after a read error, with errno set.
template <class Done>
bool read_pieces(FILE* fp, Done done)
{
    return read_pieces_from(
        [fp](char* p, std::size_t room) -> long {
            std::size_t got = std::fread(p, 1, room, fp);
            return got == 0 && std::ferror(fp) ? -1 : static_cast<long>(got);
        },
        done);
}

// is_digest_line tells whether the piece `p` of `n` bytes is a digest line, judged as the library
// judges it; with `as_signed`, an unfinished last line as if the line feed that sign adds followed it.
inline bool is_digest_line(const char* p, std::size_t n, bool as_signed)
{
    if (!vmangle::starts_as_digest_line(p, n)) return false;
    char line[vmangle::kPieceMax + 2];  // the parser reads a terminated string
    std::memcpy(line, p, n);
    if (as_signed && line[n - 1] != '\n') line[n++] = '\n';
    line[n] = '\0';
    unsigned char ignored[16];
    return MD5LineToDigest(line, ignored) == 0;
}

}  // namespace tool

#endif
