// SPDX-License-Identifier: Apache-2.0
// A file replaced by a signed copy of its text, renamed over it under sign's lock.
#include "signed_copy.h"

#include "cloexec.h"
#include "file_attributes.h"
#include "keyed_or_plain.h"
#include "locked_file.h"
#include "messages.h"
#include "pieces.h"
#include "raw_output.h"
#include "signals.h"
#include "vmangle.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr char kTempPrefix[] = ".vmangle.";  // hidden; six characters follow
constexpr std::size_t kTempName = sizeof kTempPrefix - 1 + 6;
constexpr int kTempTries = 100;

// Seen of the bytes added, as they are added.
class Digesting {
public:
    Digesting() { QK_MD5Init(&ctx_); }
    void add(const char* p, std::size_t n)
    {
        QK_MD5Update(&ctx_, reinterpret_cast<const unsigned char*>(p), static_cast<std::uint32_t>(n));
        length_ += n;
    }
    Seen finish()
    {
        Seen s;
        s.length = length_;
        QK_MD5Final(s.digest, &ctx_);
        return s;
    }

private:
    MD5Context ctx_;
    unsigned long long length_ = 0;
};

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the directory's path no longer leads to the directory held open.
bool dir_moved(const Target& t)
{
    struct stat now;
    return ::stat(t.dir_path.c_str(), &now) != 0 || !same_file(now, t.dir_st);
}

// Whether `t` is still the file that was copied: a writer that ignores the lock (an append with >>)
// would otherwise lose its bytes to the rename.
bool unchanged_since_copy(const Target& t)
{
    struct stat named;
    Seen now;
    return ::fstatat(t.dir.get(), t.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, t.st) &&
           seen_now(fileno(t.fp), now) && same(now, t.whole);
}

// Whether the copy's name still holds the copy that the tool wrote, and only that name does. Whoever
// may change the directory could put any file at the target's name in any case; what this keeps is
// that the tool never installs, as its own work, a file that it did not write.
bool holds_copy(const Target& t, const Temp& tmp, bool* ours)
{
    struct stat mine, named;
    *ours = ::fstat(tmp.fd.get(), &mine) == 0 &&
            ::fstatat(t.dir.get(), tmp.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, named);
    return *ours && named.st_nlink == 1;
}

// Opens the directory `t.dir_path` for the names of the target and its copies.
bool open_dir(Target& t)
{
    t.dir.reset(vmangle::open_cloexec(t.dir_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    int err = errno;
    if (t.dir.get() >= 0 && ::fstat(t.dir.get(), &t.dir_st) == 0 && S_ISDIR(t.dir_st.st_mode)) return true;
    if (t.dir.get() >= 0) err = ENOTDIR;
    error("%s: cannot open its directory %s: %s", shown(t.name).c_str(), shown(t.dir_path.c_str()).c_str(),
          std::strerror(err));
    return false;
}

// Sets `t.dir_path` and `t.base` from the absolute path `real`.
void split_path(const char* real, Target& t)
{
    std::string path(real);
    std::size_t slash = path.rfind('/');
    t.dir_path = slash == 0 ? "/" : path.substr(0, slash);
    t.base = path.substr(slash + 1);
}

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

// Gives the new file `fd` the old one's owner and group. Where this process may not, another user
// would own the file and could change its mode, so that is refused unless `force`; it is then this
// user's, and `*group` tells whether the group was kept. False after reporting a refusal.
bool keep_owner(const Target& t, int fd, bool force, bool* group)
{
    bool owner = ::fchown(fd, t.st.st_uid, t.st.st_gid) == 0;
    int err = errno;
    *group = owner || ::fchown(fd, static_cast<uid_t>(-1), t.st.st_gid) == 0;
    if (owner || force) return true;
    const char* what = t.st.st_uid == ::geteuid() ? "group" : *group ? "owner" : "owner and group";
    error("%s: cannot give the new file its %s: %s; not replaced (--force replaces it anyway)", shown(t.name).c_str(),
          what, std::strerror(err));
    return false;
}

// Gives the new file the old one's owner, group, ACL, extended attributes and mode, as far as `force`
// lets it go. Bits that would grant more than the old file did are dropped: the set-id bits under a
// new owner, the group's bits under a new group, and those beyond the owning group's own entry where
// the ACL, whose mask they show, is not kept.
bool keep_owner_and_mode(const Target& t, int fd, bool force)
{
    bool group;
    mode_t group_bits;
    if (!keep_owner(t, fd, force, &group) || !keep_attributes(t.name, fileno(t.fp), fd, force, &group_bits))
        return false;
    struct stat now;
    bool owner = fstat(fd, &now) == 0 && now.st_uid == t.st.st_uid && group;
    mode_t mode = t.st.st_mode & (owner ? 07777 : 0777);
    if (!group) group_bits = 0;
    mode &= ~(S_IRWXG & ~group_bits);
    if (::fchmod(fd, mode) != 0) {
        file_error(t.name, "cannot give the new file the old one's mode", errno);
        return false;
    }
    if (!owner)
        file_error(t.name,
                   group ? "the new file is owned by this user: its owner could not be kept"
                         : "the new file is owned by this user and group, without group permissions: its "
                           "owner and group could not be kept",
                   0);
    return true;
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

// Signs the copy through a stream of its own, gives it the old file's owner, mode and attributes
// through its descriptor, and makes it durable. False after reporting.
bool finish_copy(const Target& t, Temp& tmp, bool keyed, bool force)
{
    // A second descriptor for the stream, whose close must leave the copy's own open.
    int fd = ::dup(tmp.fd.get());
    FILE* out = fd >= 0 && vmangle::set_cloexec(fd) ? ::fdopen(fd, "r+") : nullptr;
    if (!out) {
        file_error(t.name, "cannot open its new copy", errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    errno = 0;
    bool ok = MD5AppendDigest(out, keyed) == 0;
    if (!ok) append_error(t.name, errno);
    if (std::fclose(out) != 0 && ok) {
        file_error(t.name, "cannot write its new copy", errno);
        ok = false;
    }
    if (ok && t.fresh && ::fchmod(tmp.fd.get(), t.st.st_mode & 07777) != 0) {
        file_error(t.name, "cannot give the new file its mode", errno);
        ok = false;
    }
    ok = ok && (t.fresh || keep_owner_and_mode(t, tmp.fd.get(), force));
    if (ok && ::fsync(tmp.fd.get()) != 0) {
        file_error(t.name, "cannot write its new copy", errno);
        ok = false;
    }
    return ok;
}

// Links `from` in the directory `dir` in as `to`, which must not exist; false with errno set.
bool link_in(int dir, const char* from, const char* to)
{
#if VMANGLE_HAVE_LINKAT
    return ::linkat(dir, from, dir, to, 0) == 0;
#else
    // Without linkat, a child changes to the directory held open and links there: the names are
    // looked up in that directory, as linkat looks them up, and this process keeps its own.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(::fchdir(dir) == 0 && ::link(from, to) == 0 ? 0 : errno & 0xff);
    int status;
    if (pid < 0) return false;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    errno = WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : EIO;
    return false;
#endif
}

// Puts the signed copy at the target's name: renamed over the file, or linked in where there is none
// yet, which never replaces one that another program made meanwhile. Refused when the directory was
// moved, the file changed or the copy's name no longer holds the copy alone. The copy is locked first:
// a process that opens the new file waits until keep_later_bytes is done. False after reporting.
bool install(Target& t, Temp& tmp)
{
    if (!lock_at_once(tmp.fd.get())) {
        file_error(t.name, "cannot lock its new copy", errno);
        return false;
    }
    if (dir_moved(t)) {
        file_error(t.name, "its directory was moved or renamed meanwhile; not replaced", 0);
        return false;
    }
    if (!t.fresh && !unchanged_since_copy(t)) {
        file_error(t.name, "was changed by another program meanwhile; not replaced", 0);
        return false;
    }
    SignalsBlocked blocked(g_ending, g_ending_count);
    bool ours;
    if (!holds_copy(t, tmp, &ours)) {
        error("%s: its new copy %s was replaced or given another name by another program; not replaced",
              shown(t.name).c_str(), shown(tmp.path.c_str()).c_str());
        if (!ours) {
            tmp.forget(false);  // whatever lies at the name now is not the tool's to remove
            tmp.name.clear();
        }
        return false;
    }
    if (t.fresh) {
        if (!link_in(t.dir.get(), tmp.name.c_str(), t.base.c_str())) {
            file_error(t.name, errno == EEXIST ? "was created by another program meanwhile; not replaced"
                                               : "cannot create it",
                       errno == EEXIST ? 0 : errno);
            return false;
        }
        tmp.forget(true);
        return true;
    }
    if (::renameat(t.dir.get(), tmp.name.c_str(), t.dir.get(), t.base.c_str()) != 0) {
        file_error(t.name, "cannot rename the new file over it", errno);
        return false;
    }
    tmp.forget(false);
    tmp.name.clear();
    tmp.path.clear();
    return true;
}

// Copies all of the open file `from` to a new copy that is kept, and returns its name for a message,
// or an empty one after reporting why it could not.
std::string save_beside(const Target& t, int from)
{
    Temp saved;
    if (!make_temp(t, saved)) return {};
    char buf[1 << 16];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !write_all(saved.fd.get(), buf, static_cast<std::size_t>(n))) {
            if (n == 0 && ::fsync(saved.fd.get()) == 0) break;
            file_error(t.name, "cannot save the old file's bytes beside it", errno);
            return {};
        }
        at += n;
    }
    saved.keep = true;
    saved.forget(false);
    return kept_at(t, saved);
}

// After the rename: bytes that a writer that takes no lock put into the old file between the last
// check and the rename are not lost with it. Appended past what was copied, they are appended to the
// new file, after its digest line; a file cut or changed before its end is saved beside it. A change
// in place that keeps the length is not looked for: that would read the whole file once more for the
// few instructions between the last check and the rename. True when there were none; false after
// reporting what was done.
bool keep_later_bytes(const Target& t, Temp& tmp)
{
    int old = fileno(t.fp);
    struct stat now;
    if (::fstat(old, &now) != 0) {
        file_error(t.name, "was replaced, but the old file cannot be read for bytes written meanwhile", errno);
        return false;
    }
    unsigned long long size = static_cast<unsigned long long>(now.st_size);
    if (size == t.whole.length) return true;
    Seen prefix;
    if (size < t.whole.length || !seen_now(old, prefix, t.whole.length) || !same(prefix, t.whole)) {
        std::string saved = save_beside(t, old);
        if (!saved.empty())
            error("%s: another program changed it while it was replaced; the old file as it left it is kept in %s",
                  shown(t.name).c_str(), shown(saved.c_str()).c_str());
        return false;
    }
    // Appended, not written at an offset: a writer may append to the new file already.
    int flags = ::fcntl(tmp.fd.get(), F_GETFL);
    bool ok = flags != -1 && ::fcntl(tmp.fd.get(), F_SETFL, flags | O_APPEND) == 0;
    char buf[1 << 16];
    off_t at = static_cast<off_t>(t.whole.length);
    while (ok) {
        ssize_t n = ::pread(old, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        ok = n > 0 && write_all(tmp.fd.get(), buf, static_cast<std::size_t>(n));
        if (ok) at += n;
    }
    if (ok) ok = ::fsync(tmp.fd.get()) == 0;
    if (!ok) {
        int err = errno;
        std::string saved = save_beside(t, old);
        error("%s: another program appended to it while it was replaced, and its bytes cannot be added to the new "
              "file: %s%s%s",
              shown(t.name).c_str(), std::strerror(err), saved.empty() ? "" : "; the old file is kept in ",
              shown(saved.c_str()).c_str());
        return false;
    }
    error("%s: another program appended %llu bytes to it while it was replaced; they follow the new digest line, "
          "so it verifies only once signed again",
          shown(t.name).c_str(), static_cast<unsigned long long>(at) - t.whole.length);
    return false;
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

bool same(const Seen& a, const Seen& b)
{
    return a.length == b.length && std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

bool seen_now(int fd, Seen& seen, unsigned long long limit)
{
    Digesting d;
    char buf[8192];
    off_t at = 0;
    for (unsigned long long left = limit; left > 0;) {
        ssize_t n = ::pread(fd, buf, left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        d.add(buf, static_cast<std::size_t>(n));
        at += n;
        left -= static_cast<unsigned long long>(n);
    }
    seen = d.finish();
    return true;
}

Target::~Target()
{
    if (fp) std::fclose(fp);
}

EndingCaught::EndingCaught()
{
    g_ending_count = ending_signals(g_ending);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = end_replacing;
    block_while_handled(g_ending, g_ending_count, sa);
    catch_signals(g_ending, g_ending_count, sa);
}

EndingCaught::~EndingCaught() { release_signals(g_ending, g_ending_count); }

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
        return 0;  // the mask that `blocked` saved comes back as it ends
    }
    if (pid > 0) g_child = pid;
    return pid;
}

void EndingCaught::child_ended() { g_child = -1; }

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

bool open_target(const char* name, long wait, Target& t)
{
    t.name = name;
    char real[PATH_MAX];
    if (!::realpath(name, real)) {
        file_error(name, "cannot open for update", errno);
        return false;
    }
    split_path(real, t);
    if (!open_dir(t)) return false;
    t.fp = open_locked(name, wait);
    if (!t.fp) return false;
    // The rename goes to the name in that directory, so the locked file must be the one there, not one
    // moved meanwhile.
    struct stat named;
    if (fstat(fileno(t.fp), &t.st) != 0 || ::fstatat(t.dir.get(), t.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, t.st)) {
        file_error(name, "was moved while being opened; not replaced", 0);
        return false;
    }
    // The editor must not inherit a descriptor of the file.
    if (!vmangle::set_cloexec(fileno(t.fp))) {
        file_error(name, "cannot open for update", errno);
        return false;
    }
    return true;
}

bool new_target(const char* name, Target& t)
{
    t.name = name;
    t.fresh = true;
    std::string dir(name);
    std::size_t slash = dir.rfind('/');
    std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    char real[PATH_MAX];
    if (base.empty() || base == "." || base == ".." || !::realpath(dir.c_str(), real)) {
        file_error(name, "cannot create it", base.empty() || base == "." || base == ".." ? EISDIR : errno);
        return false;
    }
    t.dir_path = real;
    t.base = base;
    if (!open_dir(t)) return false;
    mode_t mask = ::umask(0);
    ::umask(mask);
    std::memset(&t.st, 0, sizeof t.st);
    t.st.st_mode = 0644 & ~mask;
    t.text = Digesting().finish();
    return true;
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
        int fd = slot == kCopies ? -1
                                 : vmangle::openat_cloexec(t.dir.get(), name,
                                                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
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
    bool ok = make_temp(t, fresh) && copy_without_digest_lines(t.name, in, fresh, "cannot read the edited copy", read, text);
    std::fclose(in);
    return ok;
}

bool owner_can_be_kept(const Target& t, int fd, bool force)
{
    bool group;
    if (!keep_owner(t, fd, force, &group)) return false;
    return ::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) == 0 || force;
}

Replaced replace_with_signed(Target& t, Temp& tmp, bool keyed, bool force)
{
    tmp.zeros.warn(t.name);
    if (!finish_copy(t, tmp, keyed, force) || !install(t, tmp)) return Replaced::no;
    bool kept = t.fresh || keep_later_bytes(t, tmp);
    // The rename itself is durable once the directory is.
    if (::fsync(t.dir.get()) != 0 && errno != EINVAL) {
        file_error(t.name, "was replaced, but its directory cannot be synced", errno);
        return Replaced::with_fault;
    }
    return kept ? Replaced::yes : Replaced::with_fault;
}

std::string kept_at(const Target& t, const Temp& tmp)
{
    if (!dir_moved(t)) return tmp.path;
    std::string now = directory_now(t.dir.get());
    if (now.empty()) return tmp.name + " in the directory that held it, moved since";
    return now + (now == "/" ? "" : "/") + tmp.name;
}

void ZeroByteLines::add(const char* p, std::size_t n, bool text)
{
    if (text && !in_line_ && std::memchr(p, '\0', n)) {
        if (found_ < sizeof first_ / sizeof first_[0]) first_[found_] = line_;
        ++found_;
        in_line_ = true;
    }
    if (n > 0 && p[n - 1] == '\n') {
        ++line_;
        in_line_ = false;
    }
}

void ZeroByteLines::warn(const char* name) const
{
    if (found_ == 0) return;
    const std::size_t listed = found_ < sizeof first_ / sizeof first_[0] ? found_ : sizeof first_ / sizeof first_[0];
    std::string lines;
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0) lines += i + 1 == listed && listed == found_ ? " and " : ", ";
        lines += std::to_string(first_[i]);
    }
    if (listed < found_) lines += " and " + std::to_string(found_ - listed) + " more";
    error("%s: warning: line%s %s hold%s a zero byte, and the digest covers a line only up to its first one",
          shown(name).c_str(), found_ == 1 ? "" : "s", lines.c_str(), found_ == 1 ? "s" : "");
}

bool scan_for_sign(int fd, ZeroByteLines& zeros)
{
    // Read past the stream, which stays where it is; a short read ends a regular file, so that a small
    // one costs a single call.
    off_t at = 0;
    bool ended = false;
    bool plain_text = false;
    auto read = [&](char* p, std::size_t room) -> long {
        if (ended) return 0;
        ssize_t got;
        do got = ::pread(fd, p, room, at);
        while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        ended = static_cast<std::size_t>(got) < room;
        // Most files are read whole at once and hold neither a zero byte nor the prefix: then there is
        // nothing to tell, and their pieces need not be cut.
        const auto n = static_cast<std::size_t>(got);
        plain_text = at == 0 && ended && !std::memchr(p, '\0', n) && !holds_digest_prefix(p, n);
        at += got;
        return plain_text ? 0 : static_cast<long>(got);
    };
    ZeroByteLines found;
    bool may_be_signed = false;
    if (!read_pieces_from(read, [&](const char* piece, std::size_t n, bool last) {
            may_be_signed = may_be_signed || vmangle::starts_as_digest_line(piece, n);
            found.add(piece, n, !is_digest_line(piece, n, last));
            return true;
        }))
        return true;
    zeros = found;
    return may_be_signed;
}

int replace_signed(const char* name, long wait, bool keyed, bool plain, bool force)
{
    Target t;
    EndingCaught ending;
    Temp tmp;
    if (!open_target(name, wait, t)) return kExitError;
    if (int rc = refuse_other_way(t.fp, name, keyed, plain, "not signed again")) return rc;
    if (!make_temp(t, tmp) || !copy_text(t, tmp)) return kExitError;
    return replace_with_signed(t, tmp, keyed, force) == Replaced::yes ? kExitOk : kExitError;
}

}  // namespace tool
