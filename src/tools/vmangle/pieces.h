// SPDX-License-Identifier: Apache-2.0
// A text file read in the pieces the library cuts it into when it digests it.
#ifndef VMANGLE_TOOL_PIECES_H
#define VMANGLE_TOOL_PIECES_H

#include "vmangle.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tool {

constexpr char kPrefix[] = "#VMD5_DIGEST=";
constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
constexpr std::size_t kPieceMax = 1023;  // the library reads a file in pieces of at most this many bytes

// read_pieces reads `fp` from where it stands to its end in the library's pieces: each ends after a line
// feed, after kPieceMax bytes or at the end of the file. `done(piece, n, last)` takes each in turn, in a
// buffer with room for two more bytes, `last` telling an unfinished last line; it returns false to stop
// the reading. Returns false after a read error, with errno set.
template <class Done>
bool read_pieces(FILE* fp, Done done)
{
    char block[1 << 16];
    char piece[kPieceMax + 2];
    std::size_t n = 0;  // bytes of the piece so far
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, fp);
        if (got == 0) break;
        for (const char* p = block; p < block + got;) {
            std::size_t room = std::min(kPieceMax - n, static_cast<std::size_t>(block + got - p));
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', room));
            std::size_t take = nl ? static_cast<std::size_t>(nl - p) + 1 : room;
            std::memcpy(piece + n, p, take);
            n += take;
            p += take;
            if (!nl && n < kPieceMax) continue;
            std::size_t len = n;
            n = 0;
            if (!done(piece, len, false)) return true;
        }
    }
    if (std::ferror(fp)) return false;
    if (n > 0) done(piece, n, true);
    return true;
}

// has_prefix tells whether the piece `p` of `n` bytes starts as a digest line does.
inline bool has_prefix(const char* p, std::size_t n)
{
    return n >= kPrefixLen && std::memcmp(p, kPrefix, kPrefixLen) == 0;
}

// is_digest_line tells whether the piece `p` of `n` bytes (room for two more) is a digest line, judged as
// the library judges it; with `as_signed`, an unfinished last line as if the line feed that sign adds
// followed it.
inline bool is_digest_line(char* p, std::size_t n, bool as_signed)
{
    if (!has_prefix(p, n)) return false;
    std::size_t end = n;
    if (as_signed && p[n - 1] != '\n') p[end++] = '\n';
    p[end] = '\0';
    unsigned char ignored[16];
    return MD5LineToDigest(p, ignored) == 0;
}

}  // namespace tool

#endif
