// SPDX-License-Identifier: Apache-2.0
// The file digest, its append and its verification: the read pass that cuts a file into fgets pieces,
// the guarded append, and the exported functions with their failure reports.
#include "shared/attributes.h"
VMANGLE_USED static const char RCSid[] = "@(#)$Source: src/common/lib/text_file.cpp $ $Revision: " VMANGLE_RELEASE " $";
VMANGLE_USED static const char QK_STATIC_RELEASE_STR[] = "@(#)\nlibVmangle " VMANGLE_RELEASE;
VMANGLE_USED static const char* const RCSid_ptr = RCSid;
VMANGLE_USED static const char* const QK_STATIC_RELEASE_STR_ptr = QK_STATIC_RELEASE_STR;

#include "vmangle.h"

#include "keytable.h"
#include "md5_internal.h"
#include "shared/file_pass.h"
#include "shared/piece_rule.h"
#include "shared/second_table.h"

#include "line_scan.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if VMANGLE_HAVE_FPURGE
#include <stdio_ext.h>
#endif

namespace vmangle {
namespace {

// How much of the file a digest pass read, and the last byte of it (-1 when it read none); whether the
// file ended inside a piece (before its line feed or its kPieceMax-th byte) that starts as a digest line
// does: most likely a digest line that a failed write cut short.
struct Extent {
    off_t length = 0;
    int last = -1;
    bool open_digest_line = false;
};

// What a step of the append did: nothing failed, or the step that failed, named by the site of its
// report, with what its call returned and the errno it set (0 where no call failed: the file was seen
// to change).
struct Outcome {
    enum Step {
        kDone = 0,
        kSeek = 588,     // not a regular file, or a seek or stat failed
        kRead = 590,     // the digest pass or the read of the last byte failed
        kChanged = 592,  // the file's length or last byte changed since the digest pass
        kWrite = 594,    // the write failed, or would pass the file-size limit
        kFlush = 599,
        kKept = 601,     // a failed append left bytes of its own in the file
        kOpenLine = 603  // the file ends inside a piece that starts as a digest line
    } step = kDone;
    int value = 0;
    int error = 0;
};

// ---- The read pass ----

// The pieces are read with fread in blocks of whole multiples of the usual stream buffer (so that the C
// library reads straight into the work buffer, one read call per block) and cut here, so that a run of
// ordinary text goes to the engine in one update instead of one fgets and one update per line. The
// unfinished piece of the last block is moved into the head of the work buffer, just ahead of where the
// next block is read.
constexpr std::size_t kWorkSize = 32768;
constexpr std::size_t kWorkHead = 4096;
static_assert(kWorkHead > kPieceMax + 1, "the head holds an unfinished piece and a line feed");

// The last byte `c` in [p, p + n), or null.
const char* last_of(const char* p, std::size_t n, char c)
{
#if VMANGLE_HAVE_MEMRCHR
    return static_cast<const char*>(memrchr(p, c, n));
#else
    // Eight bytes at a time: a word holds `c` exactly when the word XOR eight copies of `c` has a zero
    // byte. Which byte it is, is then found one byte at a time.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const std::uint64_t copies = kOnes * static_cast<unsigned char>(c);
    const char* q = p + n;
    while (q - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q - 8, 8);
        w ^= copies;
        if (((w - kOnes) & ~w & kHighs) != 0) break;
        q -= 8;
    }
    while (q > p)
        if (*--q == c) return q;
    return nullptr;
#endif
}

// Tells the caller's notes what the pass meets, on the line it meets it: line feeds are counted, up to
// where the pass stands, only for a caller who asked for notes.
class Noter {
public:
    explicit Noter(const vmangle_notes* notes) : notes_(notes && notes->note ? notes : nullptr) {}

    // Tells `what` of the piece that starts at `at` in the block `buf`; a zero byte once a line.
    void tell(vmangle_note what, const char* buf, std::size_t at)
    {
        if (!notes_) return;
        count(buf, at);
        if (what == VMANGLE_NOTE_ZERO_BYTE) {
            if (zero_line_ == line_) return;
            zero_line_ = line_;
        }
        notes_->note(notes_->arg, what, line_);
    }

    // The pass is done with `buf` up to `done`; what follows starts the next block.
    void next_block(const char* buf, std::size_t done)
    {
        if (!notes_) return;
        count(buf, done);
        counted_ = 0;
    }

private:
    void count(const char* buf, std::size_t to)
    {
        line_ += line_feeds(buf + counted_, buf + to);
        counted_ = to;
    }

    const vmangle_notes* const notes_;
    unsigned long long line_ = 1;
    unsigned long long zero_line_ = 0;
    std::size_t counted_ = 0;  // the line feeds in the block before it are counted
};

// The complete pieces of one buffer of the read pass, cut and digested. Invariants: a piece starts at
// `start`; every piece before it is digested or waits in [run, start), which holds no digest line and
// no zero byte; `zero` and `mark` are the first zero byte and the first digest-line prefix at or after
// `start` (`len` when there is none). A piece that is still in the buffer is never hashed in part, so a
// read error can still drop it as fgets does.
class Cutter {
public:
    Cutter(MD5Context* ctx, char* buf, std::size_t size, std::size_t len, unsigned char found_digest[16], int* found,
           Noter* noter)
        : ctx_(ctx), buf_(buf), size_(size), len_(len), found_digest_(found_digest), found_(found), noter_(noter),
          lines_end_(line_start(0, len)), zero_(find(0, '\0')), mark_(find_mark(0))
    {
    }

    // Digests the complete pieces; with `last`, the data ends at `len` and so ends the last piece. Returns
    // where the first piece not yet complete starts (`len` when there is none).
    std::size_t run(bool last)
    {
        while (start_ < len_) {
            if (start_ < lines_end_) skip();
            const std::size_t end = next_piece(buf_, start_, len_, last);
            if (end == 0 || !take(end)) break;
        }
        hash(run_, start_);
        return start_;
    }

private:
    // Where `c` first occurs at or after `from`, or `len`.
    std::size_t find(std::size_t from, char c) const
    {
        const void* p = std::memchr(buf_ + from, c, len_ - from);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - buf_) : len_;
    }

    // Where the line that holds `at` starts, or `from` when no line feed lies between them.
    std::size_t line_start(std::size_t from, std::size_t at) const
    {
        const char* nl = last_of(buf_ + from, at - from, '\n');
        return nl ? static_cast<std::size_t>(nl - buf_) + 1 : from;
    }

    // Where the digest-line prefix first starts at or after `from`, or `len`: only a piece that starts
    // there can be a digest line.
    std::size_t find_mark(std::size_t from) const
    {
        const char* p = find_prefix(buf_ + from, buf_ + len_);
        return p ? static_cast<std::size_t>(p - buf_) : len_;
    }

    void hash(std::size_t from, std::size_t to)
    {
        if (to > from)
            md5_update(ctx_, reinterpret_cast<const unsigned char*>(buf_ + from),
                       static_cast<std::uint32_t>(to - from));
    }

    // Moves `start` over the whole lines up to the next possible digest line or zero byte, to the start of
    // the piece that holds it: every piece in between is ordinary text, left in the run. Pieces start
    // after each line feed and every kPieceMax bytes into a line.
    void skip()
    {
        std::size_t line = start_;   // the start of the line that holds `mark`
        std::size_t known = start_;  // `line` holds for every byte before `known`
        while (mark_ < lines_end_) {
            if (mark_ > start_ && buf_[mark_ - 1] == '\n')
                line = mark_;
            else if (const char* nl = last_of(buf_ + known, mark_ - known, '\n'))
                line = static_cast<std::size_t>(nl - buf_) + 1;
            known = mark_ + 1;
            if ((mark_ - line) % kPieceMax == 0) break;
            mark_ = find_mark(mark_ + 1);
        }
        std::size_t stop = std::min(mark_, lines_end_);
        if (zero_ < stop) {
            const std::size_t zline = line_start(start_, zero_);
            stop = zline + (zero_ - zline) / kPieceMax * kPieceMax;
        }
        start_ = stop;
    }

    // Takes the piece [start, end): a digest line that MD5LineToDigest accepts is recorded and left out,
    // every other piece is hashed up to its first zero byte. False when the piece ends where the buffer
    // does: the parser needs the byte after it, so it waits for the next block.
    bool take(std::size_t end)
    {
        bool digest_line = false;
        const bool prefix = starts_as_digest_line(buf_ + start_, end - start_);
        if (prefix) {
            // The parser reads a terminated string: lend it the byte after the piece.
            if (end == size_) return false;
            const char after = buf_[end];
            buf_[end] = '\0';
            digest_line = line_to_digest(buf_ + start_, found_digest_) == 0;
            buf_[end] = after;
        }
        if (prefix && !digest_line) noter_->tell(VMANGLE_NOTE_NOT_A_DIGEST_LINE, buf_, start_);
        if (digest_line) {
            hash(run_, start_);
            run_ = end;
            *found_ = 1;
        } else if (zero_ < end) {
            hash(run_, zero_);
            run_ = end;
            noter_->tell(VMANGLE_NOTE_ZERO_BYTE, buf_, start_);
        }
        start_ = end;
        if (zero_ < start_) zero_ = find(start_, '\0');
        if (mark_ < start_) mark_ = find_mark(start_);
        return true;
    }

    MD5Context* const ctx_;
    char* const buf_;
    const std::size_t size_;  // the room from `buf` to the end of the work buffer
    const std::size_t len_;
    unsigned char* const found_digest_;
    int* const found_;
    Noter* const noter_;
    const std::size_t lines_end_;  // one past the last line feed: every piece before it is complete
    std::size_t zero_;
    std::size_t mark_;
    std::size_t run_ = 0;
    std::size_t start_ = 0;
};

std::size_t digest_pieces(MD5Context* ctx, char* buf, std::size_t size, std::size_t len, bool last,
                          unsigned char found_digest[16], int* found, Noter* noter)
{
    const std::size_t done = Cutter(ctx, buf, size, len, found_digest, found, noter).run(last);
    noter->next_block(buf, done);
    return done;
}

// What the pass reads: a stream from its start, read through its buffer, which it bypasses for blocks
// of its size.
class StreamSource {
public:
    explicit StreamSource(FILE* fp) : fp_(fp) { rewind(fp); }
    std::size_t read(char* p, std::size_t n) { return std::fread(p, 1, n, fp_); }
    // After a short read: the end of the file rather than a read error.
    bool ended() const { return std::feof(fp_) != 0; }
    bool failed() const { return std::ferror(fp_) != 0; }

private:
    FILE* const fp_;
};

// Or a regular file from its first byte, wherever its offset stands, a pread a block: it reads short
// only at its end, so that a small file takes one call. A writer that appends after that read changes
// the end the append checks.
class FdSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::size_t read(char* p, std::size_t n)
    {
        ssize_t got;
        do got = pread(fd_, p, n, at_);
        while (got < 0 && errno == EINTR);
        failed_ = got < 0;
        if (failed_) return 0;
        at_ += got;
        return static_cast<std::size_t>(got);
    }
    bool ended() const { return !failed_; }
    bool failed() const { return failed_; }

private:
    const int fd_;
    off_t at_ = 0;
    bool failed_ = false;
};

// Feeds the pieces of `src` that are not digest lines to `ctx`, from its first byte to the end of the
// file or a read error; `*found` and `found_digest` as MD5TextFileDigest gives them. With `end_line`, a
// file whose last byte is not a line feed is digested as if one followed it, as it will once the
// digest line is appended. `notes`, when not null, is told what the pass meets. 0, or -1 after a read
// error: the digest then covers the complete pieces before it.
template <class Source>
int digest_text(Source& src, bool end_line, MD5Context* ctx, unsigned char found_digest[16], int* found, Extent* seen,
                const vmangle_notes* notes)
{
    *found = 0;
    Noter noter(notes);
    char work[kWorkSize];
    char* const block = work + kWorkHead;
    const std::size_t want = kWorkSize - kWorkHead;
    std::size_t have = 0;  // the unfinished piece, kept just ahead of `block`
    for (;;) {
        const std::size_t got = src.read(block, want);
        if (got > 0) {
            seen->length += static_cast<off_t>(got);
            seen->last = static_cast<unsigned char>(block[got - 1]);
        }
        char* data = block - have;
        const std::size_t len = have + got;
        const std::size_t done = digest_pieces(ctx, data, have + want, len, false, found_digest, found, &noter);
        have = len - done;
        std::memmove(block - have, data + done, have);
        if (got == want) continue;
        // Fewer bytes than asked for: the end of the file, where the unfinished piece is the last one, or
        // a read error, after which fgets drops it.
        if (!src.ended()) break;
        seen->open_digest_line = starts_as_digest_line(block - have, have);
        std::size_t tail = have;
        if (end_line && seen->length > 0 && seen->last != '\n') {
            block[0] = '\n';
            ++tail;
        }
        if (tail != 0) digest_pieces(ctx, block - have, have + want, tail, true, found_digest, found, &noter);
        break;
    }
    // A read error is not the end of the file: the digest covers what was read, and the caller learns.
    return src.failed() ? -1 : 0;
}

// ---- The append ----

Outcome failed(Outcome::Step step, int value, int error = errno)
{
    return {step, value, error};
}

// 0 when the file still ends where the digest pass saw it end, with the same last byte. Another writer
// may have appended or cut the file meanwhile: the digest line would then be glued to its text, or
// describe text that is gone. With a descriptor one pread settles both: asked for the last byte and the
// one after it, it gives exactly one byte, the same, only when the file still ends there.
Outcome check_extent(int fd, const Extent& seen)
{
    unsigned char c[2];
    const off_t from = seen.length > 0 ? seen.length - 1 : 0;
    const ssize_t got = pread(fd, c, sizeof c, from);
    if (got < 0) return failed(Outcome::kRead, -1);
    const int last = seen.length > 0 && got > 0 ? c[0] : -1;
    if (from + got != seen.length || last != seen.last) return failed(Outcome::kChanged, -1, 0);
    return {};
}

// The same for a stream, which has moved when it has no descriptor.
Outcome check_extent(FILE* fp, const Extent& seen)
{
    const int fd = fileno(fp);
    if (fd >= 0) return check_extent(fd, seen);
    int r = fseeko(fp, 0, SEEK_END);
    if (r != 0) return failed(Outcome::kSeek, r);
    const off_t length = ftello(fp);
    int last = -1;
    if (length == seen.length && length > 0) {
        if (fseeko(fp, length - 1, SEEK_SET) != 0) return failed(Outcome::kSeek, -1);
        if ((last = std::fgetc(fp)) == EOF) return failed(Outcome::kRead, -1);
    }
    if (length != seen.length || last != seen.last) return failed(Outcome::kChanged, -1, 0);
    return {};
}

// After a failed write: drops what stdio still holds for `fp`, so that nothing reaches the file later,
// not even at fclose.
void drop_unwritten(FILE* fp)
{
#if VMANGLE_HAVE_FPURGE
    __fpurge(fp);
#else
    // Without a purge, what stdio still holds is written out now, or dropped where the flush fails (as
    // glibc and musl do), so that none of it follows later.
    std::fflush(fp);
#endif
}

// Writes `text` and flushes it.
Outcome write_text(FILE* fp, const char* text)
{
    int r = fputs(text, fp);
    if (r < 0) return failed(Outcome::kWrite, r);
    r = fflush(fp);
    if (r != 0) return failed(Outcome::kFlush, r);
    return {};
}

// Whether a file of `length` bytes would pass the process's file-size limit: a write past it would
// fail partway.
bool over_size_limit(off_t length)
{
    struct rlimit lim;
    return getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != static_cast<rlim_t>(RLIM_INFINITY) &&
           static_cast<rlim_t>(length) > lim.rlim_cur;
}

// Appends `text` where the digest pass saw the file end. A stream with a descriptor is switched to
// append mode for the write, so that a writer that appended after the check keeps its bytes instead of
// seeing them overwritten; when the text did not land right at the end the pass saw, the append fails.
// What a failed or misplaced write put into the file stays there: no system call cuts a file only while
// it still ends where it was seen to end, so a cut could take a line that another writer appended
// meanwhile with it.
// The pass read up to the end of the file, so the stream may write without a seek in between; only a
// stream without a descriptor has moved since (to check its end).
Outcome write_at_end(FILE* fp, const Extent& seen, const char* text)
{
    const auto n = static_cast<off_t>(std::strlen(text));
    int fd = fileno(fp);
    if (fd < 0 && fseeko(fp, seen.length, SEEK_SET) != 0) return failed(Outcome::kSeek, -1);
    if (fd >= 0 && over_size_limit(seen.length + n)) return failed(Outcome::kWrite, -1, EFBIG);
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    bool switched = flags >= 0 && (flags & O_APPEND) == 0 && fcntl(fd, F_SETFL, flags | O_APPEND) == 0;
    const Outcome written = write_text(fp, text);
    if (switched) fcntl(fd, F_SETFL, flags);
    if (written.step != Outcome::kDone) drop_unwritten(fp);
    // In append mode the descriptor's offset is where this call's last write ended; a write that
    // failed without a byte left it where the pass ended.
    off_t end = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (written.step == Outcome::kDone && (fd < 0 || end == seen.length + n)) return {};
    fseeko(fp, 0, SEEK_END);
    // Bytes of the line in the file tell the caller most; else the write's own failure.
    if (fd >= 0 && end != seen.length) return {Outcome::kKept, -1, written.error};
    return written;
}

// Appends `text` to the regular file `fd` where the digest pass saw it end, as write_at_end does; the
// descriptor's offset is never written at, so append mode is switched on for the write when it is off,
// and the write is not made when it cannot be.
Outcome write_at_end(int fd, const Extent& seen, const char* text)
{
    const std::size_t n = std::strlen(text);
    if (over_size_limit(seen.length + static_cast<off_t>(n))) return failed(Outcome::kWrite, -1, EFBIG);
    const int flags = fcntl(fd, F_GETFL);
    const bool switched = flags >= 0 && (flags & O_APPEND) == 0;
    if (flags < 0 || (switched && fcntl(fd, F_SETFL, flags | O_APPEND) != 0)) return failed(Outcome::kSeek, -1);
    std::size_t put = 0;
    int error = 0;
    while (put < n) {
        const ssize_t w = write(fd, text + put, n - put);
        if (w > 0)
            put += static_cast<std::size_t>(w);
        else if (w == 0 || errno != EINTR) {
            error = w < 0 ? errno : 0;
            break;
        }
    }
    if (switched) fcntl(fd, F_SETFL, flags);
    if (put == 0) return failed(Outcome::kWrite, -1, error);
    // In append mode the offset is where this call's last write ended.
    if (put == n && lseek(fd, 0, SEEK_CUR) == seen.length + static_cast<off_t>(n)) return {};
    return {Outcome::kKept, -1, error};
}

// Whether `fp` can take a digest line: a regular file, or a stream without a descriptor that can seek
// to its end. Settled before anything is read, so that a device is not drained.
Outcome check_appendable(FILE* fp)
{
    int fd = fileno(fp);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) return failed(Outcome::kSeek, -1);
        if (!S_ISREG(st.st_mode)) return failed(Outcome::kSeek, -1, 0);
        return {};
    }
    int r = fseeko(fp, 0, SEEK_END);
    if (r != 0) return failed(Outcome::kSeek, r);
    return {};
}

// Appends `text` where the digest pass saw the file end, when the file still ends there with the same
// last byte. kKept when bytes of `text` stayed in the file although the append failed.
Outcome append_at_end(FILE* fp, const Extent& seen, const char* text)
{
    const Outcome o = check_extent(fp, seen);
    return o.step != Outcome::kDone ? o : write_at_end(fp, seen, text);
}

// ---- File digest ----

constexpr int kSiteNoKeys = 586;  // MD5AppendDigest keyed, without a key table

// The digest of the pieces of `src`, finished with KEY_BLOCK_B when `keys` is not null; as digest_text.
template <class Source>
int digest_file(Source& src, const unsigned char* keys, bool end_line, unsigned char digest[VMANGLE_DIGEST_BYTES],
                unsigned char found_digest[VMANGLE_DIGEST_BYTES], int* found, Extent* seen, const vmangle_notes* notes)
{
    MD5Context ctx;
    md5_init(&ctx);
    const int r = digest_text(src, end_line, &ctx, found_digest, found, seen, notes);
    if (keys)
        finish_keyed(digest, &ctx, key_block_b(keys));
    else
        md5_final(digest, &ctx);
    return r;
}

// The digest of `fp`, finished with KEY_BLOCK_B when `keys` is not null, as MD5TextFileDigest gives it.
int stream_digest(FILE* fp, const unsigned char* keys, unsigned char digest[VMANGLE_DIGEST_BYTES],
                  unsigned char found_digest[VMANGLE_DIGEST_BYTES], int* found, const vmangle_notes* notes)
{
    StreamSource src(fp);
    Extent seen;
    return digest_file(src, keys, false, digest, found_digest, found, &seen, notes);
}

// Room for the line an append writes: the line feed that a last line lacks, the digest line, its end.
constexpr std::size_t kAppendRoom = 1 + VMANGLE_LINE_CHARS + 1;

// The line to append after the text the pass saw, digested as `digest`. A last line without its line
// feed would swallow the digest line: the digest pass counted one, and it goes out with the line, in
// one write. A digest line cut short (a full disk) would be ended and signed as text, and the file
// would then verify for good with the broken line in it: such a file is refused.
Outcome line_to_append(const Extent& seen, const unsigned char digest[VMANGLE_DIGEST_BYTES], char (&text)[kAppendRoom])
{
    if (seen.open_digest_line) return failed(Outcome::kOpenLine, -1, EBADMSG);
    const std::size_t n = seen.length > 0 && seen.last != '\n' ? 1 : 0;
    text[0] = '\n';
    digest_to_line(digest, text + n, static_cast<int>(sizeof text - n));
    return {};
}

// Digests `fp` and appends its digest line, finished with KEY_BLOCK_B when `keys` is not null.
Outcome append_digest_line(FILE* fp, const unsigned char* keys)
{
    unsigned char digest[VMANGLE_DIGEST_BYTES];
    unsigned char found_digest[VMANGLE_DIGEST_BYTES];
    int found = 0;
    Extent seen;
    StreamSource src(fp);
    if (digest_file(src, keys, true, digest, found_digest, &found, &seen, nullptr) != 0)
        return failed(Outcome::kRead, -1);
    char text[kAppendRoom];
    const Outcome o = line_to_append(seen, digest, text);
    return o.step != Outcome::kDone ? o : append_at_end(fp, seen, text);
}

// The same on the regular file `fd`; with `unless_signed`, `*signed_already` tells of a file that holds
// a digest line, left as it is.
Outcome append_digest_line(int fd, const unsigned char* keys, bool unless_signed, const vmangle_notes* notes,
                           bool* signed_already)
{
    unsigned char digest[VMANGLE_DIGEST_BYTES];
    unsigned char found_digest[VMANGLE_DIGEST_BYTES];
    int found = 0;
    Extent seen;
    FdSource src(fd);
    if (digest_file(src, keys, true, digest, found_digest, &found, &seen, notes) != 0)
        return failed(Outcome::kRead, -1);
    char text[kAppendRoom];
    Outcome o = line_to_append(seen, digest, text);
    if (o.step != Outcome::kDone) return o;
    if ((*signed_already = unless_signed && found)) return {};
    o = check_extent(fd, seen);
    return o.step != Outcome::kDone ? o : write_at_end(fd, seen, text);
}

// Reports a failed append once, at the site of the failing step, and leaves the failing call's errno
// for the caller: 0, or -1 after a failure.
int append_result(const Outcome& o)
{
    if (o.step == Outcome::kDone) return 0;
    MD5Error(kSourceName, o.step, "MD5AppendDigest", o.value);
    if (o.error != 0) errno = o.error;
    return -1;
}

// The key table for a keyed append, or null for a plain one; false, reported, without the table.
bool append_keys(int keyed, const unsigned char** keys)
{
    *keys = nullptr;
    if (!keyed || (*keys = key_table())) return true;
    MD5Error(kSourceName, kSiteNoKeys, "MD5AppendDigest", -1);
    return false;
}

// What MD5VerifyDigest returns for `fp`, telling `notes` what its pass meets.
int verify_file(FILE* fp, int keyed, const vmangle_notes* notes)
{
    const unsigned char* keys = nullptr;
    if (keyed && !(keys = key_table())) return -1;
    unsigned char digest[VMANGLE_DIGEST_BYTES];
    unsigned char found_digest[VMANGLE_DIGEST_BYTES];
    int found = 0;
    if (stream_digest(fp, keys, digest, found_digest, &found, notes) != 0) return -1;
    if (!found) return VMANGLE_VERIFY_NO_DIGEST;
    // Constant time: the position of the first differing byte must not show in the timing.
    unsigned diff = 0;
    for (std::size_t i = 0; i < sizeof digest; ++i) diff |= static_cast<unsigned>(digest[i] ^ found_digest[i]);
    return diff == 0 ? VMANGLE_VERIFY_MATCH : VMANGLE_VERIFY_MISMATCH;
}

}  // namespace
}  // namespace vmangle

extern "C" int MD5TextFileDigest(FILE* fp, int keyed, unsigned char digest[16], unsigned char found_digest[16],
                                 int* found)
{
    const unsigned char* keys = nullptr;
    if (keyed && !(keys = vmangle::key_table())) return -1;
    return vmangle::stream_digest(fp, keys, digest, found_digest, found, nullptr);
}

extern "C" int MD5AppendDigest(FILE* fp, int keyed)
{
    using vmangle::Outcome;
    const unsigned char* keys;
    if (!vmangle::append_keys(keyed, &keys)) return -1;
    Outcome o = vmangle::check_appendable(fp);
    if (o.step == Outcome::kDone) o = vmangle::append_digest_line(fp, keys);
    return vmangle::append_result(o);
}

extern "C" int MD5VerifyDigest(FILE* fp, int keyed)
{
    return vmangle::verify_file(fp, keyed, nullptr);
}

extern "C" int vmangle_internal_verify_noting(FILE* fp, int keyed, const vmangle_notes* notes)
{
    return vmangle::verify_file(fp, keyed, notes);
}

extern "C" int vmangle_internal_append_fd(int fd, int keyed, int unless_signed, const vmangle_notes* notes)
{
    const unsigned char* keys;
    if (!vmangle::append_keys(keyed, &keys)) return -1;
    bool signed_already = false;
    const vmangle::Outcome o = vmangle::append_digest_line(fd, keys, unless_signed != 0, notes, &signed_already);
    return signed_already ? 1 : vmangle::append_result(o);
}

extern "C" int vmangle_internal_table_file_digest(const vmangle_table* table, FILE* fp, unsigned char digest[16],
                                                  unsigned char found_digest[16], int* found)
{
    if (!table) return -1;
    return vmangle::stream_digest(fp, reinterpret_cast<const unsigned char*>(table), digest, found_digest, found,
                                  nullptr);
}
