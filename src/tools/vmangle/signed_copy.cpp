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
#include <sys/types.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr char kTempName[] = ".vmangle.XXXXXX";  // hidden; mkstemp makes it unique, with O_EXCL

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

// While a copy exists, a signal that would end the tool removes it first, ends the child of fork_child
// too when one runs, and then ends the tool as it would have: the copy is never left beside the file.
// The handler reads what the code below changes only with these signals blocked.
CaughtSignal g_ending[kEndingRoom];
std::size_t g_ending_count = 0;
const char* volatile g_copy = nullptr;
volatile pid_t g_child = -1;

// sigaction takes a handler of C linkage, to some compilers a type distinct from a C++ function's.
extern "C" {
static void end_replacing(int sig)
{
    if (g_child > 0) ::kill(g_child, sig);
    if (g_copy) ::unlink(g_copy);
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

// Whether `t` is still the file that was copied: a writer that ignores the lock (an append with >>)
// would otherwise lose its bytes to the rename.
bool unchanged_since_copy(const Target& t)
{
    struct stat at_path;
    Seen now;
    return ::stat(t.path.c_str(), &at_path) == 0 && at_path.st_dev == t.st.st_dev && at_path.st_ino == t.st.st_ino &&
           seen_now(fileno(t.fp), now) && same(now, t.whole);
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

// The shell that runs the editor's setting: Solaris's /bin/sh is the Bourne shell, its POSIX shell is

}  // namespace

bool same(const Seen& a, const Seen& b)
{
    return a.length == b.length && std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

bool seen_now(int fd, Seen& seen)
{
    Digesting d;
    char buf[8192];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        d.add(buf, static_cast<std::size_t>(n));
        at += n;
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
    if (remove && !path.empty()) ::unlink(path.c_str());
    g_copy = nullptr;
    if (remove) path.clear();
}

bool open_target(const char* name, long wait, Target& t)
{
    t.name = name;
    char real[PATH_MAX];
    if (!::realpath(name, real)) {
        file_error(name, "cannot open for update", errno);
        return false;
    }
    t.path = real;
    t.fp = open_locked(name, wait);
    if (!t.fp) return false;
    // The rename goes to `path`, so the locked file must be the one there, not one moved meanwhile.
    struct stat at_path;
    if (fstat(fileno(t.fp), &t.st) != 0 || ::stat(real, &at_path) != 0 || at_path.st_dev != t.st.st_dev ||
        at_path.st_ino != t.st.st_ino) {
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
    t.path = std::string(real) + (real[1] ? "/" : "") + base;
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
    std::size_t slash = t.path.rfind('/');
    std::string name = t.path.substr(0, slash + 1) + kTempName;
    int fd;
    {
        // The handler learns of the copy as it comes to be.
        SignalsBlocked blocked(g_ending, g_ending_count);
        fd = ::mkstemp(&name[0]);
        if (fd >= 0) {
            tmp.path = name;
            tmp.fd.reset(fd);
            g_copy = tmp.path.c_str();
        }
    }
    if (fd < 0) {
        std::string dir = t.path.substr(0, slash == 0 ? 1 : slash);
        error("%s: cannot create a temporary file in %s: %s", shown(t.name).c_str(), shown(dir.c_str()).c_str(),
              std::strerror(errno));
        return false;
    }
    // mkstemp gives mode 0600 where the umask is not consulted; older systems do consult it.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !vmangle::set_cloexec(fd)) {
        file_error(t.name, "cannot set up a temporary file beside it", errno);
        return false;
    }
    return true;
}

bool copy_text(Target& t, const Temp& tmp)
{
    std::rewind(t.fp);
    Digesting whole, text;
    CopyOut out(tmp.fd.get());
    int write_error = 0;
    // The pieces as the library takes them when it signs: its digest lines stay out of the copy.
    bool read = read_pieces(t.fp, [&](const char* piece, std::size_t n, bool last) {
        whole.add(piece, n);
        if (!is_digest_line(piece, n, last)) {
            if (!out.add(piece, n)) write_error = errno;
            text.add(piece, n);
        }
        return write_error == 0;
    });
    if (!read) {
        file_error(t.name, "read error", errno);
        return false;
    }
    if (!write_error && !out.flush()) write_error = errno;
    if (write_error) {
        file_error(t.name, "cannot write its new copy", write_error);
        return false;
    }
    t.whole = whole.finish();
    t.text = text.finish();
    return true;
}

bool owner_can_be_kept(const Target& t, int fd, bool force)
{
    bool group;
    if (!keep_owner(t, fd, force, &group)) return false;
    return ::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) == 0 || force;
}

bool replace_with_signed(Target& t, Temp& tmp, bool keyed, bool force)
{
    FILE* out = ::fdopen(tmp.fd.get(), "r+");
    if (!out) {
        file_error(t.name, "cannot open its new copy", errno);
        return false;
    }
    tmp.fd.release();  // the stream's now
    errno = 0;
    bool ok = MD5AppendDigest(out, keyed) == 0;
    if (!ok) append_error(t.name, errno);
    if (ok && ::fsync(fileno(out)) != 0) {
        file_error(t.name, "cannot write its new copy", errno);
        ok = false;
    }
    if (ok && t.fresh && ::fchmod(fileno(out), t.st.st_mode & 07777) != 0) {
        file_error(t.name, "cannot give the new file its mode", errno);
        ok = false;
    }
    ok = ok && (t.fresh || keep_owner_and_mode(t, fileno(out), force));
    if (std::fclose(out) != 0 && ok) {
        file_error(t.name, "cannot write its new copy", errno);
        ok = false;
    }
    if (!ok) return false;
    if (!t.fresh && !unchanged_since_copy(t)) {
        file_error(t.name, "was changed by another program meanwhile; not replaced", 0);
        return false;
    }
    {
        SignalsBlocked blocked(g_ending, g_ending_count);
        // A new file is linked in, which never replaces one that another program made meanwhile.
        if (t.fresh) {
            if (::link(tmp.path.c_str(), t.path.c_str()) != 0) {
                file_error(t.name, errno == EEXIST ? "was created by another program meanwhile; not replaced"
                                                   : "cannot create it",
                           errno == EEXIST ? 0 : errno);
                return false;
            }
            ::unlink(tmp.path.c_str());
        } else if (::rename(tmp.path.c_str(), t.path.c_str()) != 0) {
            file_error(t.name, "cannot rename the new file over it", errno);
            return false;
        }
        tmp.forget(false);
        tmp.path.clear();
    }
    // The rename itself is durable once the directory is.
    std::string dir = t.path.substr(0, t.path.rfind('/') + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY);
    bool synced = dfd >= 0 && (::fsync(dfd) == 0 || errno == EINVAL);
    int err = errno;
    if (dfd >= 0) ::close(dfd);
    if (!synced) {
        file_error(t.name, "was replaced, but its directory cannot be synced", err);
        return false;
    }
    return true;
}

int replace_signed(const char* name, const Options& opt)
{
    Target t;
    EndingCaught ending;
    Temp tmp;
    if (!open_target(name, opt.wait, t)) return kExitError;
    if (int rc = refuse_other_way(t.fp, name, opt, "not signed again")) return rc;
    if (!make_temp(t, tmp) || !copy_text(t, tmp)) return kExitError;
    return replace_with_signed(t, tmp, opt.keyed, opt.force) ? kExitOk : kExitError;
}

}  // namespace tool
