// SPDX-License-Identifier: Apache-2.0
// The pieces a text file is digested in, and the start of a digest line: one rule for the library's
// read pass and for the tool, which drops from a file exactly the pieces the library takes for digest
// lines.
#ifndef VMANGLE_SHARED_PIECE_RULE_H
#define VMANGLE_SHARED_PIECE_RULE_H

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vmangle {

constexpr char kDigestPrefix[] = "#VMD5_DIGEST=";
constexpr std::size_t kDigestPrefixLen = sizeof kDigestPrefix - 1;

// Whether the `n` bytes at `p` start as a digest line does: only such a piece is given to the parser.
inline bool starts_as_digest_line(const char* p, std::size_t n)
{
    return n >= kDigestPrefixLen && std::memcmp(p, kDigestPrefix, kDigestPrefixLen) == 0;
}

// A file is digested in the pieces that fgets with a 1024-byte buffer cuts it into.
constexpr std::size_t kPieceMax = 1023;

// The end of the piece that starts at `start` in buf[0, len), `start` < `len`: one past the first line
// feed of the next kPieceMax bytes, else kPieceMax bytes on; with `last`, the data ends at `len` and so
// ends the piece. 0 while the piece is not complete.
inline std::size_t next_piece(const char* buf, std::size_t start, std::size_t len, bool last)
{
    const std::size_t room = std::min(len - start, kPieceMax);
    if (const void* nl = std::memchr(buf + start, '\n', room))
        return static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
    return room == kPieceMax || last ? start + room : 0;
}

}  // namespace vmangle

#endif  // VMANGLE_SHARED_PIECE_RULE_H
