// SPDX-License-Identifier: Apache-2.0
// The sign, verify and digest commands: digest lines of text files.
#include "file_commands.h"

#include "messages.h"
#include "vmangle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace tool {
namespace {

// A file name in a listing, one line as checksum tools write it: backslash and line breaks escaped;
// `escaped` tells whether any was, so that the line can begin with a backslash.
std::string printable_name(const char* name, bool* escaped)
{
    std::string s;
    bool any = false;
    for (const char* p = name; *p; ++p) {
        switch (*p) {
        case '\\': s += "\\\\"; any = true; break;
        case '\n': s += "\\n"; any = true; break;
        case '\r': s += "\\r"; any = true; break;
        default: s += *p;
        }
    }
    *escaped = any;
    return s;
}

std::string hex32(const unsigned char digest[16])
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 0xf];
    }
    return s;
}

}  // namespace

bool lock_for_update(int fd)
{
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, however long it grows
    while (::fcntl(fd, F_SETLKW, &lk) != 0)
        if (errno != EINTR) return false;
    return true;
}

void ignore_file_size_signal()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc < 1) return usage_error(cmd, "expected at least one FILE");
    if (opt.keyed && !keys_ready()) return kExitError;
    ignore_file_size_signal();

    int rc = kExitOk;
    for (int i = 0; i < argc; ++i) {
        const char* name = argv[i];
        FILE* fp = std::fopen(name, "r+");
        if (!fp) {
            file_error(name, "cannot open for update", errno);
            rc = kExitError;
            continue;
        }
        struct stat st;
        if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
            file_error(name, "not a regular file", 0);
            std::fclose(fp);
            rc = kExitError;
            continue;
        }
        // Held until fclose: a second sign of the file waits, so both digest passes see whole files.
        if (!lock_for_update(fileno(fp))) {
            file_error(name, "cannot lock", errno);
            std::fclose(fp);
            rc = kExitError;
            continue;
        }
        errno = 0;
        int appended = MD5AppendDigest(fp, opt.keyed);
        int err = errno;
        if (std::fclose(fp) != 0 && appended == 0) {
            appended = -1;
            err = errno;
        }
        if (appended != 0) {
            file_error(name, "cannot append a digest line", err);
            rc = kExitError;
        }
    }
    return rc;
}

int run_verify(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc < 1) return usage_error(cmd, "expected at least one FILE");
    if (opt.keyed && !keys_ready()) return kExitError;

    bool failed = false;
    bool errors = false;
    for (int i = 0; i < argc; ++i) {
        const char* name = argv[i];
        FILE* fp = std::fopen(name, "r");
        if (!fp) {
            file_error(name, "cannot open", errno);
            errors = true;
            continue;
        }
        errno = 0;
        int r = MD5VerifyDigest(fp, opt.keyed);
        int err = errno;
        std::fclose(fp);
        if (r < 0) {
            file_error(name, "read error", err);
            errors = true;
            continue;
        }
        if (r != 0) failed = true;
        if (opt.status || (r == 0 && opt.quiet)) continue;
        bool escaped = false;
        std::string shown = printable_name(name, &escaped);
        std::printf("%s%s: %s\n", escaped ? "\\" : "", shown.c_str(),
                    r == 0 ? "OK" : r == 1 ? "FAILED" : "no digest line");
    }
    return errors ? kExitError : failed ? kExitFailed : kExitOk;
}

int run_digest(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc < 1) return usage_error(cmd, "expected at least one FILE");
    if (opt.keyed && !keys_ready()) return kExitError;

    int rc = kExitOk;
    for (int i = 0; i < argc; ++i) {
        const char* name = argv[i];
        FILE* fp = std::fopen(name, "r");
        if (!fp) {
            file_error(name, "cannot open", errno);
            rc = kExitError;
            continue;
        }
        unsigned char digest[16];
        unsigned char found_digest[16];
        int found = 0;
        errno = 0;
        int r = MD5TextFileDigest(fp, opt.keyed, digest, found_digest, &found);
        int err = errno;
        std::fclose(fp);
        if (r != 0) {
            file_error(name, "read error", err);
            rc = kExitError;
            continue;
        }
        bool escaped = false;
        std::string shown = printable_name(name, &escaped);
        std::printf("%s%s %s  %s\n", escaped ? "\\" : "", hex32(digest).c_str(),
                    found ? hex32(found_digest).c_str() : "-", shown.c_str());
    }
    return rc;
}

}  // namespace tool
