// SPDX-License-Identifier: Apache-2.0
// Names and paths in one-line messages: control characters escaped, long names shortened in the middle.
#ifndef VMANGLE_SHARED_ESCAPE_H
#define VMANGLE_SHARED_ESCAPE_H

#include <cstddef>

namespace vmangle {
namespace escape_detail {

// In a name, \n \t \r and the backslash take two bytes, other control bytes and DEL four (\ooo); in
// fixed text the backslash stays as it is, so a name escaped beforehand is not escaped twice.
inline std::size_t width(unsigned char c, bool name) noexcept
{
    if (c == '\n' || c == '\t' || c == '\r') return 2;
    if (c == '\\') return name ? 2 : 1;
    if (c < 0x20 || c == 0x7f) return 4;
    return 1;
}

inline char* put(char* out, unsigned char c, bool name) noexcept
{
    const char* const pairs = "\nn\tt\rr";
    for (const char* p = pairs; *p; p += 2)
        if (c == static_cast<unsigned char>(*p)) {
            *out++ = '\\';
            *out++ = p[1];
            return out;
        }
    if (c == '\\' && name) {
        *out++ = '\\';
        *out++ = '\\';
    } else if (c < 0x20 || c == 0x7f) {
        *out++ = '\\';
        *out++ = static_cast<char>('0' + (c >> 6));
        *out++ = static_cast<char>('0' + ((c >> 3) & 7));
        *out++ = static_cast<char>('0' + (c & 7));
    } else {
        *out++ = static_cast<char>(c);
    }
    return out;
}

inline bool continues_utf8(unsigned char c) noexcept
{
    return (c & 0xc0) == 0x80;
}

// Writes the bytes [from, to) of `s` escaped; returns the end of what was written.
inline char* put_span(char* out, const char* s, std::size_t from, std::size_t to, bool name) noexcept
{
    for (std::size_t i = from; i < to; ++i) out = put(out, static_cast<unsigned char>(s[i]), name);
    return out;
}

// Writes as much of `s` as fits in `room` bytes, whole escapes only; returns the end of what was written.
inline char* put_text(char* out, std::size_t room, const char* s) noexcept
{
    for (; *s; ++s) {
        const std::size_t w = width(static_cast<unsigned char>(*s), false);
        if (w > room) break;
        out = put(out, static_cast<unsigned char>(*s), false);
        room -= w;
    }
    return out;
}

inline std::size_t text_width(const char* s) noexcept
{
    std::size_t n = 0;
    for (; *s; ++s) n += width(static_cast<unsigned char>(*s), false);
    return n;
}

}  // namespace escape_detail

// `escape_name` writes `name` into `out` (`size` bytes, terminated when `size` > 0) with \n, \t, \r and
// the backslash as two-byte escapes and other control bytes and DEL as \ooo. A name whose escaped form
// is longer than `size` - 1 keeps its beginning and end around "...", cut between whole escapes and
// between UTF-8 sequences. Returns the number of bytes written before the terminator.
inline std::size_t escape_name(char* out, std::size_t size, const char* name) noexcept
{
    using namespace escape_detail;
    if (size == 0) return 0;
    const std::size_t cap = size - 1;
    std::size_t n = 0, total = 0;
    for (; name[n]; ++n) total += width(static_cast<unsigned char>(name[n]), true);
    char* p = out;
    if (total <= cap) {
        p = put_span(p, name, 0, n, true);
    } else if (cap <= 3) {
        for (std::size_t i = 0; i < cap; ++i) *p++ = '.';
    } else {
        const std::size_t avail = cap - 3;
        std::size_t head_room = avail - avail / 2, head = 0, used = 0;
        while (used + width(static_cast<unsigned char>(name[head]), true) <= head_room)
            used += width(static_cast<unsigned char>(name[head++]), true);
        // A UTF-8 sequence is kept whole or not at all (at most three continuation bytes to step back).
        for (int k = 0; k < 3 && head > 0 && continues_utf8(static_cast<unsigned char>(name[head])); ++k)
            used -= width(static_cast<unsigned char>(name[--head]), true);
        std::size_t tail_room = avail - used, tail = n, tail_used = 0;
        while (tail > head && tail_used + width(static_cast<unsigned char>(name[tail - 1]), true) <= tail_room)
            tail_used += width(static_cast<unsigned char>(name[--tail]), true);
        for (int k = 0; k < 3 && tail < n && continues_utf8(static_cast<unsigned char>(name[tail])); ++k) ++tail;
        p = put_span(p, name, 0, head, true);
        for (int i = 0; i < 3; ++i) *p++ = '.';
        p = put_span(p, name, tail, n, true);
    }
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

// `name_message` writes the one-line message `before` `name` `after` into `out` (`size` bytes,
// terminated when `size` > 0). `name` goes through `escape_name` with the room that `before` and
// `after` leave it, so the cause at the end survives a long name; the fixed text keeps its backslashes
// but has its control bytes escaped too. When even the fixed text does not fit, the message is cut at
// the end.
inline void name_message(char* out, std::size_t size, const char* before, const char* name, const char* after) noexcept
{
    using namespace escape_detail;
    if (size == 0) return;
    const std::size_t cap = size - 1;
    char* p = put_text(out, cap, before);
    std::size_t left = cap - static_cast<std::size_t>(p - out);
    const std::size_t after_width = text_width(after);
    p += escape_name(p, (left > after_width ? left - after_width : 0) + 1, name);
    left = cap - static_cast<std::size_t>(p - out);
    p = put_text(p, left, after);
    *p = '\0';
}

}  // namespace vmangle

#endif
