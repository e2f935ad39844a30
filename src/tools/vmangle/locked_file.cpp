// SPDX-License-Identifier: Apache-2.0
// Opening a text file for update: a regular file only, under a whole-file write lock, waited for as
// the user asked.
#include "locked_file.h"

#include "messages.h"
#include "shared/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace tool {
namespace {

volatile std::sig_atomic_t g_ticked = 0;

// sigaction takes a handler of C linkage, to some compilers a type distinct from a C++ function's.
extern "C" {
static void lock_tick(int)
{
    g_ticked = 1;
}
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

// whole_file is the one lock shape of every writer of digest lines: a write lock on the whole file,
// however long it grows (l_start 0 and l_len 0).
struct flock whole_file()
{
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    return lk;
}

// holder describes who holds the lock on `fd`, as fcntl tells it: "process N", or a vaguer word where
// the lock is another system's or already gone.
std::string holder(int fd)
{
    struct flock lk = whole_file();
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
    if (lock_at_once(fd)) return 1;
    if (errno != EAGAIN && errno != EACCES) return -1;
    if (wait == 0) {
        error("%s: locked by %s; not waited for (--no-wait)", shown(name).c_str(), holder(fd).c_str());
        return 0;
    }
    struct flock lk = whole_file();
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

}  // namespace

bool lock_at_once(int fd)
{
    struct flock lk = whole_file();
    return ::fcntl(fd, F_SETLK, &lk) == 0;
}

int open_locked_fd(const char* name, long wait)
{
    for (;;) {
        // Until the file is known to be a regular one, its open must neither wait nor act: a FIFO's may
        // wait for its other end, a device's for the device, and a terminal would become the
        // controlling one of a process that has none.
        // In append mode, no write can land on bytes another process appended, and the library has no
        // mode to switch for its own write.
        vmangle::UniqueFd fd(::open(name, O_RDWR | O_APPEND | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0) {
            file_error(name, "cannot open for update", errno);
            return -1;
        }
        struct stat held;
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            file_error(name, "not a regular file", 0);
            return -1;
        }
        // On a regular file O_NONBLOCK matters only where locks are enforced, which the set-group-id
        // bit without group execution asks for: reads and writes there must wait, not fail.
        if ((held.st_mode & (S_ISGID | S_IXGRP)) == S_ISGID) {
            int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
                file_error(name, "cannot open for update", errno);
                return -1;
            }
        }
        // Held until the descriptor is closed: a second sign of the file waits, so both digest passes
        // see whole files.
        int locked = lock_for_update(name, fd.get(), wait);
        if (locked <= 0) {
            if (locked < 0) file_error(name, "cannot lock", errno);
            return -1;
        }
        // An edit renames its new file over the old one while it holds the lock, so the file locked here
        // may have been replaced since it was opened, and a digest line appended to it lost with it.
        // The open and the lock are two steps, so even a lock had at once may come after an edit that
        // ran between them, and a file that had a second name keeps it: the name is always looked up.
        struct stat named;
        if (::stat(name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd.release();
    }
}

FILE* open_locked(const char* name, long wait)
{
    const int fd = open_locked_fd(name, wait);
    if (fd < 0) return nullptr;
    FILE* fp = ::fdopen(fd, "r+");
    if (!fp) {
        file_error(name, "cannot open for update", errno);
        ::close(fd);
        return nullptr;
    }
    // As for the files read: no stat to size a buffer; one file is held at a time.
    static char buf[4096];
    std::setvbuf(fp, buf, _IOFBF, sizeof buf);
    return fp;
}

void append_error(const char* name, int err)
{
    if (err == EBADMSG)
        file_error(name,
                   "ends in a digest line cut short; not signed (remove that last line, or end it with a line "
                   "feed if it is text)",
                   0);
    else
        file_error(name, "cannot append a digest line", err);
}

void ignore_file_size_signal()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

}  // namespace tool
