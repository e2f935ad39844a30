// SPDX-License-Identifier: Apache-2.0
// The keygen and keycheck commands: new key files from the system's random source, and their check.
#include "key_commands.h"

#include "messages.h"
#include "raw_output.h"
#include "shared/cloexec.h"
#include "shared/hex_alphabet.h"
#include "shared/wipe.h"
#include "vmangle.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if VMANGLE_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace tool {
namespace {

constexpr std::size_t kKeyBytes = VMANGLE_KEY_TABLE_BYTES;  // KEY_BLOCK_A, then KEY_BLOCK_B

bool random_bytes(unsigned char* buf, std::size_t len)
{
#if VMANGLE_HAVE_GETRANDOM
    while (len > 0) {
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
#else
    int fd = vmangle::open_cloexec("/dev/urandom", O_RDONLY);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && len > 0) {
        ssize_t n = ::read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            if (n == 0) errno = EIO;
            break;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
#endif
}

}  // namespace

int run_keygen(const Command& cmd, const Options&, int argc, char** argv)
{
    if (argc != 1) return usage_error(cmd, "expected one FILE");
    const char* name = argv[0];
    if (std::strcmp(name, "-") == 0) {
        error("keygen: cannot write a key table to standard output ('-'): it goes to a named file of mode 0600");
        return kExitError;
    }

    static constexpr char kComment[] =
        "# libVmangle key table made by vmangle keygen: KEY_BLOCK_A (first 64 bytes), then KEY_BLOCK_B. "
        "Keep it secret.\n";
    static constexpr std::size_t kLine = 32;  // bytes per line of hex
    static_assert(kKeyBytes % kLine == 0, "whole lines of hex");
    // The comment, then 2 hex digits per byte and a line feed after every line.
    char text[sizeof kComment - 1 + 2 * kKeyBytes + kKeyBytes / kLine];
    unsigned char key[kKeyBytes];

    if (!random_bytes(key, sizeof key)) {
        error("keygen: cannot read the system's random source: %s", std::strerror(errno));
        return kExitError;
    }
    char* end = text + sizeof kComment - 1;
    std::memcpy(text, kComment, sizeof kComment - 1);
    for (std::size_t i = 0; i < kKeyBytes; i += kLine) {
        end = vmangle::put_hex(key + i, kLine, end);
        *end++ = '\n';
    }
    const std::size_t pos = static_cast<std::size_t>(end - text);
    vmangle::wipe(key, sizeof key);

    int rc = kExitOk;
    // O_EXCL: an existing file, or a link planted in its place, is never written through.
    int fd = vmangle::open_cloexec(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            file_error(name, "already exists; not overwritten", 0);
        else
            file_error(name, "cannot create", errno);
        rc = kExitError;
    } else {
        // The umask may have taken the owner's own bits away; the mode is 0600 whatever it is.
        bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text, pos) && ::fsync(fd) == 0;
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(name);
            file_error(name, "cannot write", err);
            rc = kExitError;
        }
    }
    vmangle::wipe(text, sizeof text);
    return rc;
}

int run_keycheck(const Command& cmd, const Options&, int argc, char**)
{
    if (argc != 0) return usage_error(cmd, "takes no operands");
    char why[512];
    if (VMangleKeysReady(why, sizeof why) != 0) {
        error("%s", why);
        return kExitFailed;
    }
    std::puts("key table ready");
    return kExitOk;
}

}  // namespace tool
