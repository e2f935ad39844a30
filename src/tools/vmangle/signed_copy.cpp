// SPDX-License-Identifier: Apache-2.0
// The copies beside the file to replace: created in its directory, filled with its text or the edited
// text, and removed by a signal that ends the tool.
#include "signed_copy.h"

#include "messages.h"
#include "pieces.h"
#include "raw_output.h"
#include "shared/cloexec.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr char kTempPrefix[] = ".vmangle.";  // hidden; six characters follow
constexpr std::size_t kTempName = sizeof kTempPrefix - 1 + 6;
constexpr int kTempTries = 100;

// While copies exist, a signal that would end the tool removes them first, ends the child of
// fork_child too when one runs, and then ends the tool as it would have: no copy is left beside the
// file. The copies are named in the target's directory, held open, so that a directory moved
// meanwhile does not keep one. The handler reads what the code below changes only with these signals
// blocked.
constexpr std::size_t kCopies = 2;
CaughtSignal g_ending[kEndingRoom];
std::size_t g_ending_count = 0;
const char* volatile g_copy[kCopies] = {};
volatile int g_copy_dir = -1;
volatile pid_t g_child = -1;

// sigaction takes a handler of C linkage, to some compilers a type distinct from a C++ function's.
extern "C" {
static void end_replacing(int sig)
{
    if (g_child > 0) ::kill(g_child, sig);
    for (std::size_t i = 0; i < kCopies; ++i)
        if (g_copy[i]) ::unlinkat(g_copy_dir, g_copy[i], 0);
    restore_signal(g_ending, g_ending_count, sig);
    ::raise(sig);  // delivered once this handler returns
}
}  // extern "C"

// The copy's text on its way to the copy: written in large blocks, as it is read.
class CopyOut {
public:
    explicit CopyOut(int fd) : fd_(fd) {}
    bool add(const char* p, std::size_t n)
    {
        if (used_ + n > sizeof buf_ && !flush()) return false;
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
        return true;
    }
    bool flush()
    {
        bool ok = write_all(fd_, buf_, used_);
        used_ = 0;
        return ok;
    }

private:
    int fd_;
    std::size_t used_ = 0;
    char buf_[1 << 16];
};

// A name for a new copy: six of 62 characters, from the clock, the process id and a counter. O_EXCL,
// not the name, keeps out a file that another program made; the name only makes a clash rare.
void temp_name(char (&out)[kTempName + 1])
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long state = 0;
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    state += 0x9e3779b97f4a7c15ULL ^ (static_cast<unsigned long long>(tv.tv_sec) << 20) ^
             static_cast<unsigned long long>(tv.tv_usec) ^ (static_cast<unsigned long long>(::getpid()) << 40);
    unsigned long long z = state;  // splitmix64's mix
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out, kTempPrefix, sizeof kTempPrefix - 1);
    for (std::size_t i = sizeof kTempPrefix - 1; i < kTempName; ++i, z /= 62) out[i] = kChars[z % 62];
    out[kTempName] = '\0';
}

// Copies the pieces of `in` from where it stands to `out`, but for its digest lines; `whole` is what
// it read, `text` what it wrote. False after reporting, for the file `name`, a read error as `read_what`.
bool copy_without_digest_lines(const char* name, FILE* in, Temp& out, const char* read_what, Seen& whole, Seen& text)
{
    Digesting all, written;
    CopyOut to(out.fd.get());
    int write_error = 0;
    // The pieces as the library takes them when it signs: its digest lines stay out of the copy.
    bool read = read_pieces(in, [&](const char* piece, std::size_t n, bool last) {
        all.add(piece, n);
        if (!is_digest_line(piece, n, last)) {
            if (!to.add(piece, n)) write_error = errno;
            written.add(piece, n);
            out.zeros.add(piece, n, true);
        }
        return write_error == 0;
    });
    if (!read) {
        file_error(name, read_what, errno);
        return false;
    }
    if (!write_error && !to.flush()) write_error = errno;
    if (write_error) {
        file_error(name, "cannot write its new copy", write_error);
        return false;
    }
    whole = all.finish();
    text = written.finish();
    return true;
}

// The path of the open directory `dir` as it is now, or an empty one; the working directory is put back.
std::string directory_now(int dir)
{
    vmangle::UniqueFd here(vmangle::open_cloexec(".", O_RDONLY | O_NOCTTY | O_NONBLOCK));
    char buf[PATH_MAX];
    if (here.get() < 0 || ::fchdir(dir) != 0) return {};
    bool found = ::getcwd(buf, sizeof buf) != nullptr;
    return ::fchdir(here.get()) == 0 && found ? buf : std::string();
}

}  // namespace

EndingHeld::EndingHeld() : blocked_(g_ending, g_ending_count) {}

EndingCaught::EndingCaught()
{
    g_ending_count = ending_signals(g_ending);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = end_replacing;
    block_while_handled(g_ending, g_ending_count, sa);
    catch_signals(g_ending, g_ending_count, sa);
}

EndingCaught::~EndingCaught()
{
    release_signals(g_ending, g_ending_count);
}

pid_t EndingCaught::fork_child()
{
    // Until the child is known to the handler, and in the child until it has the dispositions that the
    // tool was started with.
    SignalsBlocked blocked(g_ending, g_ending_count);
    pid_t pid = ::fork();
    if (pid == 0) {
        release_signals(g_ending, g_ending_count);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGXFSZ, &dfl, nullptr);  // ignored for the tool's own writes only
        return 0;                             // the mask that `blocked` saved comes back as it ends
    }
    if (pid > 0) g_child = pid;
    return pid;
}

void EndingCaught::child_ended()
{
    g_child = -1;
}

Temp::~Temp()
{
    if (!keep) forget(true);
}

void Temp::forget(bool remove)
{
    SignalsBlocked blocked(g_ending, g_ending_count);
    if (remove && !name.empty()) ::unlinkat(dir, name.c_str(), 0);
    for (std::size_t i = 0; i < kCopies; ++i)
        if (g_copy[i] == name.c_str()) g_copy[i] = nullptr;
    if (remove) {
        name.clear();
        path.clear();
    }
}

bool make_temp(const Target& t, Temp& tmp)
{
    // A name of its own rather than one made from the file's: that one may already be as long as a
    // name may be.
    char name[kTempName + 1];
    int err = 0;
    for (int i = 0; i < kTempTries && tmp.name.empty(); ++i) {
        temp_name(name);
        // The handler learns of the copy as it comes to be.
        SignalsBlocked blocked(g_ending, g_ending_count);
        std::size_t slot = 0;
        while (slot < kCopies && g_copy[slot]) ++slot;
        int fd = slot == kCopies
                     ? -1
                     : vmangle::openat_cloexec(t.dir.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                                               S_IRUSR | S_IWUSR);
        err = slot == kCopies ? EMFILE : errno;
        if (fd >= 0) {
            tmp.dir = t.dir.get();
            tmp.name = name;
            tmp.path = t.dir_path + (t.dir_path == "/" ? "" : "/") + name;
            tmp.fd.reset(fd);
            g_copy_dir = tmp.dir;
            g_copy[slot] = tmp.name.c_str();
        } else if (err != EEXIST) {
            break;
        }
    }
    if (tmp.name.empty()) {
        error("%s: cannot create a temporary file in %s: %s", shown(t.name).c_str(), shown(t.dir_path.c_str()).c_str(),
              std::strerror(err));
        return false;
    }
    // The umask may have taken bits of 0600 away.
    if (::fchmod(tmp.fd.get(), S_IRUSR | S_IWUSR) != 0) {
        file_error(t.name, "cannot set up a temporary file beside it", errno);
        return false;
    }
    return true;
}

bool copy_text(Target& t, Temp& tmp)
{
    std::rewind(t.fp);
    return copy_without_digest_lines(t.name, t.fp, tmp, "read error", t.whole, t.text);
}

int open_edited(const Target& t, const Temp& edited)
{
    // Not a FIFO's open that waits, nor a link followed; and a file with a second name may be anyone's
    // file, linked there.
    int fd = vmangle::openat_cloexec(t.dir.get(), edited.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error("%s: cannot open the edited copy %s: %s; not installed", shown(t.name).c_str(),
              shown(kept_at(t, edited).c_str()).c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) return fd;
    ::close(fd);
    error("%s: %s is not a file of this user's with no other name; not installed", shown(t.name).c_str(),
          shown(kept_at(t, edited).c_str()).c_str());
    return -1;
}

bool copy_edited(const Target& t, int fd, Temp& fresh, Seen& read, Seen& text)
{
    FILE* in = ::fdopen(fd, "r");
    if (!in) {
        file_error(t.name, "cannot read the edited copy", errno);
        ::close(fd);
        return false;
    }
    bool ok =
        make_temp(t, fresh) && copy_without_digest_lines(t.name, in, fresh, "cannot read the edited copy", read, text);
    std::fclose(in);
    return ok;
}

std::string kept_at(const Target& t, const Temp& tmp)
{
    if (!dir_moved(t)) return tmp.path;
    std::string now = directory_now(t.dir.get());
    if (now.empty()) return tmp.name + " in the directory that held it, moved since";
    return now + (now == "/" ? "" : "/") + tmp.name;
}

}  // namespace tool
