// SPDX-License-Identifier: Apache-2.0
// The writing peer of `vmangle sign`: for each file, what any careful program that appends a digest
// to a file others may use must do, and no more. It opens the file for appending, checks that it is a
// regular file, takes a whole-file write lock, checks that the name still names the locked file (a
// rename may have replaced it between the open and the lock), reads it to the end with libcrypto's MD5,
// appends one line and closes it: 8 system calls for a small file. Exit status 1 if any file failed.
//   vmangle_bench_locked_append FILE...
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool append_digest(const char* name)
{
    const int fd = ::open(name, O_RDWR | O_APPEND | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat held;
    struct stat named;
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    bool ok = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::fcntl(fd, F_SETLK, &lk) == 0 &&
              ::stat(name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    MD5_CTX ctx;
    MD5_Init(&ctx);
    static unsigned char buf[1 << 16];
    for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        MD5_Update(&ctx, buf, static_cast<std::size_t>(n));
    }
    unsigned char digest[16];
    MD5_Final(digest, &ctx);
    if (ok) {
        // As long as sign's line: a prefix of the same length and 16 bytes in hex separated by spaces.
        char line[64];
        int len = std::snprintf(line, sizeof line, "#XMD5_DIGEST=");
        for (unsigned char b : digest) len += std::snprintf(line + len, sizeof line - len, "%02x ", b);
        line[len - 1] = '\n';
        ok = ::write(fd, line, static_cast<std::size_t>(len)) == len;
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    int rc = 0;
    for (int i = argc > 1 && std::strcmp(argv[1], "--") == 0 ? 2 : 1; i < argc; ++i) {
        if (!append_digest(argv[i])) {
            std::fprintf(stderr, "%s: %s: cannot append a digest\n", argv[0], argv[i]);
            rc = 1;
        }
    }
    return rc;
}
