// SPDX-License-Identifier: Apache-2.0
// Telling a file signed with --keyed from one signed without, so that neither is re-signed the other
// way by a slip.
#include "keyed_or_plain.h"

#include "messages.h"
#include "no_dump.h"
#include "piece_rule.h"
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

int refuse_other_way(FILE* fp, const char* name, const Options& opt, const char* not_done)
{
    if (opt.keyed || opt.plain || !may_hold_digest_line(fileno(fp))) return kExitOk;
    errno = 0;
    int verified = MD5VerifyDigest(fp, false);
    if (verified < 0) {
        file_error(name, "read error", errno);
        return kExitError;
    }
    if (verified != VMANGLE_VERIFY_MISMATCH || !signed_the_other_way(fp, false)) return kExitOk;
    error("%s: is signed with --keyed; %s (--keyed keeps it keyed, --plain signs it plainly)", shown(name).c_str(),
          not_done);
    return kExitFailed;
}

}  // namespace tool
