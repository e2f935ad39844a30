// SPDX-License-Identifier: Apache-2.0
// The sign, verify and digest commands: digest lines of text files.
#include "file_commands.h"

#include "escape.h"
#include "hex_alphabet.h"
#include "keyed_or_plain.h"
#include "keys.h"
#include "locked_file.h"
#include "messages.h"
#include "pieces.h"
#include "raw_output.h"
#include "rotation.h"
#include "signed_copy.h"
#include "vmangle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#if VMANGLE_HAVE_UNSHARE && !defined(__SANITIZE_THREAD__)
#include <sched.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace tool {
namespace {

// A file name in a listing, one line as checksum tools write it: backslash and line breaks escaped, and
// for a terminal, which would act on them, every other control character too; `escaped` tells whether
// any was, so that the line can begin with a backslash.
std::string printable_name(const char* name, bool terminal, bool* escaped)
{
    std::string s;
    bool any = false;
    for (const char* p = name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\\' || c == '\n' || c == '\r' || (terminal && (c < 0x20 || c == 0x7f))) {
            char e[4];
            s.append(e, vmangle::escape_detail::put(e, c, true));
            any = true;
        } else {
            s += *p;
        }
    }
    *escaped = any;
    return s;
}

std::string hex32(const unsigned char digest[16])
{
    char s[32];
    return std::string(s, to_hex(digest, 16, s));
}

// The longest name a list may hold: longer ones cannot be opened anyway.
#ifdef PATH_MAX
constexpr std::size_t kNameMax = PATH_MAX;
#else
constexpr std::size_t kNameMax = 4096;
#endif

// The files a command works on: its operands, then the names of the --files-from list, read as they
// are asked for, so that a list of any length takes no more memory than one name.
class Names {
public:
    Names() = default;
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    ~Names()
    {
        if (fp_ && fp_ != stdin) std::fclose(fp_);
    }

    // open takes the operands and opens the list for `cmd`; kExitOk, or kExitError after a reported
    // usage error or a list that cannot be opened.
    int open(const Command& cmd, const Options& opt, int argc, char** argv)
    {
        if (opt.null && !opt.files_from) return usage_error(cmd, "--null applies to the list of --files-from");
        if (argc < 1 && !opt.files_from) return usage_error(cmd, "expected at least one FILE");
        argv_ = argv;
        argc_ = argc;
        if (!opt.files_from) return kExitOk;
        list_ = opt.files_from;
        end_ = opt.null ? '\0' : '\n';
        fp_ = std::strcmp(list_, "-") == 0 ? stdin : std::fopen(list_, "r");
        if (!fp_) {
            file_error(list_, "cannot open the list of names", errno);
            return kExitError;
        }
        return kExitOk;
    }

    // next returns the next name, or nullptr at the end of the names or after a read error of the list.
    // A name the list cannot give (one too long or holding a zero byte) is reported and passed over, as
    // an empty name is. The name lasts until the next call.
    const char* next()
    {
        if (argi_ < argc_) return argv_[argi_++];
        while (fp_ && !failed_) {
            const char* bad = nullptr;
            if (!read_name(&bad)) return nullptr;
            if (bad) {
                report(bad, 0);
                bad_name_ = true;
            } else if (!name_.empty()) {
                return name_.c_str();
            } else if (!empty_name_) {
                report("the list of names holds an empty name", 0);
                empty_name_ = true;
            }
        }
        return nullptr;
    }

    // failed tells whether the list held a name that was passed over or could not be read to its end.
    bool failed() const { return failed_ || bad_name_ || empty_name_; }

    // A fault of the list, reported at once or, after defer_reports, kept until take_reports.
    struct Report {
        const char* what;
        int err;
    };
    // defer_reports keeps the faults of the list, so that files checked ahead of their turn do not
    // move them: each is printed where it stands among the files.
    void defer_reports() { defer_ = true; }
    // take_reports moves the faults met since the last call to the end of `to`.
    void take_reports(std::vector<Report>& to)
    {
        to.insert(to.end(), reports_.begin(), reports_.end());
        reports_.clear();
    }
    void print(const std::vector<Report>& reports) const
    {
        for (const Report& r : reports) file_error(list_, r.what, r.err);
    }

private:
    // read_name reads the next name of the list into name_, or sets `*bad` to why it cannot; false at
    // the end of the list or after a reported read error. The rest of a bad name is read to its end but
    // not kept, so that the next name starts there and memory stays bounded. Only the thread that reads
    // the names touches the list's stream, so it reads without the stream's lock: once threads exist
    // the C library would otherwise take it for every byte.
    bool read_name(const char** bad)
    {
        name_.clear();
        bool any = false;
        int c;
        while ((c = getc_unlocked(fp_)) != EOF && c != end_) {
            any = true;
            if (*bad) continue;
            if (c == '\0')
                *bad = "the list of names holds a zero byte; lists from find -print0 need --null";
            else if (name_.size() == kNameMax)
                *bad = "the list of names holds a name too long to open";
            else
                name_ += static_cast<char>(c);
        }
        if (c == EOF && std::ferror(fp_)) {
            report("cannot read the list of names", errno);
            failed_ = true;
            return false;
        }
        return c != EOF || any;  // a last name may lack its end
    }

    void report(const char* what, int err)
    {
        if (defer_)
            reports_.push_back({what, err});
        else
            file_error(list_, what, err);
    }

    char** argv_ = nullptr;
    int argc_ = 0;
    int argi_ = 0;
    const char* list_ = nullptr;
    FILE* fp_ = nullptr;
    int end_ = '\n';
    std::string name_;
    bool bad_name_ = false;    // each reported and left out
    bool empty_name_ = false;  // reported once and left out
    bool failed_ = false;      // a read error ended the list
    bool defer_ = false;
    std::vector<Report> reports_;
};

constexpr char kCannotOpen[] = "cannot open";
constexpr char kNotRegular[] = "not a regular file";

// The stream a checking thread reads its files through: opened once and pointed at each file in turn,
// since fopen and fclose take a lock of the C library's that all streams share, on which the threads
// would queue for small files. Before the stream is pointed at the next file, what it buffered of the
// last is dropped (a flush ends the C library's knowledge of where the stream stands, so the rewind
// that starts each of the library's passes cannot reuse a buffer of the old file's bytes for the new
// file's start).
class Input {
public:
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input()
    {
        if (fp_) std::fclose(fp_);
    }

    // open opens `name` for reading, "-" being standard input; when it cannot, it sets `*what` and
    // `*err` to why and returns nullptr.
    FILE* open(const Options& opt, const char* name, const char** what, int* err)
    {
        if (std::strcmp(name, "-") == 0) {
            if (opt.files_from && std::strcmp(opt.files_from, "-") == 0) {
                *what = "standard input is the list of names, not a file to read";
                *err = 0;
                return nullptr;
            }
            return stdin;
        }
        int fd = open_regular(name, what, err);
        if (fd < 0) return nullptr;
        if (!fp_) {
            fp_ = ::fdopen(fd, "r");
            if (!fp_) {
                *what = kCannotOpen;
                *err = errno;
                ::close(fd);
                return nullptr;
            }
            // The C library would stat the file to size a buffer of its own; the digest reads its
            // blocks past it anyway, so one small buffer serves.
            std::setvbuf(fp_, buf_, _IOFBF, sizeof buf_);
            return fp_;
        }
        std::fflush(fp_);
        int moved = ::dup2(fd, fileno(fp_));
        *err = errno;
        ::close(fd);
        if (moved < 0) {
            *what = kCannotOpen;
            return nullptr;
        }
        // No rewind: every pass over the stream starts with one of its own, which clears its flags too.
        return fp_;
    }

private:
    // open_regular opens `name` for reading when it is a regular file; else it sets `*what` and `*err`
    // and returns -1. The open does not wait, as it would for a FIFO without a writer, and does not make
    // a terminal the controlling one; anything else, which could be read without end or never end
    // (a FIFO, a device), is refused, and a directory with it, whose read some file systems allow.
    // On a regular file O_NONBLOCK matters only where locks are enforced, which the set-group-id bit
    // without group execution asks for: reads there must wait, not fail, so only there is it cleared.
    static int open_regular(const char* name, const char** what, int* err)
    {
        int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            *what = kCannotOpen;
            *err = errno;
            return -1;
        }
        struct stat st;
        int flags;
        if (::fstat(fd, &st) != 0) {
            *what = kCannotOpen;
            *err = errno;
        } else if (!S_ISREG(st.st_mode)) {
            *what = kNotRegular;
            *err = 0;
        } else if ((st.st_mode & (S_ISGID | S_IXGRP)) != S_ISGID) {
            return fd;
        } else if ((flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            *what = kCannotOpen;
            *err = errno;
        } else {
            return fd;
        }
        ::close(fd);
        return -1;
    }

    FILE* fp_ = nullptr;
    char buf_[4096];
};

}  // namespace

// Listings of many files go out in large writes; a terminal still sees each line as it comes.
bool start_listing()
{
    static char buf[1 << 16];
    if (::isatty(STDOUT_FILENO)) return true;
    std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
    return false;
}

namespace {

// append_count writes "N thing" or "N things" into `s`.
void append_count(std::string& s, std::size_t n, const char* one, const char* many)
{
    s += std::to_string(n);
    s += ' ';
    s += n == 1 ? one : many;
}

// verify_summary reports, when anything failed, how many of `total` files did so and how.
void verify_summary(std::size_t total, std::size_t failed, std::size_t missing, std::size_t unreadable)
{
    if (failed + missing + unreadable == 0) return;
    std::string s;
    const std::size_t counts[] = {failed, missing, unreadable};
    const char* const verbs[][2] = {
        {"FAILED", "FAILED"}, {"has no digest line", "have no digest line"}, {"could not be read", "could not be read"}};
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

// A line of a file that --warn names: one that starts as a digest line does but is not one, or one
// that holds a zero byte, after which the digest covers nothing of its piece.
struct Warning {
    unsigned long line;
    const char* what;
};

// One file's check, from its name to what is printed of it, which waits for its turn.
struct Job {
    std::string name;
    std::vector<Names::Report> list_reports;  // faults of the list met before this name
    const char* what = nullptr;               // the file could not be opened or read: why, with `err`
    int err = 0;
    int result = 0;  // MD5VerifyDigest's result for verify
    bool other_way = false;
    std::vector<Warning> warnings;  // of --warn and --strict, in the order of the lines
    unsigned char digest[16];
    unsigned char found_digest[16];
    int found = 0;
};

using Work = void (*)(const Options& opt, Job& job, Input& in);

// check checks `job` with `work`. An exception must not leave a thread: the file's check fails instead.
void check(const Options& opt, Work work, Job& job, Input& in)
{
    try {
        work(opt, job, in);
    } catch (const std::bad_alloc&) {
        job.what = "cannot check";
        job.err = ENOMEM;
    }
}

// Standard input is read by the printing thread, when its turn comes: threads reading it at once would
// share its bytes out between them, and each `-` sees what the ones before it left, as with one job.
bool on_printing_thread(const Job& job) { return job.name == "-"; }

// A checking thread claims a share of the jobs that wait, within these bounds: enough that it seldom
// takes the lock, and few enough that the last jobs of a list are not left to one thread.
constexpr std::size_t kBatchMin = 16;
constexpr std::size_t kBatchMax = 64;

// The threads of check_files and the window of jobs they share: jobs [printed, read) are in the
// window, [claimed, read) wait for a thread, and a job is done once its thread has checked it. The
// reading and printing thread takes the lock once for each batch of names and each run of jobs done,
// and a checking thread once for each batch of jobs, so that small files do not queue on it. The
// reading thread wakes one idle thread for a batch of names and each woken thread the next while jobs
// wait, so that waking them is shared out instead of falling on the one thread that is serial.
class Pool {
public:
    Pool(const Options& opt, Work work, std::size_t threads)
        : opt_(opt), work_(work), threads_(threads), jobs_(threads * 2 * kBatchMax), done_(jobs_.size())
    {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&wanted_, nullptr);
        pthread_cond_init(&finished_, nullptr);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool()
    {
        pthread_cond_destroy(&finished_);
        pthread_cond_destroy(&wanted_);
        pthread_mutex_destroy(&mutex_);
    }

    std::size_t window() const { return jobs_.size(); }
    // slot is the job numbered `n`; the reading thread fills it while it is outside the window.
    Job& slot(std::size_t n) { return jobs_[n % jobs_.size()]; }

    // add puts the jobs up to `read` into the window; with `ended`, no more will come.
    void add(std::size_t read, bool ended)
    {
        Lock lock(mutex_);
        for (std::size_t n = read_; n < read; ++n) done_[n % done_.size()] = false;
        read_ = read;
        if (ended && !ended_)
            pthread_cond_broadcast(&wanted_);  // every idle thread, to end
        else if (idle_ > 0 && claimed_ < read_)
            pthread_cond_signal(&wanted_);
        ended_ = ended;
    }
    // wait_done waits until job `printed` has been checked and returns how many from it on are.
    std::size_t wait_done(std::size_t printed)
    {
        Lock lock(mutex_);
        printed_ = printed;
        while (!done_[printed % done_.size()]) {
            waiting_ = true;
            pthread_cond_wait(&finished_, &mutex_);
        }
        waiting_ = false;
        std::size_t n = 0;
        while (printed + n < claimed_ && done_[(printed + n) % done_.size()]) ++n;
        return n;
    }

    // serve checks jobs as they come, a few at a time, until the end.
    void serve()
    {
#if VMANGLE_HAVE_UNSHARE && !defined(__SANITIZE_THREAD__)
        // A descriptor table of the thread's own: Linux locks a shared one for each open and close, on
        // which threads that open small files queue. The thread's descriptors are its own to close.
        // (ThreadSanitizer models one table per process, and would see races between the tables.)
        ::unshare(CLONE_FILES);
#endif
        Input in;
        Lock lock(mutex_);
        for (;;) {
            while (claimed_ == read_ && !ended_) {
                ++idle_;
                pthread_cond_wait(&wanted_, &mutex_);
                --idle_;
            }
            if (claimed_ == read_) return;
            std::size_t first = claimed_;
            const std::size_t share = std::max<std::size_t>((read_ - first) / (2 * threads_), kBatchMin);
            const std::size_t n = std::min({share, kBatchMax, read_ - first});
            claimed_ += n;
            if (claimed_ < read_ && idle_ > 0) pthread_cond_signal(&wanted_);
            pthread_mutex_unlock(&mutex_);
            for (std::size_t i = first; i < first + n; ++i)
                if (!on_printing_thread(slot(i))) check(opt_, work_, slot(i), in);
            pthread_mutex_lock(&mutex_);
            for (std::size_t i = first; i < first + n; ++i) done_[i % done_.size()] = true;
            if (waiting_ && done_[printed_ % done_.size()]) pthread_cond_signal(&finished_);
        }
    }

private:
    class Lock {
    public:
        explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() { pthread_mutex_unlock(&m_); }

    private:
        pthread_mutex_t& m_;
    };

    const Options& opt_;
    Work work_;
    std::size_t threads_;
    std::vector<Job> jobs_;
    // The rest is under mutex_.
    std::vector<char> done_;  // by slot
    pthread_mutex_t mutex_;
    pthread_cond_t wanted_;
    pthread_cond_t finished_;
    std::size_t read_ = 0;
    std::size_t claimed_ = 0;
    std::size_t printed_ = 0;
    std::size_t idle_ = 0;  // threads waiting for jobs
    bool waiting_ = false;  // for job printed_
    bool ended_ = false;
};

extern "C" {
static void* serve_pool(void* pool)
{
    static_cast<Pool*>(pool)->serve();
    return nullptr;
}
}  // extern "C"

// job_count is the number of files --jobs checks at once.
long job_count(const Options& opt)
{
    if (opt.jobs != 0) return opt.jobs;
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

// check_files checks each file of `files` with `work` and hands it to `print`, in the order of the
// names. With more than one job, threads check the files ahead of the one being printed, at most a
// small window of them, so that a list of any length takes the memory of the window; what is printed,
// the list's faults among it, is what one job prints.
template <class Print>
void check_files(const Options& opt, Names& files, Work work, Print print)
{
    long jobs = job_count(opt);
    if (jobs > 1) {
        files.defer_reports();
        Pool pool(opt, work, static_cast<std::size_t>(jobs));
        std::vector<pthread_t> threads(static_cast<std::size_t>(jobs));
        std::size_t started = 0;
        while (started < threads.size() && pthread_create(&threads[started], nullptr, serve_pool, &pool) == 0)
            ++started;
        std::vector<Names::Report> end_reports;
        if (started > 0) {
            Input in;
            std::size_t read = 0, printed = 0;
            bool ended = false, told = false;
            for (;;) {
                std::size_t before = read;
                while (!ended && read - printed < pool.window()) {
                    const char* name = files.next();
                    if (!name) {
                        files.take_reports(end_reports);
                        ended = true;
                        break;
                    }
                    Job& job = pool.slot(read++);
                    job = Job();
                    job.name = name;
                    files.take_reports(job.list_reports);
                    // The threads start on the first names while the rest of the window is read.
                    if (read - before == kBatchMax) {
                        pool.add(read, false);
                        before = read;
                    }
                }
                if (read != before || ended != told) pool.add(read, ended);
                told = ended;
                if (printed == read) break;
                for (std::size_t n = pool.wait_done(printed); n > 0; --n) {
                    Job& job = pool.slot(printed++);
                    if (on_printing_thread(job)) check(opt, work, job, in);
                    files.print(job.list_reports);
                    print(job);
                }
            }
            for (std::size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
            files.print(end_reports);
            return;
        }
        // No thread could be had: one job, here.
    }
    Input in;
    Job job;
    for (;;) {
        const char* name = files.next();
        std::vector<Names::Report> reports;  // held back only when threads were asked for
        files.take_reports(reports);
        files.print(reports);
        if (!name) break;
        job = Job();
        job.name = name;
        work(opt, job, in);
        print(job);
    }
}

// find_warnings notes in `job` each line of `fp`, read from its start, that --warn names, piece by
// piece as the library reads it. The file is read twice, so a stream that cannot be read again (a
// pipe, a terminal) is copied to a temporary file on the way: returns the stream to verify, `fp` or
// the copy, or nullptr after setting why in `job`.
FILE* find_warnings(FILE* fp, Job& job, FILE** copy)
{
    struct stat st;
    if (::fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
        std::rewind(fp);
    } else if (!(*copy = std::tmpfile())) {
        job.what = "cannot make a temporary copy to read twice";
        job.err = errno;
        return nullptr;
    }
    unsigned long line = 1, zero_named = 0;  // a line of several pieces is named once
    int write_error = 0;
    bool read = read_pieces(fp, [&](const char* piece, std::size_t n, bool) {
        if (vmangle::starts_as_digest_line(piece, n) && !is_digest_line(piece, n, false))
            job.warnings.push_back({line, "starts as a digest line but is not one; hashed as text"});
        if (zero_named != line && std::memchr(piece, '\0', n)) {
            job.warnings.push_back({line, "holds a zero byte; the bytes after it in the line are not digested"});
            zero_named = line;
        }
        if (piece[n - 1] == '\n') ++line;
        if (*copy && std::fwrite(piece, 1, n, *copy) != n) write_error = errno;
        return write_error == 0;
    });
    if (!read) {
        job.what = "read error";
        job.err = errno;
        return nullptr;
    }
    if (!write_error && *copy && std::fflush(*copy) != 0) write_error = errno;
    if (write_error) {
        job.what = "cannot write a temporary copy to read twice";
        job.err = write_error;
        return nullptr;
    }
    return *copy ? *copy : fp;
}

void verify_one(const Options& opt, Job& job, Input& input)
{
    FILE* fp = input.open(opt, job.name.c_str(), &job.what, &job.err);
    if (!fp) return;
    FILE* copy = nullptr;
    FILE* in = opt.warn || opt.strict ? find_warnings(fp, job, &copy) : fp;
    if (in) {
        errno = 0;
        int r = MD5VerifyDigest(in, opt.keyed);
        int err = errno;
        job.other_way = r == VMANGLE_VERIFY_MISMATCH && !opt.status && signed_the_other_way(in, opt.keyed);
        if (r < 0) {
            job.what = "read error";
            job.err = err;
        }
        job.result = r;
    }
    if (copy) std::fclose(copy);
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
        if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c >= 0xe0 && c <= 0xef) len = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        else if (c >= 0xf0 && c <= 0xf4) len = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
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

void print_listed(const Options& opt, bool terminal, const char* name, const char* text, const char* json,
                  const char* why)
{
    if (opt.json) {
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
        std::fputs(s.c_str(), stdout);
    } else if (opt.zero) {
        std::printf("%s: %s", name, text);
        std::putchar('\0');
    } else {
        bool escaped = false;
        std::string shown = printable_name(name, terminal, &escaped);
        std::printf("%s%s: %s\n", escaped ? "\\" : "", shown.c_str(), text);
    }
}

namespace {

enum class Verdict { kOk, kFailed, kNoLine, kError };

// print_verdict prints the line of one file of verify: as text, with -z, or as a JSON object.
void print_verdict(const Options& opt, bool terminal, const Job& job, Verdict v)
{
    static const char* const kText[] = {"OK", "FAILED", "no digest line", "FAILED open or read"};
    static const char* const kJson[] = {"OK", "FAILED", "no digest line", "error"};
    const int i = static_cast<int>(v);
    std::string why;
    if (v == Verdict::kError) {
        why = job.what;
        if (job.err) why += std::string(": ") + std::strerror(job.err);
    }
    print_listed(opt, terminal, job.name.c_str(), kText[i], kJson[i], v == Verdict::kError ? why.c_str() : nullptr);
}

struct Tally {
    std::size_t total = 0, failed = 0, missing = 0, unreadable = 0, passed_over = 0;
};

void print_verify(const Options& opt, bool terminal, const Job& job, Tally& t)
{
    const char* name = job.name.c_str();
    if (job.what && opt.ignore_missing && job.err == ENOENT && job.what == kCannotOpen) {
        ++t.passed_over;
        return;
    }
    ++t.total;
    if (job.what) {
        ++t.unreadable;
        file_error(name, job.what, job.err);
        if (!opt.status) print_verdict(opt, terminal, job, Verdict::kError);
        return;
    }
    if (!opt.status && !job.warnings.empty()) {
        std::fflush(stdout);  // each warning after the lines of the files before
        for (const Warning& w : job.warnings)
            file_error(name, ("line " + std::to_string(w.line) + ' ' + w.what).c_str(), 0);
    }
    int r = job.result == VMANGLE_VERIFY_MATCH && opt.strict && !job.warnings.empty() ? VMANGLE_VERIFY_MISMATCH
                                                                                      : job.result;
    if (r == VMANGLE_VERIFY_MISMATCH) ++t.failed;
    if (r == VMANGLE_VERIFY_NO_DIGEST) ++t.missing;
    if (opt.status || (r == VMANGLE_VERIFY_MATCH && opt.quiet)) return;
    print_verdict(opt, terminal, job,
                  r == VMANGLE_VERIFY_MATCH      ? Verdict::kOk
                  : r == VMANGLE_VERIFY_MISMATCH ? Verdict::kFailed
                                                 : Verdict::kNoLine);
    if (job.other_way) {
        // After its FAILED line, wherever both streams go; the listing itself keeps its format.
        std::fflush(stdout);
        file_error(name, opt.keyed ? "signed without --keyed; verify it without --keyed"
                                   : "signed with --keyed; verify it with --keyed",
                   0);
    }
}

void digest_one(const Options& opt, Job& job, Input& input)
{
    FILE* fp = input.open(opt, job.name.c_str(), &job.what, &job.err);
    if (!fp) return;
    errno = 0;
    int r = MD5TextFileDigest(fp, opt.keyed, job.digest, job.found_digest, &job.found);
    int err = errno;
    if (r != 0) {
        job.what = "read error";
        job.err = err;
    }
}

// worse returns the exit status that tells more of two: an error over a failure over success.
int worse(int a, int b) { return a > b ? a : b; }

}  // namespace

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt, argc, argv)) return rc;
    if (opt.force && !opt.replace) return usage_error(cmd, "--force applies to --replace");
    if (opt.from_key_file) {
        int rc = rotate_files(cmd, opt, [&files] { return files.next(); });
        return files.failed() ? kExitError : rc;
    }
    if (opt.json) return usage_error(cmd, "--json applies to --from-key-file");
    if (opt.keyed && !keys_ready()) return kExitError;
    ignore_file_size_signal();

    int rc = kExitOk;
    while (const char* name = files.next()) {
        if (std::strcmp(name, "-") == 0) {
            error("sign: cannot sign standard input ('-'): a digest line goes at the end of a named file");
            rc = kExitError;
            continue;
        }
        if (opt.replace) {
            rc = worse(rc, replace_signed(name, opt));
            continue;
        }
        FILE* fp = open_locked(name, opt.wait);
        if (!fp) {
            rc = kExitError;
            continue;
        }
        // One read before the library's pass serves both looks at the text.
        ZeroByteLines zeros;
        const bool may_be_signed = scan_for_sign(fileno(fp), zeros);
        if (int refused = refuse_other_way(fp, name, opt, "no digest line appended", may_be_signed)) {
            std::fclose(fp);
            rc = worse(rc, refused);
            continue;
        }
        zeros.warn(name);
        errno = 0;
        int appended = MD5AppendDigest(fp, opt.keyed);
        int err = errno;
        if (std::fclose(fp) != 0 && appended == 0) {
            appended = -1;
            err = errno;
        }
        if (appended != 0) {
            append_error(name, err);
            rc = kExitError;
        }
    }
    return files.failed() ? kExitError : rc;
}

int run_verify(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt, argc, argv)) return rc;
    if (opt.keyed && !keys_ready()) return kExitError;
    const bool terminal = start_listing();

    Tally t;
    check_files(opt, files, verify_one, [&](const Job& job) { print_verify(opt, terminal, job, t); });
    // The summary follows the listing, so that it comes last wherever both streams go.
    if (!opt.status) {
        std::fflush(stdout);
        verify_summary(t.total, t.failed, t.missing, t.unreadable);
        if (t.total == 0 && t.passed_over > 0) error("verify: no file was verified: every FILE is missing");
    }
    if (t.unreadable || files.failed()) return kExitError;
    return t.failed + t.missing || (t.total == 0 && t.passed_over > 0) ? kExitFailed : kExitOk;
}

int run_digest(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt, argc, argv)) return rc;
    if (opt.keyed && !keys_ready()) return kExitError;
    const bool terminal = start_listing();

    int rc = kExitOk;
    check_files(opt, files, digest_one, [&](const Job& job) {
        if (job.what) {
            file_error(job.name.c_str(), job.what, job.err);
            rc = kExitError;
            return;
        }
        bool escaped = false;
        std::string shown = printable_name(job.name.c_str(), terminal, &escaped);
        std::printf("%s%s %s  %s\n", escaped ? "\\" : "", hex32(job.digest).c_str(),
                    job.found ? hex32(job.found_digest).c_str() : "-", shown.c_str());
    });
    return files.failed() ? kExitError : rc;
}

}  // namespace tool
