// SPDX-License-Identifier: Apache-2.0
// The published vectors (vectors.txt, computed by gen_vectors.py with hashlib alone), reproduced byte for byte.
#include "vmangle.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testutil::hex;

// One parsed line of the vectors file. The 1-based line number is kept so that a failing check can
// point at its source, and the leading kind word is not among the fields, so fields[0] is the
// first value after it.
struct Record {
    int line;
    std::vector<std::string> fields;  // byte strings unquoted, other fields as written
};

// A quoted field: \\, \", \n, \r, \t and \xHH, nothing else.
std::string unquote(const std::string& s, std::size_t& pos)
{
    std::string out;
    for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
        char c = s[pos];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++pos >= s.size()) throw std::runtime_error("escape at the end of the line");
        switch (s[pos]) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                if (pos + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[pos + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(s[pos + 2])))
                    throw std::runtime_error("\\x without two hex digits");
                out += static_cast<char>(std::stoi(s.substr(pos + 1, 2), nullptr, 16));
                pos += 2;
                break;
            }
            default:
                throw std::runtime_error("unknown escape");
        }
    }
    if (pos >= s.size()) throw std::runtime_error("unterminated string");
    ++pos;
    return out;
}

// Records by kind, in file order.
std::map<std::string, std::vector<Record>> load_vectors()
{
    std::ifstream in(VMANGLE_VECTORS);
    if (!in) throw std::runtime_error("cannot open " VMANGLE_VECTORS);
    std::map<std::string, std::vector<Record>> kinds;
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        if (text.empty() || text[0] == '#') continue;
        Record r{n, {}};
        std::size_t pos = 0;
        while (pos < text.size()) {
            if (text[pos] == '"') {
                r.fields.push_back(unquote(text, pos));
            } else {
                std::size_t end = text.find(' ', pos);
                if (end == std::string::npos) end = text.size();
                r.fields.push_back(text.substr(pos, end - pos));
                pos = end;
            }
            if (pos < text.size()) {
                if (text[pos] != ' ')
                    throw std::runtime_error("line " + std::to_string(n) + ": no blank after a field");
                ++pos;
            }
        }
        std::string kind = r.fields.front();
        r.fields.erase(r.fields.begin());
        kinds[kind].push_back(std::move(r));
    }
    return kinds;
}

// Parses on first use and shares the result between the tests. If loading throws, the static stays
// uninitialised and the next caller tries again.
const std::map<std::string, std::vector<Record>>& vectors()
{
    static const auto v = load_vectors();
    return v;
}

// Looks up one kind and checks that each record has the given number of fields, not counting the
// kind. An absent kind is reported as a failure, because a loop over no records would otherwise
// pass unnoticed.
const std::vector<Record>& records(const char* kind, std::size_t fields)
{
    // Static because a reference to it may be returned.
    static const std::vector<Record> none;
    auto it = vectors().find(kind);
    const auto& rs = it == vectors().end() ? none : it->second;
    EXPECT_FALSE(rs.empty()) << "no '" << kind << "' records in " << VMANGLE_VECTORS;
    for (const Record& r : rs) EXPECT_EQ(r.fields.size(), fields) << "line " << r.line;
    return rs;
}

// Hashes the message in one update and lets the caller pick the finishing function, so one message
// can be checked against several digests. The length comes from size(), so zero bytes inside the
// message count.
std::string digest_hex(const std::string& message, void (*finish)(unsigned char[16], MD5Context*))
{
    MD5Context c;
    QK_MD5Init(&c);
    QK_MD5Update(&c, reinterpret_cast<const unsigned char*>(message.data()), static_cast<uint32_t>(message.size()));
    unsigned char d[16];
    finish(d, &c);
    return hex(d, 16);
}

// The caller must fclose the result, which also removes the temporary file. The flush makes a
// buffered write error show up here.
FILE* file_holding(const std::string& bytes)
{
    FILE* fp = std::tmpfile();
    if (!fp) throw std::runtime_error("tmpfile failed");
    if (std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size() || std::fflush(fp) != 0)
        throw std::runtime_error("cannot write the sample file");
    return fp;
}

// Reads the whole file from the start, wherever earlier calls left the position, and leaves it at
// the end.
std::string contents(FILE* fp)
{
    std::rewind(fp);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) s.append(buf, n);
    return s;
}

// A failed digest is returned as text, so the caller's comparison fails and shows the reason.
std::string line_of(FILE* fp, int keyed)
{
    unsigned char digest[16], found_digest[16];
    int found = -1;
    if (MD5TextFileDigest(fp, keyed, digest, found_digest, &found) != 0) return "(MD5TextFileDigest failed)";
    char line[62];
    MD5DigestToLine(digest, line, sizeof line);
    return line;
}

// Checks that the vectors and the key file agree on both key blocks; a mismatch here would explain
// failures in the keyed tests.
TEST(Vectors, KeyBlocksAreTheTestKeyFile)
{
    auto keys = testutil::test_keys();
    const auto& a = records("key-block-a", 1);
    const auto& b = records("key-block-b", 1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].fields[0], hex(keys.a));
    EXPECT_EQ(b[0].fields[0], hex(keys.b));
}

// After the message, the fields hold the digests expected from QK_MD5Final, list_mode_bits and
// check_system_time, in that order.
TEST(Vectors, KeyedDigests)
{
    for (const Record& r : records("keyed", 4)) {
        SCOPED_TRACE("vectors.txt line " + std::to_string(r.line));
        const std::string& message = r.fields[0];
        EXPECT_EQ(digest_hex(message, QK_MD5Final), r.fields[1]);
        EXPECT_EQ(digest_hex(message, list_mode_bits), r.fields[2]);
        EXPECT_EQ(digest_hex(message, check_system_time), r.fields[3]);
    }
}

TEST(Vectors, FileDigestLines)
{
    for (const Record& r : records("file", 4)) {
        SCOPED_TRACE("vectors.txt line " + std::to_string(r.line) + ", " + r.fields[0]);
        const std::string& bytes = r.fields[1];
        // Signing ends an unfinished last line first; the digest covers that line feed.
        const std::string text = bytes.empty() || bytes.back() == '\n' ? bytes : bytes + '\n';
        for (int keyed : {0, 1}) {
            SCOPED_TRACE(keyed ? "keyed" : "plain");
            const std::string& want = r.fields[keyed ? 3 : 2];
            FILE* ended = file_holding(text);
            EXPECT_EQ(line_of(ended, keyed), want);
            std::fclose(ended);
            FILE* fp = file_holding(bytes);
            ASSERT_EQ(MD5AppendDigest(fp, keyed), 0);
            EXPECT_EQ(contents(fp), text + want);
            EXPECT_EQ(MD5VerifyDigest(fp, keyed), 0);
            EXPECT_EQ(MD5VerifyDigest(fp, !keyed), 1);
            unsigned char parsed[16];
            ASSERT_EQ(MD5LineToDigest(want.c_str(), parsed), 0);
            char again[62];
            EXPECT_EQ(std::string(MD5DigestToLine(parsed, again, sizeof again)), want);
            std::fclose(fp);
        }
    }
}

// Mangles each text, then restores it from both the expected string and its upper-case form, so
// decoding must ignore letter case.
TEST(Vectors, MangledStrings)
{
    for (const Record& r : records("mangle", 4)) {
        SCOPED_TRACE("vectors.txt line " + std::to_string(r.line));
        const std::string &first = r.fields[0], &second = r.fields[1], &text = r.fields[2], &want = r.fields[3];
        char out[129];
        get_final_config(first.c_str(), second.c_str(), text.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), want);

        std::string upper = want;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& h : {want, upper}) {
            char back[65];
            ASSERT_EQ(return_first_file(first.c_str(), second.c_str(), h.c_str(), back), 0);
            // At most 64 bytes come back: a text of 70 characters is compared by its first 64,
            // which with the terminator fill back's 65 bytes.
            EXPECT_EQ(std::string(back), text.substr(0, 64));
        }
    }
}

}  // namespace
