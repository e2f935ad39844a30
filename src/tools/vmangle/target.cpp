// SPDX-License-Identifier: Apache-2.0
// The file to replace and its directory, opened under sign's lock, so that every name the tool uses
// later is one in that directory.
#include "target.h"

#include "locked_file.h"
#include "messages.h"
#include "shared/cloexec.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tool {
namespace {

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

}  // namespace

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the directory's path no longer leads to the directory held open.
bool dir_moved(const Target& t)
{
    struct stat now;
    return ::stat(t.dir_path.c_str(), &now) != 0 || !same_file(now, t.dir_st);
}

Target::~Target()
{
    if (fp) std::fclose(fp);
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

}  // namespace tool
