// SPDX-License-Identifier: Apache-2.0
// Telling a file signed with --keyed from one signed without, so that neither is re-signed the other
// way by a slip.
#include "keyed_or_plain.h"

#include "messages.h"
#include "no_dump.h"
#include "shared/piece_rule.h"
#include "vmangle.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tool {
namespace {

// Whether the `n` bytes at `p` hold the digest line prefix anywhere: bytes without it hold no digest
// line, and the scan costs much less than cutting them into pieces.
bool holds_digest_prefix(const char* p, std::size_t n)
{
    const char* const end = p + n;
    for (; (p = static_cast<const char*>(std::memchr(p, '#', static_cast<std::size_t>(end - p)))); ++p) {
        if (static_cast<std::size_t>(end - p) < vmangle::kDigestPrefixLen) return false;
        if (std::memcmp(p, vmangle::kDigestPrefix, vmangle::kDigestPrefixLen) == 0) return true;
    }
    return false;
}

// Whether the open file `fd` holds the digest line prefix anywhere, or could not be read to tell.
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
        if (holds_digest_prefix(buf, len)) return true;
        if (end) return false;
        kept = std::min(kKeep, len);
        std::memmove(buf, buf + len - kept, kept);
    }
}

// refuse_keyed reports that the file `name`, signed with --keyed, is not signed plainly without --plain,
// and that `not_done` is therefore not done.
int refuse_keyed(const char* name, const char* not_done)
{
    error("%s: is signed with --keyed; %s (--keyed keeps it keyed, --plain signs it plainly)", shown(name).c_str(),
          not_done);
    return kExitFailed;
}

}  // namespace

bool signed_the_other_way(FILE* fp, bool keyed)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!keyed) {
        forbid_core_dumps();  // before the key table is loaded
        if (VMangleKeysReady(nullptr, 0) != 0) return false;
    }
    return MD5VerifyDigest(fp, !keyed) == VMANGLE_VERIFY_MATCH;
}

int refuse_other_way(FILE* fp, const char* name, bool keyed, bool plain, const char* not_done)
{
    return refuse_other_way(fp, name, keyed, plain, not_done, !keyed && !plain && may_hold_digest_line(fileno(fp)));
}

int refuse_other_way(FILE* fp, const char* name, bool keyed, bool plain, const char* not_done, bool may_be_signed)
{
    if (keyed || plain || !may_be_signed) return kExitOk;
    errno = 0;
    int verified = MD5VerifyDigest(fp, false);
    if (verified < 0) {
        file_error(name, "read error", errno);
        return kExitError;
    }
    if (verified != VMANGLE_VERIFY_MISMATCH || !signed_the_other_way(fp, false)) return kExitOk;
    return refuse_keyed(name, not_done);
}

int refuse_edit(FILE* fp, const char* name, bool keyed, bool plain, bool force)
{
    errno = 0;
    int verified = MD5VerifyDigest(fp, keyed);
    if (verified < 0) {
        file_error(name, "read error", errno);
        return kExitError;
    }
    if (verified != VMANGLE_VERIFY_MISMATCH) return kExitOk;
    // A file signed the other way is intact: it is re-signed the other way only when told so, or it
    // would silently lose (or gain) its key.
    if (signed_the_other_way(fp, keyed)) return keyed || plain ? kExitOk : refuse_keyed(name, "not edited");
    if (force) return kExitOk;
    file_error(name,
               "FAILED its digest check, so it is not the text that was signed; not edited (--force edits it "
               "anyway)",
               0);
    return kExitFailed;
}

}  // namespace tool
