// SPDX-License-Identifier: Apache-2.0
// A signed copy renamed over the file it replaces, under sign's lock, and only when neither the file
// nor the copy changed meanwhile.
#include "replacement.h"

#include "file_attributes.h"
#include "keyed_or_plain.h"
#include "locked_file.h"
#include "messages.h"
#include "raw_output.h"
#include "shared/cloexec.h"
#include "vmangle.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tool {
namespace {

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
    EndingHeld held;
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
            file_error(t.name,
                       errno == EEXIST ? "was created by another program meanwhile; not replaced" : "cannot create it",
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
        error(
            "%s: another program appended to it while it was replaced, and its bytes cannot be added to the new "
            "file: %s%s%s",
            shown(t.name).c_str(), std::strerror(err), saved.empty() ? "" : "; the old file is kept in ",
            shown(saved.c_str()).c_str());
        return false;
    }
    error(
        "%s: another program appended %llu bytes to it while it was replaced; they follow the new digest line, "
        "so it verifies only once signed again",
        shown(t.name).c_str(), static_cast<unsigned long long>(at) - t.whole.length);
    return false;
}

}  // namespace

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
