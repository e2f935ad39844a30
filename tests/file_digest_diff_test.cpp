// SPDX-License-Identifier: Apache-2.0
// The file digest cuts its pieces itself out of fread's bytes; the plain fgets loop of the reference
// reader is the oracle. Both must agree on everything a caller sees: digest, found flag and digest,
// result, the reports on the debug channel, and where the stream stands afterwards with which flags.
// The files are built so that every kind of piece falls on every side of the read buffer's edges.
#include "case_bound.h"
#include "streams.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <vmangle.h>

#include "shared/file_pass.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testutil;

namespace {

[[maybe_unused]] const bool kBounded = bound_each_case();

using Digest = std::array<unsigned char, 16>;

Digest fill()
{
    Digest d;
    d.fill(Guarded::kFill);
    return d;
}

const unsigned char* key_b(int keyed)
{
    static const TestKeys k = test_keys();
    return keyed ? k.b.data() : nullptr;
}

struct Outcome {
    int rc = 0;
    int found = 0;
    std::string digest, found_digest, reports;
    long pos = 0;
    int eof = 0, error = 0;
};

void expect_same(const Outcome& ours, const Outcome& ref)
{
    EXPECT_EQ(ours.rc, ref.rc);
    EXPECT_EQ(ours.digest, ref.digest);
    EXPECT_EQ(ours.found, ref.found);
    EXPECT_EQ(ours.found_digest, ref.found_digest);
    EXPECT_EQ(ours.reports, ref.reports);
    EXPECT_EQ(ours.pos, ref.pos);
    EXPECT_EQ(ours.eof, ref.eof);
    EXPECT_EQ(ours.error, ref.error);
}

void stream_state(FILE* fp, Outcome& o)
{
    o.pos = std::ftell(fp);
    o.eof = std::feof(fp) != 0;
    o.error = std::ferror(fp) != 0;
}

Outcome ours(FILE* fp, int keyed, DebugChannel& channel)
{
    channel.drain();
    Outcome o;
    Digest digest = fill(), found_digest = fill();
    o.found = 7;
    o.rc = MD5TextFileDigest(fp, keyed, digest.data(), found_digest.data(), &o.found);
    o.reports = channel.drain();
    stream_state(fp, o);
    o.digest = hex(digest);
    o.found_digest = hex(found_digest);
    return o;
}

// The plain loop: the reference reader for the results, and the same fgets pieces offered to the
// library's parser for the reports that each one causes. Every stream used here behaves the same on
// each pass.
Outcome oracle(FILE* fp, int keyed, DebugChannel& channel)
{
    channel.drain();
    std::rewind(fp);
    char piece[1024];
    unsigned char scratch[16];
    while (std::fgets(piece, sizeof piece, fp)) (void)MD5LineToDigest(piece, scratch);
    Outcome o;
    o.reports = channel.drain();
    auto r = reference_file_digest(fp, key_b(keyed), fill());
    stream_state(fp, o);
    o.rc = r.rc;
    o.found = r.found;
    o.digest = hex(r.digest);
    o.found_digest = hex(r.found_digest);
    return o;
}

// What the pass tells of a text: (what, line) in order.
using Notes = std::vector<std::pair<int, unsigned long long>>;

// The notes as the fgets pieces of `s` give them, cut here by hand: a piece that starts with the prefix
// and that the parser refuses, and once a line a zero byte in a piece that is not a digest line.
Notes expected_notes(const std::string& s)
{
    Notes notes;
    unsigned long long line = 1, zero_line = 0;
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t nl = s.find('\n', at);
        const std::size_t end = std::min({nl == std::string::npos ? s.size() : nl + 1, at + 1023});
        const std::string piece = s.substr(at, end - at);
        unsigned char scratch[16];
        const bool prefix = piece.compare(0, 13, "#VMD5_DIGEST=") == 0;
        const bool digest_line = prefix && MD5LineToDigest(piece.c_str(), scratch) == 0;
        if (prefix && !digest_line) notes.emplace_back(VMANGLE_NOTE_NOT_A_DIGEST_LINE, line);
        if (!digest_line && piece.find('\0') != std::string::npos && zero_line != line) {
            notes.emplace_back(VMANGLE_NOTE_ZERO_BYTE, line);
            zero_line = line;
        }
        if (piece.back() == '\n') ++line;
        at = end;
    }
    return notes;
}

extern "C" void record_note(void* arg, vmangle_note what, unsigned long long line)
{
    static_cast<Notes*>(arg)->emplace_back(what, line);
}

// The notes of the file `f` holds, `content`, from the verify pass: as the fgets pieces give them, and
// with MD5VerifyDigest's result.
void expect_notes(TempFile& f, const std::string& content, int keyed, DebugChannel& channel)
{
    const Notes expected = expected_notes(content);
    Notes told;
    const vmangle_notes notes = {record_note, &told};
    const int r = vmangle_internal_verify_noting(f.fp(), keyed, &notes);
    EXPECT_EQ(r, MD5VerifyDigest(f.fp(), keyed));
    EXPECT_EQ(told, expected);
    channel.drain();
}

// Text made of the pieces that the cutter must tell apart, with lengths around the edges that matter:
// the 1023-byte piece and the 1024-byte buffer.
std::string boundary_file(std::mt19937& rng)
{
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    auto text = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>("abc =#/_.xyz09 "[pick(15)]);
        return s;
    };
    auto digest_text = [&] {
        Digest d;
        for (auto& b : d) b = static_cast<unsigned char>(rng());
        return digest_line(d);
    };
    static constexpr std::size_t kEdges[] = {1, 12, 13, 14, 60, 61, 62, 1021, 1022, 1023, 1024, 1025, 2045, 2046, 2047};
    std::string s;
    for (unsigned i = 0, lines = 1 + pick(40); i < lines; ++i) {
        switch (pick(14)) {
            case 0:
                s += text(pick(40)) + "\n";
                break;
            case 1:
                s += text(kEdges[pick(15)] - 1) + "\n";
                break;
            case 2:
                s += text(kEdges[pick(15)]) + "\r\n";
                break;
            case 3:
                s += digest_text();
                break;
            case 4: {  // a digest line after whole pieces of a long line, or just off them
                static constexpr std::size_t kLead[] = {1022, 1023, 1024, 2046, 2047};
                s += text(kLead[pick(5)]) + digest_text();
                break;
            }
            case 5: {  // malformed: 15 values, a bad separator, out of range, a zero inside
                std::string l = digest_text();
                switch (pick(4)) {
                    case 0:
                        l = l.substr(0, 13 + 3 * 15 - 1) + "\n";
                        break;
                    case 1:
                        l[15 + 3 * pick(15)] = ',';
                        break;
                    case 2:
                        l.replace(13 + 3 * pick(16), 2, "100");
                        break;
                    default:
                        l[pick(static_cast<unsigned>(l.size()))] = '\0';
                        break;
                }
                s += l;
                break;
            }
            case 6:
                s += std::string("#VMD5_DIGEST").substr(0, pick(14)) + "\n";
                break;
            case 7:
                s += "# " + text(pick(30)) + "\n";
                break;
            case 8: {  // zero bytes: at the start, inside, before the line feed, in a long line's first piece
                std::string l = text(pick(2) ? pick(50) : 1023 + pick(1100)) + "\n";
                for (unsigned z = 1 + pick(3); z > 0; --z) l[pick(static_cast<unsigned>(l.size()))] = '\0';
                s += l;
                break;
            }
            case 9:
                s += std::string(1 + pick(5), '\n');
                break;
            case 10:
                s += std::string(pick(3000), '\0') + "\n";
                break;
            case 11:
                for (unsigned n = pick(200); n > 0; --n) s += static_cast<char>("\n\0#V\r x"[pick(7)]);
                break;
            case 12:  // pad so that what follows starts near the next 1024-byte edge
                s += text((1024 - s.size() % 1024 + 1023 - pick(3)) % 1024);
                break;
            default:
                s += text(pick(3000));
                break;
        }
    }
    switch (pick(4)) {
        case 0:
            if (!s.empty() && s.back() == '\n') s.pop_back();
            break;
        case 1:
            s += digest_text().substr(0, 60);
            break;
        default:
            break;
    }
    return s;
}

std::vector<std::string> corpus()
{
    std::mt19937 rng(1023);
    std::vector<std::string> files = {"",
                                      "\n",
                                      std::string(1023, 'a'),
                                      std::string(1024, 'a'),
                                      std::string(1022, 'a') + "\n" + digest_line(fill()),
                                      std::string(1023, 'a') + digest_line(fill()),
                                      std::string(1024, '\0'),
                                      std::string(5000, '\n')};
    // Digest lines, valid and not, that end at or next to the end of the first buffer's worth of bytes.
    const std::string line = digest_line(fill());
    for (std::size_t end = 1020; end <= 1026; ++end) {
        files.push_back(std::string(end - line.size() - 1, 'a') + "\n" + line + "x\n");
        files.push_back(std::string(end - line.size() + 3, 'a') + "\n" + line.substr(0, 57) + "\nx\n");
    }
    // The reader takes blocks of 28 KiB behind a 4 KiB head that holds the unfinished piece. Pieces that
    // start 1023·k bytes into a long line (a digest line, a '#' that starts none, a malformed digest
    // line, a zero byte) are put from 70 bytes before to 3 bytes after every multiple of 4 KiB up to
    // 64 KiB, so that they straddle each block edge.
    const std::string kinds[] = {line, "#VMD5_DIGEST is no digest line\n", "#VMD5_DIGEST=00 01\n",
                                 std::string("\0zero\n", 6)};
    for (std::size_t edge = 4096; edge <= 65536; edge += 4096) {
        for (int d : {-70, -62, -61, -60, -14, -13, -12, -1, 0, 1, 3}) {
            const std::size_t at = edge + d;
            const std::size_t pieces = at / 1023, lead = at % 1023;
            for (const auto& kind : kinds) {
                std::string f = lead ? std::string(lead - 1, 'l') + "\n" : "";
                f += std::string(pieces * 1023, 'p') + kind + "tail\n";
                files.push_back(std::move(f));
            }
        }
    }
    for (int i = 0; i < 400; ++i) files.push_back(boundary_file(rng));
    for (int i = 0; i < 100; ++i) files.push_back(generated_text_file(rng));
    return files;
}

// The shapes of text whose bytes the search for digest lines meets most often: upper-case configs,
// base64 in PEM blocks and in one long line, runs of 'V', lines dense with "#V", CR LF line ends. Digest
// lines, valid and malformed, start lines and pieces 1023·k bytes into a long line.
std::string shaped_file(int shape, std::mt19937& rng)
{
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    static const char* const kKeys[] = {"VERSION", "LEVEL", "SERVER", "DRIVER", "VOLUME", "PATH", "HOST"};
    auto key = [&] { return std::string(kKeys[pick(7)]); };
    auto base64 = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[pick(64)];
        return s;
    };
    auto marked = [&] {
        Digest d;
        for (auto& b : d) b = static_cast<unsigned char>(rng());
        std::string l = digest_line(d);
        if (pick(3) == 0) l.replace(13 + 3 * pick(16), 2, "0,");
        return l;
    };
    std::string s;
    while (s.size() < 90000) {
        if (pick(40) == 0) {
            s += marked();
            continue;
        }
        switch (shape) {
            case 0:
                s += key() + "_" + key() + "=" + key() + "_" + std::to_string(pick(1000)) + "\n";
                break;
            case 1:
                s += "-----BEGIN CERTIFICATE-----\n";
                for (unsigned k = 1 + pick(20); k > 0; --k) s += base64(64) + "\n";
                s += "-----END CERTIFICATE-----\n";
                break;
            case 2:
                s += base64(1023 * (1 + pick(3)) - pick(2)) + (pick(2) ? marked() : "");
                break;
            case 3:
                s += std::string(1 + pick(3000), 'V') + (pick(2) ? "\n" : "#V");
                break;
            case 4:
                s += pick(2) ? "#V" + key() + "=" + std::to_string(pick(10)) + "\n" : "a#V #V#VV #V\n";
                break;
            default:
                s += key() + " = " + std::to_string(pick(1000)) + "\r\n";
                break;
        }
    }
    return s;
}

// Each shape; and a digest line (or a line that only starts like one, or its prefix inside a line) at
// every offset from where the vectors take over the search, past a run of 'V's, and from where the
// data ends, against the vectors' widths and their loads one to three bytes on; and at and next to
// every piece start 1023·k bytes into a long line.
TEST(FileDigestDiff, AgreesWithFgetsWhereverADigestLineFalls)
{
    DebugChannel channel;
    TempFile f;
    auto same = [&](const std::string& content, const std::string& what) {
        f.reset(content);
        SCOPED_TRACE(what);
        expect_same(ours(f.fp(), 0, channel), oracle(f.fp(), 0, channel));
        expect_notes(f, content, 0, channel);
        return !HasFailure();
    };
    std::mt19937 rng(32);
    for (int shape = 0; shape < 6; ++shape)
        for (int i = 0; i < 4; ++i)
            if (!same(shaped_file(shape, rng), "shape " + std::to_string(shape) + " file " + std::to_string(i))) return;
    const std::string kinds[] = {digest_line(fill()), "#VMD5_DIGEST=\n", "#VMD5_DIGEST=00 01\n",
                                 "#V\n#VM\n#VMD5_DIGEST\n" + digest_line(fill())};
    for (const auto& kind : kinds) {
        for (std::size_t lead = 0; lead < 80; ++lead)
            for (const char* sep : {"\n", ""})
                for (std::size_t gap = 0; gap < 40; ++gap)
                    if (!same(std::string(lead, 'V') + sep + kind + std::string(gap, 'b') + "\nend",
                              "lead " + std::to_string(lead) + " gap " + std::to_string(gap)))
                        return;
        // The long line is all 'V' (the vectors find the prefix) or ends in one 'V' (memchr does).
        for (std::size_t before : {0, 1, 17, 1000, 1021, 1022, 1023, 1024, 1500, 2046})
            for (std::size_t pieces = 1; pieces <= 3; ++pieces)
                for (int off = -2; off <= 2; ++off)
                    for (char fill : {'V', 'p'}) {
                        std::string content = before ? std::string(before, 'p') + "\n" : "";
                        content += std::string(pieces * 1023 + off - 1, fill) + "V" + kind + "end\n";
                        if (!same(content, "before " + std::to_string(before) + " pieces " + std::to_string(pieces) +
                                               " off " + std::to_string(off) + " fill " + fill))
                            return;
                    }
    }
    // The prefix as the data's last bytes, after as many 'V's as bring it to each offset.
    for (std::size_t lead = 0; lead < 80; ++lead)
        if (!same(std::string(lead, 'V') + "\n#VMD5_DIGEST=", "at the end after " + std::to_string(lead))) return;
}

TEST(FileDigestDiff, AgreesWithFgetsOnGeneratedFiles)
{
    DebugChannel channel;
    TempFile f;
    const auto files = corpus();
    for (std::size_t i = 0; i < files.size(); ++i) {
        f.reset(files[i]);
        for (int keyed : {0, 1}) {
            SCOPED_TRACE("file " + std::to_string(i) + " keyed " + std::to_string(keyed));
            expect_same(ours(f.fp(), keyed, channel), oracle(f.fp(), keyed, channel));
            expect_notes(f, files[i], keyed, channel);
            if (HasFailure()) return;
        }
    }
}

// The append on a descriptor is the append on a stream, byte for byte, report for report, whether the
// descriptor is in append mode or not (its offset, at the start, is never written at); it tells the
// zero bytes of the text as the verify pass does; and asked to leave a signed file as it is, it does so
// exactly when the file holds a digest line.
TEST(FileDigestDiff, AppendOnADescriptorIsTheAppendOnAStream)
{
    DebugChannel channel;
    TempFile by_stream, by_fd;
    const auto files = corpus();
    for (std::size_t i = 0; i < files.size(); i += 3) {
        const std::string& content = files[i];
        auto zero_bytes = [](Notes notes) {
            notes.erase(std::remove_if(notes.begin(), notes.end(),
                                       [](const auto& n) { return n.first != VMANGLE_NOTE_ZERO_BYTE; }),
                        notes.end());
            return notes;
        };
        const Notes zeros = zero_bytes(expected_notes(content));
        channel.drain();  // the parser's reports of the pieces judged
        for (int keyed : {0, 1})
            for (int flags : {O_RDWR, O_RDWR | O_APPEND}) {
                SCOPED_TRACE("file " + std::to_string(i) + " keyed " + std::to_string(keyed) + " flags " +
                             std::to_string(flags));
                by_stream.reset(content);
                errno = 0;
                const int r = MD5AppendDigest(by_stream.fp(), keyed);
                const int err = errno;
                const std::string reports = channel.drain();

                by_fd.reset(content);
                int found = 0;
                Digest d = fill(), found_digest = fill();
                ASSERT_EQ(MD5TextFileDigest(by_fd.fp(), 0, d.data(), found_digest.data(), &found), 0);
                channel.drain();
                const int fd = ::open(by_fd.path().c_str(), flags);
                ASSERT_GE(fd, 0);
                Notes told;
                const vmangle_notes notes = {record_note, &told};
                errno = 0;
                int fd_r = vmangle_internal_append_fd(fd, keyed, 1, &notes);
                // A digest line cut short is refused before anything else is judged.
                if (found && !(r == -1 && err == EBADMSG)) {
                    EXPECT_EQ(fd_r, 1);
                    EXPECT_EQ(by_fd.contents(), content);
                    channel.drain();
                    told.clear();
                    errno = 0;
                    fd_r = vmangle_internal_append_fd(fd, keyed, 0, &notes);
                }
                const int fd_err = errno;
                EXPECT_EQ(fd_r, r);
                if (r != 0) {
                    EXPECT_EQ(fd_err, err);
                }
                EXPECT_EQ(channel.drain(), reports);
                EXPECT_EQ(by_fd.contents(), by_stream.contents());
                EXPECT_EQ(zero_bytes(told), zeros);
                ::close(fd);
                if (HasFailure()) return;
            }
    }
}

// The stream's own buffer decides how fread's bytes arrive: unbuffered, tiny, odd and large buffers.
TEST(FileDigestDiff, AgreesWithFgetsWhateverTheStreamBuffer)
{
    DebugChannel channel;
    TempFile f;
    std::mt19937 rng(4096);
    for (int i = 0; i < 60; ++i) {
        f.reset(boundary_file(rng));
        for (std::size_t size : {0u, 1u, 7u, 1000u, 1024u, 1025u, 65536u}) {
            SCOPED_TRACE("file " + std::to_string(i) + " buffer " + std::to_string(size));
            FILE* fp = std::fopen(f.path().c_str(), "r");
            ASSERT_NE(fp, nullptr);
            ASSERT_EQ(std::setvbuf(fp, nullptr, size ? _IOFBF : _IONBF, size), 0);
            expect_same(ours(fp, 0, channel), oracle(fp, 0, channel));
            std::fclose(fp);
            if (HasFailure()) return;
        }
    }
}

// A read error drops the piece that fgets was reading: the error is put at every offset of a few files.
TEST(FileDigestDiff, AgreesWithFgetsOnAReadErrorAnywhere)
{
    DebugChannel channel;
    std::mt19937 rng(503);
    for (int i = 0; i < 12; ++i) {
        const std::string content = boundary_file(rng);
        const std::size_t step = content.size() / 1500 + 1;
        for (std::size_t at = 0; at <= content.size(); at += step) {
            SCOPED_TRACE("file " + std::to_string(i) + " error at " + std::to_string(at));
            StreamFaults faults;
            faults.read_at = static_cast<long>(at);
            FailingStream s(content, faults);
            expect_same(ours(s.fp(), 0, channel), oracle(s.fp(), 0, channel));
            if (HasFailure()) return;
        }
    }
}

// A read stream over bytes in memory whose first read at `at` fails with EAGAIN and the retry
// succeeds, on every pass.
class EagainStream {
public:
    EagainStream(std::string data, std::size_t at) : data_(std::move(data)), at_(at)
    {
        cookie_io_functions_t io{&EagainStream::read, nullptr, &EagainStream::seek, nullptr};
        fp_ = ::fopencookie(this, "r", io);
        if (!fp_) throw std::runtime_error("fopencookie failed");
    }
    EagainStream(const EagainStream&) = delete;
    EagainStream& operator=(const EagainStream&) = delete;
    ~EagainStream() { std::fclose(fp_); }
    FILE* fp() const { return fp_; }

private:
    static ssize_t read(void* cookie, char* buf, size_t size)
    {
        auto* s = static_cast<EagainStream*>(cookie);
        if (s->pos_ == s->at_ && !s->failed_) {
            s->failed_ = true;
            errno = EAGAIN;
            return -1;
        }
        s->failed_ = false;
        std::size_t end = s->pos_ < s->at_ ? s->at_ : s->data_.size();
        std::size_t n = std::min(size, end - s->pos_);
        std::memcpy(buf, s->data_.data() + s->pos_, n);
        s->pos_ += n;
        return static_cast<ssize_t>(n);
    }
    static int seek(void* cookie, off64_t* offset, int whence)
    {
        auto* s = static_cast<EagainStream*>(cookie);
        off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off64_t>(s->pos_)
                                            : static_cast<off64_t>(s->data_.size());
        if (base + *offset < 0 || base + *offset > static_cast<off64_t>(s->data_.size())) return -1;
        s->pos_ = static_cast<std::size_t>(base + *offset);
        *offset = static_cast<off64_t>(s->pos_);
        if (whence == SEEK_SET) s->failed_ = false;
        return 0;
    }

    std::string data_;
    std::size_t at_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    FILE* fp_ = nullptr;
};

// EAGAIN is a read error like any other, although a retry would succeed (the GNU C library's fgets
// would hand over the piece before it and go on): the digest ends as after a read that fails for good.
TEST(FileDigestDiff, EagainEndsTheDigestAsAReadErrorDoes)
{
    DebugChannel channel;
    std::mt19937 rng(11);
    for (int i = 0; i < 12; ++i) {
        const std::string content = boundary_file(rng);
        const std::size_t step = content.size() / 400 + 1;
        for (std::size_t at = 0; at <= content.size(); at += step) {
            SCOPED_TRACE("file " + std::to_string(i) + " EAGAIN at " + std::to_string(at));
            EagainStream s(content, at);
            StreamFaults faults;
            faults.read_at = static_cast<long>(at);
            FailingStream failing(content, faults);
            const Outcome o = ours(s.fp(), 0, channel);
            EXPECT_EQ(o.rc, -1);
            expect_same(o, oracle(failing.fp(), 0, channel));
            if (HasFailure()) return;
        }
    }
}

}  // namespace
