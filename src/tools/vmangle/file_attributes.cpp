// SPDX-License-Identifier: Apache-2.0
// The ACL and extended attributes of a file, carried over to the new file that replaces it: Linux
// extended attributes (the ACL among them), or Solaris ACLs; a build with neither carries none over.
#include "file_attributes.h"

#include "messages.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#if VMANGLE_HAVE_FSETXATTR
#include <sys/xattr.h>
#include <cstdint>
#elif VMANGLE_HAVE_FACL
#include <sys/acl.h>
#endif

namespace tool {
namespace {

#if VMANGLE_HAVE_FSETXATTR || VMANGLE_HAVE_FACL

// refused reports that `what` of the file cannot be given to the new file: false, the replacement
// refused, unless `force`, when it is only reported and true returned.
bool refused(const char* name, const std::string& what, int err, bool force)
{
    if (force)
        error("%s: the new file is without %s: %s", shown(name).c_str(), what.c_str(), std::strerror(err));
    else
        error("%s: cannot give the new file %s: %s; not replaced (--force replaces it without)", shown(name).c_str(),
              what.c_str(), std::strerror(err));
    return force;
}

#endif

#if VMANGLE_HAVE_FSETXATTR

constexpr char kAcl[] = "system.posix_acl_access";

// The bytes of a list or a value, read the way these calls give them: asked for their size, then
// read, again while they grew meanwhile. `get` is called with a buffer and its size.
template <typename Get>
bool read_sized(std::vector<char>& out, Get get)
{
    for (;;) {
        ssize_t n = get(nullptr, 0);
        if (n < 0) return false;
        out.resize(static_cast<std::size_t>(n));
        if (n == 0) return true;  // a size of 0 would only ask again
        n = get(out.data(), out.size());
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

bool value_of(int fd, const char* attr, std::vector<char>& value)
{
    return read_sized(value, [&](char* p, std::size_t n) { return ::fgetxattr(fd, attr, p, n); });
}

// The group bits that an access ACL in the kernel's form (a 4-byte version, then 8-byte entries of a
// 16-bit tag, 16-bit permissions and a 32-bit id) gives the owning group: its entry under the mask.
mode_t acl_group_bits(const std::vector<char>& acl)
{
    unsigned group = 0, mask = 7;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        std::uint16_t tag, perm;
        std::memcpy(&tag, &acl[at], sizeof tag);
        std::memcpy(&perm, &acl[at + 2], sizeof perm);
        if (tag == 0x04) group = perm & 7u;  // ACL_GROUP_OBJ
        if (tag == 0x10) mask = perm & 7u;   // ACL_MASK
    }
    return static_cast<mode_t>((group & mask) << 3);
}

}  // namespace

bool keep_attributes(const char* name, int from, int to, bool force, mode_t* group_bits)
{
    *group_bits = S_IRWXG;
    std::vector<char> names;
    if (!read_sized(names, [&](char* p, std::size_t n) { return ::flistxattr(from, p, n); })) {
        if (errno == ENOTSUP)
            names.clear();  // a file system without them: nothing to keep
        else if (!refused(name, "its extended attributes", errno, force))
            return false;
        else
            *group_bits = 0;
    }
    bool has_acl = false;
    std::vector<char> value, there;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* attr = &names[at];
        bool acl = std::strcmp(attr, kAcl) == 0;
        has_acl = has_acl || acl;
        bool read = value_of(from, attr, value);
        if (!read && errno == ENODATA) continue;  // removed meanwhile
        // One that the new file already has, as a label given to every new file, needs no right to set.
        if (read && value_of(to, attr, there) && there == value) continue;
        if (read && ::fsetxattr(to, attr, value.data(), value.size(), 0) == 0) continue;
        int err = errno;
        if (!refused(name, acl ? std::string("its ACL") : "its extended attribute " + shown(attr), err, force))
            return false;
        if (acl) *group_bits = read ? acl_group_bits(value) : 0;
    }
    // An ACL that the new file took from its directory's default ACL would grant what the old file did not.
    if (!has_acl && ::fremovexattr(to, kAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        if (!refused(name, "the old file's permissions without the ACL of its directory", errno, force)) return false;
        *group_bits = 0;
    }
    return true;
}

#elif VMANGLE_HAVE_FACL

// An ACL of either kind Solaris has, copied entry by entry: `Entry` is ace_t (ZFS) or aclent_t (UFS).
template <typename Entry>
bool copy_acl(int from, int to, int count_cmd, int get_cmd, int set_cmd, int* err, std::vector<Entry>& entries)
{
    int n = ::facl(from, count_cmd, 0, nullptr);
    if (n >= 0) {
        entries.resize(static_cast<std::size_t>(n));
        n = ::facl(from, get_cmd, n, entries.data());
    }
    if (n >= 0) {
        entries.resize(static_cast<std::size_t>(n));
        if (::facl(to, set_cmd, n, entries.data()) == 0) return true;
    }
    *err = errno;
    return false;
}

}  // namespace

bool keep_attributes(const char* name, int from, int to, bool force, mode_t* group_bits)
{
    *group_bits = S_IRWXG;
    int err = 0;
    std::vector<ace_t> aces;
    std::vector<aclent_t> entries;
    bool kept = copy_acl(from, to, ACE_GETACLCNT, ACE_GETACL, ACE_SETACL, &err, aces);
    // A file system with ACLs of the older kind only.
    if (!kept && (err == ENOSYS || err == EINVAL || err == ENOTSUP)) {
        int n = ::facl(from, GETACLCNT, 0, nullptr);
        // No more entries than the mode's own: the mode carries it all.
        kept = (n >= 0 && n <= MIN_ACL_ENTRIES) || (n < 0 && errno == ENOSYS) ||
               copy_acl(from, to, GETACLCNT, GETACL, SETACL, &err, entries);
    }
    if (!kept) {
        if (!refused(name, "its ACL", err, force)) return false;
        unsigned group = 0, mask = 7;
        for (const aclent_t& e : entries) {
            if (e.a_type == GROUP_OBJ) group = static_cast<unsigned>(e.a_perm) & 7u;
            if (e.a_type == CLASS_OBJ) mask = static_cast<unsigned>(e.a_perm) & 7u;
        }
        *group_bits = entries.empty() ? 0 : static_cast<mode_t>((group & mask) << 3);
    }
#ifdef _PC_XATTR_EXISTS
    // Extended attributes are files of their own there, which this does not copy.
    if (::fpathconf(from, _PC_XATTR_EXISTS) > 0 && !refused(name, "its extended attributes", ENOTSUP, force))
        return false;
#endif
    return true;
}

#else

}  // namespace

// Nothing here can see an ACL or extended attributes: the mode alone is carried over.
bool keep_attributes(const char*, int, int, bool, mode_t* group_bits)
{
    *group_bits = S_IRWXG;
    return true;
}

#endif

}  // namespace tool
