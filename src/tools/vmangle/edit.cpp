// SPDX-License-Identifier: Apache-2.0
// The edit command and sign --replace: a signed copy of a file's text renamed over the file.
#include "edit.h"

#include "file_attributes.h"
#include "cloexec.h"
#include "file_commands.h"
#include "messages.h"
#include "pieces.h"
#include "secret_input.h"
#include "signals.h"
#include "vmangle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr char kTempName[] = ".vmangle.XXXXXX";  // hidden; mkstemp makes it unique, with O_EXCL

// The length and MD5 of the bytes a pass saw: enough to tell a file that changed from one that did not.
struct Seen {
    unsigned long long length;
    unsigned char digest[16];
};

bool same(const Seen& a, const Seen& b)
{
    return a.length == b.length && std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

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

// The file being replaced, held under sign's lock from the start to the end.
struct Target {
    const char* name = nullptr;  // as given, for messages
    std::string path;            // the file itself: a link is edited through to its target
    FILE* fp = nullptr;          // closing it drops the lock
    bool fresh = false;          // edit --create: no file yet, none locked; the new one is linked in
    struct stat st;
    Seen whole;  // all its bytes, when it was copied
    Seen text;   // its text, without its digest lines
    ~Target()
    {
        if (fp) std::fclose(fp);
    }
};

// While a copy exists, a signal that would end the tool removes it first, ends the editor too when one
// runs, and then ends the tool as it would have: the copy is never left beside the file. The handler
// reads what the code below changes only with these signals blocked.
CaughtSignal g_ending[kEndingRoom];
std::size_t g_ending_count = 0;
const char* volatile g_copy = nullptr;
volatile pid_t g_editor = -1;

// sigaction takes a handler of C linkage, to some compilers a type distinct from a C++ function's.
extern "C" {
static void end_replacing(int sig)
{
    if (g_editor > 0) ::kill(g_editor, sig);
    if (g_copy) ::unlink(g_copy);
    restore_signal(g_ending, g_ending_count, sig);
    ::raise(sig);  // delivered once this handler returns
}
}  // extern "C"

// Catches the ending signals for as long as it lives; made before the copy, and outlives it.
class EndingCaught {
public:
    EndingCaught()
    {
        g_ending_count = ending_signals(g_ending);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = end_replacing;
        block_while_handled(g_ending, g_ending_count, sa);
        catch_signals(g_ending, g_ending_count, sa);
    }
    EndingCaught(const EndingCaught&) = delete;
    EndingCaught& operator=(const EndingCaught&) = delete;
    ~EndingCaught() { release_signals(g_ending, g_ending_count); }
};

// A private file beside the target, so that the rename stays on one file system; removed unless kept.
struct Temp {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~Temp()
    {
        if (fd >= 0) ::close(fd);
        if (!keep) forget(true);
    }
    // forget takes the copy from the handler's care, removing it first when `remove`; `path` is empty
    // afterwards unless it stays for the user.
    void forget(bool remove)
    {
        SignalsBlocked blocked(g_ending, g_ending_count);
        if (remove && !path.empty()) ::unlink(path.c_str());
        g_copy = nullptr;
        if (remove) path.clear();
    }
};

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
            tmp.fd = fd;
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

// Copies the text of `t`, every piece that is not a digest line, to the temporary file, and notes what
// it saw.
bool copy_text(Target& t, const Temp& tmp)
{
    std::rewind(t.fp);
    Digesting whole, text;
    CopyOut out(tmp.fd);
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

// What the open file `fd` holds now, read from its start; false with errno set on a read error.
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

// Whether the new file can take the old one's owner and group, tried on the copy before the editor
// runs, so that a refusal comes before the work. The copy stays this user's, for the editor.
bool owner_can_be_kept(const Target& t, int fd, bool force)
{
    bool group;
    if (!keep_owner(t, fd, force, &group)) return false;
    return ::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) == 0 || force;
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

// Appends the fresh digest line to the temporary file, makes it durable, gives it the old file's
// owner and mode and renames it over the old file, so that a reader sees one or the other, whole.
// Failures are reported against the file the user named: the temporary file is the caller's to
// mention, when it keeps it.
bool replace_with_signed(Target& t, Temp& tmp, bool keyed, bool force)
{
    FILE* out = ::fdopen(tmp.fd, "r+");
    if (!out) {
        file_error(t.name, "cannot open its new copy", errno);
        return false;
    }
    tmp.fd = -1;
    errno = 0;
    bool ok = MD5AppendDigest(out, keyed) == 0;
    if (!ok) file_error(t.name, "cannot append a digest line", errno);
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

// The shell that runs the editor's setting: Solaris's /bin/sh is the Bourne shell, its POSIX shell is
// this one.
#if defined(__sun)
constexpr char kShell[] = "/usr/xpg4/bin/sh";
#else
constexpr char kShell[] = "/bin/sh";
#endif

// Runs the shell command line `command` with `path` as its $1, never part of the command's text, and
// returns the wait status, or -1 after reporting that `what` could not be started.
int run_shell(const std::string& command, const char* path, const char* what)
{
    // As system() does: while the command runs, the interrupt and quit keys are its own.
    struct sigaction ignore, old_int, old_quit;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    std::fflush(nullptr);
    pid_t pid;
    {
        // Until the child is known to the handler, and in the child until the command has the
        // dispositions that the tool was started with.
        SignalsBlocked blocked(g_ending, g_ending_count);
        pid = ::fork();
        if (pid == 0) {
            release_signals(g_ending, g_ending_count);
            ignore.sa_handler = SIG_DFL;
            ::sigaction(SIGXFSZ, &ignore, nullptr);  // ignored for the tool's own writes only
            ::sigprocmask(SIG_SETMASK, &blocked.before(), nullptr);
            ::execl(kShell, "sh", "-c", command.c_str(), "sh", path, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        g_editor = pid;
    }
    int status = -1;
    if (pid < 0) {
        error("edit: cannot start %s: %s", what, std::strerror(errno));
    } else {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            error("edit: cannot wait for %s: %s", what, std::strerror(errno));
            status = -1;
            break;
        }
    }
    g_editor = -1;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return status;
}

// Runs `command` as run_shell does; true when it exits 0, else reports, for the file `name`, how `what`
// ended and that the file is `outcome`.
bool shell_succeeds(const std::string& command, const char* path, const char* name, const char* what,
                    const char* outcome)
{
    int status = run_shell(command, path, what);
    if (status == -1) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status))
        error("%s: %s failed with exit status %d; %s", shown(name).c_str(), what, WEXITSTATUS(status), outcome);
    else
        error("%s: %s was ended by signal %d; %s", shown(name).c_str(), what,
              WIFSIGNALED(status) ? WTERMSIG(status) : 0, outcome);
    return false;
}

// Runs the user's editor on `path`: $VISUAL, else $EDITOR, else vi. The setting goes through the shell,
// so that it may carry options. Returns true when it succeeded, after reporting why not otherwise.
bool run_editor(const char* path, const char* name)
{
    const char* editor = std::getenv("VISUAL");
    if (!editor || !*editor) editor = std::getenv("EDITOR");
    if (!editor || !*editor) editor = "vi";
    // exec: the editor takes the shell's place, so that a signal sent on to it reaches the editor.
    return shell_succeeds("exec " + std::string(editor) + " \"$1\"", path, name, "the editor", "not changed");
}

// check_command writes to `out` the shell command line `command` of --check with each {} standing for
// $1, expanded as one word; false when a {} lies inside single quotes, where the shell expands nothing.
bool check_command(const char* command, std::string* out)
{
    // {} becomes a reference to $1 that the shell expands to the name as one word, whatever it holds:
    // "$1" outside quotes, $1 inside double ones. Inside single quotes the shell expands nothing, and
    // a command there is often a second shell's, which would read the name as code: refused.
    out->clear();
    char quote = 0;
    for (const char* p = command; *p; ++p) {
        if (p[0] == '{' && p[1] == '}') {
            if (quote == '\'') return false;
            *out += quote == '"' ? "${1}" : "\"${1}\"";
            ++p;
            continue;
        }
        *out += *p;
        if (quote == '\'') {
            if (*p == '\'') quote = 0;
        } else if (*p == '\\' && p[1]) {
            *out += *++p;  // an escaped character stands for itself, {} too
        } else if (*p == '"' || (*p == '\'' && !quote)) {
            quote = quote == *p ? 0 : *p;
        }
    }
    return true;
}

// Runs the user's --check command on the copy; true when it accepted it. Its own output tells why not.
bool check_passes(const std::string& command, const char* path, const char* name)
{
    return shell_succeeds(command, path, name, "the check", "not installed");
}

// What the user wants after a failed check, asked on the terminal: 'e' to edit again, 'k' to keep the
// copy (also an empty answer or the end of input, which lose nothing), 'd' to drop it. Without a
// terminal the copy is dropped.
char ask_what_now()
{
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return 'd';
    for (;;) {
        std::fputs("vmangle: what now? (e)dit again, (k)eep the copy, (d)rop it [k]: ", stderr);
        std::fflush(stderr);
        char answer[16];
        bool longer = false;
        long n = read_line(answer, sizeof answer - 1, &longer);
        if (n <= 0) return 'k';
        if (answer[0] && std::strchr("ekd", answer[0])) return answer[0];
    }
}

// Opens the temporary file again after the editor, which may have written a new file in its place.
bool reopen_edited(Temp& tmp, const char* name)
{
    ::close(tmp.fd);
    tmp.fd = vmangle::open_cloexec(tmp.path.c_str(), O_RDWR | O_NOFOLLOW);
    struct stat st;
    if (tmp.fd < 0 || fstat(tmp.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error("%s: the editor left no file of this user's at %s; not changed", shown(name).c_str(),
              shown(tmp.path.c_str()).c_str());
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Whether the open file `fd` holds the digest line prefix anywhere, or could not be read to tell: a
// file without it has no digest line, and a raw scan of it costs much less than a digest pass.
bool may_hold_digest_line(int fd)
{
    constexpr std::size_t kKeep = vmangle::kDigestPrefixLen - 1;  // a prefix cut by the end of a block
    char buf[(1 << 16) + kKeep];
    std::size_t kept = 0;
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf + kept, sizeof buf - kept, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;
        if (n == 0) return false;
        at += n;
        std::size_t len = kept + static_cast<std::size_t>(n);
        // A regular file reads short only at its end: a small file takes one read.
        bool end = static_cast<std::size_t>(n) < sizeof buf - kept;
        for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '#', buf + len - p)));) {
            std::size_t left = static_cast<std::size_t>(buf + len - p);
            if (std::memcmp(p, vmangle::kDigestPrefix, std::min(left, vmangle::kDigestPrefixLen)) == 0) {
                if (left >= vmangle::kDigestPrefixLen) return true;
                break;  // the rest of the prefix may follow in the next block
            }
            ++p;
        }
        if (end) return false;
        kept = std::min(kKeep, len);
        std::memmove(buf, buf + len - kept, kept);
    }
}

}  // namespace

int refuse_other_way(FILE* fp, const char* name, const Options& opt, const char* not_done)
{
    if (opt.keyed || opt.plain || !may_hold_digest_line(fileno(fp))) return kExitOk;
    errno = 0;
    int verified = MD5VerifyDigest(fp, false);
    if (verified < 0) {
        file_error(name, "read error", errno);
        return kExitError;
    }
    if (verified != 1 || !signed_the_other_way(fp, false)) return kExitOk;
    error("%s: is signed with --keyed; %s (--keyed keeps it keyed, --plain signs it plainly)", shown(name).c_str(),
          not_done);
    return kExitFailed;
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

namespace {

// The target of edit --create that does not exist yet: this user's, with the mode that the umask
// gives a new file, at most 0644. False after reporting why it cannot be made.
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
    return true;
}

}  // namespace

int run_edit(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc != 1) return usage_error(cmd, "expected one FILE");
    if (std::strcmp(argv[0], "-") == 0) {
        error("edit: cannot edit standard input ('-'): the edited copy is renamed over a named file");
        return kExitError;
    }
    std::string check;
    if (opt.check && !check_command(opt.check, &check))
        return usage_error(cmd, "--check has {} inside single quotes, where the shell cannot put the name; "
                                "write it outside them");
    if (opt.keyed && !keys_ready()) return kExitError;
    ignore_file_size_signal();

    Target t;
    struct stat st;
    if (opt.create && ::lstat(argv[0], &st) != 0 && errno == ENOENT) {
        if (!new_target(argv[0], t)) return kExitError;
    } else {
        if (!open_target(argv[0], opt.wait, t)) return kExitError;
        errno = 0;
        int verified = MD5VerifyDigest(t.fp, opt.keyed);
        if (verified < 0) {
            file_error(t.name, "read error", errno);
            return kExitError;
        }
        // A file signed the other way is intact: it is re-signed the other way only when told so, or it
        // would silently lose (or gain) its key.
        if (verified == 1 && signed_the_other_way(t.fp, opt.keyed)) {
            if (!opt.keyed && !opt.plain) {
                file_error(t.name, "is signed with --keyed; not edited (--keyed keeps it keyed, --plain signs it "
                                   "plainly)", 0);
                return kExitFailed;
            }
        } else if (verified == 1 && !opt.force) {
            file_error(t.name, "FAILED its digest check, so it is not the text that was signed; not edited "
                               "(--force edits it anyway)", 0);
            return kExitFailed;
        }
    }

    EndingCaught ending;
    Temp tmp;
    if (!make_temp(t, tmp)) return kExitError;
    if (t.fresh) {
        Digesting none;
        t.text = none.finish();
    } else if (!owner_can_be_kept(t, tmp.fd, opt.force) || !copy_text(t, tmp)) {
        return kExitError;
    }
    Seen edited;
    for (;;) {
        if (!run_editor(tmp.path.c_str(), t.name) || !reopen_edited(tmp, t.name)) return kExitError;
        if (!seen_now(tmp.fd, edited)) {
            file_error(t.name, "cannot read the edited copy", errno);
            break;
        }
        if (same(edited, t.text)) {
            file_error(t.name, t.fresh ? "not created: the text is empty" : "not changed", 0);
            return kExitOk;
        }
        if (!opt.check || check_passes(check, tmp.path.c_str(), t.name)) {
            // From here on a failure keeps the edited text for the user.
            if (replace_with_signed(t, tmp, opt.keyed, opt.force)) return kExitOk;
            break;
        }
        char next = ask_what_now();
        if (next == 'd') return kExitError;
        if (next == 'k') break;
    }
    tmp.keep = !tmp.path.empty();
    tmp.forget(false);
    if (tmp.keep) error("%s: the edited text is kept in %s", shown(t.name).c_str(), shown(tmp.path.c_str()).c_str());
    return kExitError;
}

}  // namespace tool
