// SPDX-License-Identifier: Apache-2.0
// The edit command and sign --replace: a signed copy of a file's text renamed over the file.
#include "edit.h"

#include "cloexec.h"
#include "file_commands.h"
#include "messages.h"
#include "signals.h"
#include "vmangle.h"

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

constexpr char kPrefix[] = "#VMD5_DIGEST=";
constexpr std::size_t kPieceMax = 1023;  // the library reads a file in pieces of at most this many bytes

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
    struct stat st;
    Seen whole;  // all its bytes, when it was copied
    Seen text;   // its text, without its digest lines
    ~Target()
    {
        if (fp) std::fclose(fp);
    }
};

// A private file beside the target, so that the rename stays on one file system; removed unless kept.
struct Temp {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~Temp()
    {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !keep) ::unlink(path.c_str());
    }
};

bool open_target(const char* name, Target& t)
{
    t.name = name;
    char real[PATH_MAX];
    if (!::realpath(name, real)) {
        file_error(name, "cannot open for update", errno);
        return false;
    }
    t.path = real;
    t.fp = open_locked(name);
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
    std::size_t slash = t.path.rfind('/');
    std::string name = t.path.substr(0, slash + 1) + "." + t.path.substr(slash + 1) + ".XXXXXX";
    int fd = ::mkstemp(&name[0]);
    if (fd < 0) {
        std::string dir = t.path.substr(0, slash == 0 ? 1 : slash);
        error("%s: cannot create a temporary file in %s: %s", shown(t.name).c_str(), shown(dir.c_str()).c_str(),
              std::strerror(errno));
        return false;
    }
    tmp.path = name;
    tmp.fd = fd;
    // mkstemp gives mode 0600 where the umask is not consulted; older systems do consult it.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !vmangle::set_cloexec(fd)) {
        file_error(t.name, "cannot set up a temporary file beside it", errno);
        return false;
    }
    return true;
}

// Whether the piece `p` of `n` bytes (room for two more) is a digest line, judged as the library judges
// it when it signs: an unfinished last line as if the line feed that sign adds followed it.
bool is_digest_line(char* p, std::size_t n, bool last)
{
    if (n < sizeof kPrefix - 1 || std::memcmp(p, kPrefix, sizeof kPrefix - 1) != 0) return false;
    std::size_t end = n;
    if (last && p[n - 1] != '\n') p[end++] = '\n';
    p[end] = '\0';
    unsigned char ignored[16];
    return MD5LineToDigest(p, ignored) == 0;
}

// Copies the text of `t`, every piece that is not a digest line, to the temporary file, and notes what
// it saw. Pieces are cut as the library cuts them: after a line feed, after 1023 bytes, at the end.
bool copy_text(Target& t, const Temp& tmp)
{
    std::rewind(t.fp);
    Digesting whole, text;
    char piece[kPieceMax + 2];
    std::size_t n = 0;
    for (;;) {
        int c = std::getc(t.fp);
        if (c != EOF) piece[n++] = static_cast<char>(c);
        if (n > 0 && (c == EOF || c == '\n' || n == kPieceMax)) {
            whole.add(piece, n);
            if (!is_digest_line(piece, n, c == EOF)) {
                if (!write_all(tmp.fd, piece, n)) {
                    file_error(t.name, "cannot write its new copy", errno);
                    return false;
                }
                text.add(piece, n);
            }
            n = 0;
        }
        if (c == EOF) break;
    }
    if (std::ferror(t.fp)) {
        file_error(t.name, "read error", errno);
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

// Gives the new file the old one's owner, group and mode, as far as this process may. Bits that would
// grant more than the old file did are dropped: the set-id bits under a new owner, the group's bits
// under a new group.
bool keep_owner_and_mode(const Target& t, int fd)
{
    bool owner = ::fchown(fd, t.st.st_uid, t.st.st_gid) == 0;
    int err = errno;
    bool group = owner || ::fchown(fd, static_cast<uid_t>(-1), t.st.st_gid) == 0;
    mode_t mode = t.st.st_mode & (owner ? 07777 : 0777);
    if (!group) mode &= ~static_cast<mode_t>(S_IRWXG);
    if (::fchmod(fd, mode) != 0) {
        file_error(t.name, "cannot give the new file the old one's mode", errno);
        return false;
    }
    if (!owner)
        file_error(t.name,
                   group ? "the new file is owned by this user: its owner could not be kept"
                         : "the new file is owned by this user and group, without group permissions: its "
                           "owner and group could not be kept",
                   err);
    return true;
}

// Appends the fresh digest line to the temporary file, makes it durable, gives it the old file's
// owner and mode and renames it over the old file, so that a reader sees one or the other, whole.
// Failures are reported against the file the user named: the temporary file is the caller's to
// mention, when it keeps it.
bool replace_with_signed(Target& t, Temp& tmp, bool keyed)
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
    ok = ok && keep_owner_and_mode(t, fileno(out));
    if (std::fclose(out) != 0 && ok) {
        file_error(t.name, "cannot write its new copy", errno);
        ok = false;
    }
    if (!ok) return false;
    if (!unchanged_since_copy(t)) {
        file_error(t.name, "was changed by another program meanwhile; not replaced", 0);
        return false;
    }
    if (::rename(tmp.path.c_str(), t.path.c_str()) != 0) {
        file_error(t.name, "cannot rename the new file over it", errno);
        return false;
    }
    tmp.path.clear();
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

// The editor and its copy while it runs: a signal that ends the tool ends the editor too and removes
// the copy, which would otherwise be left beside the file.
pid_t g_editor = -1;
const char* g_copy = nullptr;
CaughtSignal g_ending[] = {{SIGTERM, false, {}}, {SIGHUP, false, {}}};

void end_editing(int sig)
{
    if (g_editor > 0) ::kill(g_editor, sig);
    ::unlink(g_copy);
    restore_signal(g_ending, sig);
    ::raise(sig);  // delivered once this handler returns
}

void catch_ending(const char* copy)
{
    g_copy = copy;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = end_editing;
    block_while_handled(g_ending, sa);
    catch_signals(g_ending, sa);
}

void release_ending()
{
    release_signals(g_ending);
    g_editor = -1;
}

// Runs the user's editor on `path`: $VISUAL, else $EDITOR, else vi. The setting goes through the shell,
// so that it may carry options; the file name is the shell's $1, never part of the command's text.
// Returns the wait status, or -1 after reporting that no editor could be started.
int run_editor(const char* path)
{
    const char* editor = std::getenv("VISUAL");
    if (!editor || !*editor) editor = std::getenv("EDITOR");
    if (!editor || !*editor) editor = "vi";
    // exec: the editor takes the shell's place, so that a signal sent on to it reaches the editor.
    std::string command = "exec " + std::string(editor) + " \"$1\"";

    // As system() does: while the editor runs, the interrupt and quit keys are its own.
    struct sigaction ignore, old_int, old_quit;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    catch_ending(path);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
        release_ending();
        ignore.sa_handler = SIG_DFL;
        ::sigaction(SIGXFSZ, &ignore, nullptr);  // ignored for the tool's own writes only
        ::execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    g_editor = pid;
    if (pid < 0) {
        error("edit: cannot start the editor: %s", std::strerror(errno));
    } else {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            error("edit: cannot wait for the editor: %s", std::strerror(errno));
            status = -1;
            break;
        }
    }
    release_ending();
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return status;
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

int replace_signed(const char* name, bool keyed)
{
    Target t;
    Temp tmp;
    if (!open_target(name, t) || !make_temp(t, tmp) || !copy_text(t, tmp)) return kExitError;
    return replace_with_signed(t, tmp, keyed) ? kExitOk : kExitError;
}

int run_edit(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc != 1) return usage_error(cmd, "expected one FILE");
    if (std::strcmp(argv[0], "-") == 0) {
        error("edit: cannot edit standard input ('-'): the edited copy is renamed over a named file");
        return kExitError;
    }
    if (opt.keyed && !keys_ready()) return kExitError;
    ignore_file_size_signal();

    Target t;
    if (!open_target(argv[0], t)) return kExitError;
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

    Temp tmp;
    if (!make_temp(t, tmp) || !copy_text(t, tmp)) return kExitError;
    int status = run_editor(tmp.path.c_str());
    if (status == -1) return kExitError;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFEXITED(status))
            error("%s: the editor failed with exit status %d; not changed", shown(t.name).c_str(),
                  WEXITSTATUS(status));
        else
            error("%s: the editor was ended by signal %d; not changed", shown(t.name).c_str(),
                  WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return kExitError;
    }
    Seen edited;
    if (!reopen_edited(tmp, t.name)) return kExitError;
    // From here on a failure keeps the edited text for the user.
    if (!seen_now(tmp.fd, edited)) {
        file_error(t.name, "cannot read the edited copy", errno);
    } else if (same(edited, t.text)) {
        file_error(t.name, "not changed", 0);
        return kExitOk;
    } else if (replace_with_signed(t, tmp, opt.keyed)) {
        return kExitOk;
    }
    tmp.keep = !tmp.path.empty();
    if (tmp.keep) error("%s: the edited text is kept in %s", shown(t.name).c_str(), shown(tmp.path.c_str()).c_str());
    return kExitError;
}

}  // namespace tool
