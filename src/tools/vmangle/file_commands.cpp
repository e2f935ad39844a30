// SPDX-License-Identifier: Apache-2.0
// The sign, verify and digest commands: digest lines of text files.
#include "file_commands.h"

#include "edit.h"
#include "messages.h"
#include "no_dump.h"
#include "vmangle.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace tool {
namespace {

// A file name in a listing, one line as checksum tools write it: backslash and line breaks escaped;
// `escaped` tells whether any was, so that the line can begin with a backslash.
std::string printable_name(const char* name, bool* escaped)
{
    std::string s;
    bool any = false;
    for (const char* p = name; *p; ++p) {
        switch (*p) {
        case '\\': s += "\\\\"; any = true; break;
        case '\n': s += "\\n"; any = true; break;
        case '\r': s += "\\r"; any = true; break;
        default: s += *p;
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

    // next returns the next name, or nullptr at the end of the names or at a fault in the list, which is
    // reported. The name lasts until the next call.
    const char* next()
    {
        if (argi_ < argc_) return argv_[argi_++];
        while (fp_ && !failed_) {
            if (!read_name()) return nullptr;
            if (!name_.empty()) return name_.c_str();
            if (!empty_name_) file_error(list_, "the list of names holds an empty name", 0);
            empty_name_ = true;
        }
        return nullptr;
    }

    // failed tells whether the list held an empty name or could not be read to its end.
    bool failed() const { return failed_ || empty_name_; }

private:
    // read_name reads the next name of the list into name_; false at its end or after a reported fault.
    bool read_name()
    {
        name_.clear();
        int c;
        while ((c = std::getc(fp_)) != EOF && c != end_) {
            if (c == '\0') return fault("the list of names holds a zero byte; lists from find -print0 need --null", 0);
            if (name_.size() == kNameMax) return fault("the list of names holds a name too long to open", 0);
            name_ += static_cast<char>(c);
        }
        if (std::ferror(fp_)) return fault("cannot read the list of names", errno);
        return c != EOF || !name_.empty();  // a last name may lack its end
    }

    bool fault(const char* what, int err)
    {
        file_error(list_, what, err);
        failed_ = true;
        return false;
    }

    char** argv_ = nullptr;
    int argc_ = 0;
    int argi_ = 0;
    const char* list_ = nullptr;
    FILE* fp_ = nullptr;
    int end_ = '\n';
    std::string name_;
    bool empty_name_ = false;  // reported once and left out
    bool failed_ = false;
};

// open_input opens `name` for reading, "-" being standard input; reports why and returns nullptr when
// it cannot.
FILE* open_input(const Options& opt, const char* name)
{
    if (std::strcmp(name, "-") == 0) {
        if (opt.files_from && std::strcmp(opt.files_from, "-") == 0) {
            error("-: standard input is the list of names, not a file to read");
            return nullptr;
        }
        return stdin;
    }
    FILE* fp = std::fopen(name, "r");
    if (!fp) {
        file_error(name, "cannot open", errno);
        return nullptr;
    }
    // The C library would stat every file to size a buffer of its own; the digest reads its blocks
    // past it anyway, so one small buffer serves the files, which are open one at a time.
    static char buf[4096];
    std::setvbuf(fp, buf, _IOFBF, sizeof buf);
    return fp;
}

void close_input(FILE* fp)
{
    if (fp != stdin) std::fclose(fp);
}

// Listings of many files go out in large writes; a terminal still sees each line as it comes.
void buffer_listing()
{
    static char buf[1 << 16];
    if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
}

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

volatile std::sig_atomic_t g_ticked = 0;

// sigaction takes a handler of C linkage, to some compilers a type distinct from a C++ function's.
extern "C" {
static void lock_tick(int) { g_ticked = 1; }
}  // extern "C"

// A timer that ticks once a second while it lives, each tick interrupting a wait for a lock; the
// disposition of SIGALRM and any timer set before are put back after it.
class LockTicks {
public:
    LockTicks()
    {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = lock_tick;  // no SA_RESTART: the tick must end the wait with EINTR
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, &old_action_);
        // A repeating tick: one that comes just before the wait begins is not waited through forever.
        struct itimerval every_second = {{1, 0}, {1, 0}};
        ::setitimer(ITIMER_REAL, &every_second, &old_timer_);
    }
    void stop()
    {
        struct itimerval off = {};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    }
    LockTicks(const LockTicks&) = delete;
    LockTicks& operator=(const LockTicks&) = delete;
    ~LockTicks()
    {
        ::setitimer(ITIMER_REAL, &old_timer_, nullptr);
        ::sigaction(SIGALRM, &old_action_, nullptr);
        g_ticked = 0;
    }

private:
    struct sigaction old_action_;
    struct itimerval old_timer_;
};

// holder describes who holds the lock on `fd`, as fcntl tells it: "process N", or a vaguer word where
// the lock is another system's or already gone.
std::string holder(int fd)
{
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK && lk.l_pid > 0)
        return "process " + std::to_string(static_cast<long>(lk.l_pid));
    return "another process";
}

// lock_for_update takes an advisory write lock on the whole of the open file `fd`. A free lock is taken
// at once; a held one is waited for, for at most `wait` seconds unless `wait` is -1, and a wait of
// more than a second is told once. Returns 1 with the lock, 0 after reporting a wait given up, -1 with
// errno set when the lock cannot be had.
int lock_for_update(const char* name, int fd, long wait)
{
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, however long it grows
    if (::fcntl(fd, F_SETLK, &lk) == 0) return 1;
    if (errno != EAGAIN && errno != EACCES) return -1;
    if (wait == 0) {
        error("%s: locked by %s; not waited for (--no-wait)", shown(name).c_str(), holder(fd).c_str());
        return 0;
    }
    LockTicks ticks;
    long waited = 0;
    bool told = false;
    for (;;) {
        if (g_ticked) {
            g_ticked = 0;
            if (wait > 0 && ++waited >= wait) {
                error("%s: still locked by %s; gave up after %ld second%s (--wait)", shown(name).c_str(),
                      holder(fd).c_str(), wait, wait == 1 ? "" : "s");
                return 0;
            }
            if (!told) error("%s: waiting for the lock held by %s", shown(name).c_str(), holder(fd).c_str());
            told = true;
            if (wait < 0) ticks.stop();  // nothing more to tell or to give up on
        }
        if (::fcntl(fd, F_SETLKW, &lk) == 0) return 1;
        if (errno != EINTR) return -1;
    }
}

// worse returns the exit status that tells more of two: an error over a failure over success.
int worse(int a, int b) { return a > b ? a : b; }

bool regular_file(int fd, struct stat* st) { return fstat(fd, st) == 0 && S_ISREG(st->st_mode); }

}  // namespace

FILE* open_locked(const char* name, long wait)
{
    for (;;) {
        // Until the file is known to be a regular one, its open must neither wait nor act: a FIFO's may
        // wait for its other end, a device's for the device, and a terminal would become the
        // controlling one of a process that has none.
        // In append mode, no write through the stream can land on bytes another process appended, and
        // the library has no mode to switch for its own write.
        int fd = ::open(name, O_RDWR | O_APPEND | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            file_error(name, "cannot open for update", errno);
            return nullptr;
        }
        struct stat held;
        if (!regular_file(fd, &held)) {
            file_error(name, "not a regular file", 0);
            ::close(fd);
            return nullptr;
        }
        // On a regular file O_NONBLOCK matters only where locks are enforced, which the set-group-id
        // bit without group execution asks for: reads and writes there must wait, not fail.
        bool enforced = (held.st_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
        int flags = enforced ? ::fcntl(fd, F_GETFL) : 0;
        bool blocking = !enforced || (flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0);
        FILE* fp = blocking ? ::fdopen(fd, "r+") : nullptr;
        if (!fp) {
            file_error(name, "cannot open for update", errno);
            ::close(fd);
            return nullptr;
        }
        // As in open_input: no stat to size a buffer; one file is held at a time.
        static char buf[4096];
        std::setvbuf(fp, buf, _IOFBF, sizeof buf);
        // Held until fclose: a second sign of the file waits, so both digest passes see whole files.
        int locked = lock_for_update(name, fd, wait);
        if (locked <= 0) {
            if (locked < 0) file_error(name, "cannot lock", errno);
            std::fclose(fp);
            return nullptr;
        }
        // An edit renames its new file over the old one while it holds the lock, so the file locked here
        // may have been replaced since it was opened, and a digest line appended to it lost with it.
        // The open and the lock are two steps, so even a lock had at once may come after an edit that
        // ran between them, and a file that had a second name keeps it: the name is always looked up.
        struct stat named;
        if (::stat(name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fp;
        std::fclose(fp);
    }
}

bool signed_the_other_way(FILE* fp, bool keyed)
{
    struct stat st;
    if (!regular_file(fileno(fp), &st)) return false;
    if (!keyed) {
        forbid_core_dumps();  // before the key table is loaded
        if (VMangleKeysReady(nullptr, 0) != 0) return false;
    }
    return MD5VerifyDigest(fp, !keyed) == 0;
}

void ignore_file_size_signal()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt, argc, argv)) return rc;
    if (opt.force && !opt.replace) return usage_error(cmd, "--force applies to --replace");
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
        if (int refused = refuse_other_way(fp, name, opt, "no digest line appended")) {
            std::fclose(fp);
            rc = worse(rc, refused);
            continue;
        }
        errno = 0;
        int appended = MD5AppendDigest(fp, opt.keyed);
        int err = errno;
        if (std::fclose(fp) != 0 && appended == 0) {
            appended = -1;
            err = errno;
        }
        if (appended != 0) {
            file_error(name, "cannot append a digest line", err);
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
    buffer_listing();

    std::size_t total = 0, failed = 0, missing = 0, unreadable = 0;
    while (const char* name = files.next()) {
        ++total;
        FILE* fp = open_input(opt, name);
        if (!fp) {
            ++unreadable;
            continue;
        }
        errno = 0;
        int r = MD5VerifyDigest(fp, opt.keyed);
        int err = errno;
        const bool other_way = r == 1 && !opt.status && signed_the_other_way(fp, opt.keyed);
        close_input(fp);
        if (r < 0) {
            file_error(name, "read error", err);
            ++unreadable;
            continue;
        }
        if (r == 1) ++failed;
        if (r == 2) ++missing;
        if (opt.status || (r == 0 && opt.quiet)) continue;
        bool escaped = false;
        std::string shown = printable_name(name, &escaped);
        std::printf("%s%s: %s\n", escaped ? "\\" : "", shown.c_str(),
                    r == 0 ? "OK" : r == 1 ? "FAILED" : "no digest line");
        if (other_way) {
            // After its FAILED line, wherever both streams go; the listing itself keeps its format.
            std::fflush(stdout);
            file_error(name, opt.keyed ? "signed without --keyed; verify it without --keyed"
                                       : "signed with --keyed; verify it with --keyed",
                       0);
        }
    }
    // The summary follows the listing, so that it comes last wherever both streams go.
    if (!opt.status) {
        std::fflush(stdout);
        verify_summary(total, failed, missing, unreadable);
    }
    return unreadable || files.failed() ? kExitError : failed + missing ? kExitFailed : kExitOk;
}

int run_digest(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt, argc, argv)) return rc;
    if (opt.keyed && !keys_ready()) return kExitError;
    buffer_listing();

    int rc = kExitOk;
    while (const char* name = files.next()) {
        FILE* fp = open_input(opt, name);
        if (!fp) {
            rc = kExitError;
            continue;
        }
        unsigned char digest[16];
        unsigned char found_digest[16];
        int found = 0;
        errno = 0;
        int r = MD5TextFileDigest(fp, opt.keyed, digest, found_digest, &found);
        int err = errno;
        close_input(fp);
        if (r != 0) {
            file_error(name, "read error", err);
            rc = kExitError;
            continue;
        }
        bool escaped = false;
        std::string shown = printable_name(name, &escaped);
        std::printf("%s%s %s  %s\n", escaped ? "\\" : "", hex32(digest).c_str(),
                    found ? hex32(found_digest).c_str() : "-", shown.c_str());
    }
    return files.failed() ? kExitError : rc;
}

}  // namespace tool
