// SPDX-License-Identifier: Apache-2.0
// The listings of verify and digest: a line per file as checksum tools write it, with -z, or as JSON,
// and verify's summary on standard error.
#include "listing.h"

#include "messages.h"
#include "shared/escape.h"
#include "shared/hex_alphabet.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace tool {
namespace {

// needs_escape tells whether a listing escapes the byte `c` of a name: backslash and line breaks, and
// for a terminal, which would act on them, every other control character too.
bool needs_escape(unsigned char c, bool terminal)
{
    return c == '\\' || c == '\n' || c == '\r' || (terminal && (c < 0x20 || c == 0x7f));
}

// append_listed_name appends the file name `name` to `out` as a listing shows it, one line as checksum
// tools write it; true when a byte was escaped, and the line must then begin with a backslash.
bool append_listed_name(std::string& out, const char* name, bool terminal)
{
    const char* p = name;
    while (*p && !needs_escape(static_cast<unsigned char>(*p), terminal)) ++p;
    out.append(name, p);
    if (!*p) return false;
    for (; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (needs_escape(c, terminal)) {
            char e[4];
            out.append(e, vmangle::escape_detail::put(e, c, true));
        } else {
            out += *p;
        }
    }
    return true;
}

// put_line writes `line` to standard output, in one call: a listing of many small files spends its
// serial time here.
void put_line(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string hex32(const unsigned char digest[16])
{
    char s[32];
    return std::string(s, vmangle::put_hex(digest, 16, s));
}

// append_count writes "N thing" or "N things" into `s`.
void append_count(std::string& s, std::size_t n, const char* one, const char* many)
{
    s += std::to_string(n);
    s += ' ';
    s += n == 1 ? one : many;
}

// json_string appends `s` to `out` as a JSON string. Bytes that are not UTF-8 become U+FFFD there; the
// result tells whether there were any, and so whether the string holds `s` exactly.
bool json_string(std::string& out, const char* s)
{
    const auto& digits = vmangle::kHexDigits;
    static constexpr char kShort[] = "\b\f\n\r\t";  // the control characters JSON has short escapes for
    static constexpr char kShortEscape[] = "bfnrt";
    bool exact = true;
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned c = *p;
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (const char* e = c < 0x20 ? std::strchr(kShort, static_cast<int>(c)) : nullptr) {
                out += '\\';
                out += kShortEscape[e - kShort];
            } else if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
            ++p;
            continue;
        }
        // The length of a well-formed sequence that starts with `c`, and the range of its second byte
        // that excludes overlong forms, surrogates and code points past U+10FFFF.
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf)
            len = 2;
        else if (c >= 0xe0 && c <= 0xef)
            len = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        else if (c >= 0xf0 && c <= 0xf4)
            len = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        bool ok = len > 0 && p[1] >= lo && p[1] <= hi;
        for (std::size_t i = 2; ok && i < len; ++i) ok = p[i] >= 0x80 && p[i] <= 0xbf;
        if (!ok) {
            out += "\xef\xbf\xbd";
            exact = false;
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), len);
        p += len;
    }
    out += '"';
    return exact;
}

void append_base64(std::string& out, const char* s)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    std::size_t n = std::strlen(s);
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned long w = static_cast<unsigned long>(p[i]) << 16;
        if (i + 1 < n) w |= static_cast<unsigned long>(p[i + 1]) << 8;
        if (i + 2 < n) w |= p[i + 2];
        out += digits[(w >> 18) & 63];
        out += digits[(w >> 12) & 63];
        out += i + 1 < n ? digits[(w >> 6) & 63] : '=';
        out += i + 2 < n ? digits[w & 63] : '=';
    }
}

}  // namespace

bool start_listing()
{
    static char buf[1 << 16];
    if (::isatty(STDOUT_FILENO)) return true;
    std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
    return false;
}

void print_listed(const ListingStyle& style, const char* name, const char* text, const char* json, const char* why)
{
    if (style.json) {
        // A name that is not UTF-8 is shown with U+FFFD in "file" and given exactly, as base64 of its
        // bytes, in "file_b64".
        std::string s = "{\"file\": ";
        if (!json_string(s, name)) {
            s += ", \"file_b64\": \"";
            append_base64(s, name);
            s += '"';
        }
        s += ", \"status\": \"";
        s += json;
        s += '"';
        if (why) {
            s += ", \"error\": ";
            json_string(s, why);
        }
        s += "}\n";
        put_line(s);
    } else if (style.zero) {
        std::printf("%s: %s", name, text);
        std::putchar('\0');
    } else {
        std::string line;
        if (append_listed_name(line, name, style.terminal)) line.insert(0, 1, '\\');
        line += ": ";
        line += text;
        line += '\n';
        put_line(line);
    }
}

void print_verdict(const ListingStyle& style, const char* name, Verdict v, const char* what, int err)
{
    static const char* const kText[] = {"OK", "FAILED", "no digest line", "FAILED open or read"};
    static const char* const kJson[] = {"OK", "FAILED", "no digest line", "error"};
    const int i = static_cast<int>(v);
    std::string why;
    if (v == Verdict::kError) {
        why = what;
        if (err) why += std::string(": ") + std::strerror(err);
    }
    print_listed(style, name, kText[i], kJson[i], v == Verdict::kError ? why.c_str() : nullptr);
}

void print_digests(bool terminal, const char* name, const unsigned char digest[16], const unsigned char* found)
{
    std::string line = hex32(digest);
    line += ' ';
    line += found ? hex32(found) : "-";
    line += "  ";
    if (append_listed_name(line, name, terminal)) line.insert(0, 1, '\\');
    line += '\n';
    put_line(line);
}

void verify_summary(std::size_t total, std::size_t failed, std::size_t missing, std::size_t unreadable)
{
    if (failed + missing + unreadable == 0) return;
    std::string s;
    const std::size_t counts[] = {failed, missing, unreadable};
    const char* const verbs[][2] = {{"FAILED", "FAILED"},
                                    {"has no digest line", "have no digest line"},
                                    {"could not be read", "could not be read"}};
    for (int i = 0; i < 3; ++i) {
        if (counts[i] == 0) continue;
        if (s.empty()) {
            s = std::to_string(counts[i]) + " of ";
            append_count(s, total, "file", "files");
        } else {
            s += ", " + std::to_string(counts[i]);
        }
        s += ' ';
        s += verbs[i][counts[i] == 1 ? 0 : 1];
    }
    error("verify: %s", s.c_str());
}

}  // namespace tool
