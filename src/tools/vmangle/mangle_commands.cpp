// SPDX-License-Identifier: Apache-2.0
// The mangle and unmangle commands: a short secret under two key strings and the key table.
#include "mangle_commands.h"

#include "keys.h"
#include "line_input.h"
#include "messages.h"
#include "raw_output.h"
#include "secret_input.h"
#include "shared/wipe.h"
#include "vmangle.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace tool {
namespace {

// Counts the characters without the terminating zero, so buffers that hold a mangled string add
// one.
constexpr std::size_t kMangledLen = VMANGLE_MANGLED_CHARS;

}  // namespace

int run_mangle(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc != 2) return usage_error(cmd, "expected FIRST and SECOND");
    // Checked before the text is read, so that nobody types a secret that could not be mangled
    // anyway.
    if (!keys_ready()) return kExitError;

    char text[kMaxText + 2];
    SecretRules rules;
    rules.truncate = opt.truncate;
    rules.allow_empty = opt.allow_empty;
    rules.keep_cr = opt.keep_cr;
    int rc = kExitOk;
    // A refused or failed read still goes on to the wipe below instead of returning, since part of
    // the secret may already be in the buffer.
    if (read_secret(text, rules) < 0) {
        rc = kExitError;
    } else {
        char out[kMangledLen + 1];
        if (get_final_config(argv[0], argv[1], text, out, sizeof out) < 0) {
            error("mangle: the key table is not available");
            rc = kExitError;
        } else {
            // This goes through stdio, so run_main's flush is what finds a failed write.
            std::printf("%s\n", out);
        }
    }
    vmangle::wipe(text, sizeof text);
    return rc;
}

int run_unmangle(const Command& cmd, const Options&, int argc, char** argv)
{
    if (argc != 2 && argc != 3) return usage_error(cmd, "expected FIRST, SECOND and an optional HEX");
    if (!keys_ready()) return kExitError;

    char hex[kMangledLen + 1];
    bool longer = false;
    if (argc == 3) {
        // A longer argument is not copied. It only sets the flag, and then the same message as for
        // bad digits is given below.
        longer = std::strlen(argv[2]) > kMangledLen;
        // Fits because of the test above: at most kMangledLen characters plus the terminating
        // zero, which is exactly the size of hex.
        if (!longer) std::strcpy(hex, argv[2]);
    } else {
        long len = read_line(hex, kMangledLen, &longer);
        if (len < 0) {
            error("unmangle: cannot read standard input: %s", std::strerror(errno));
            return kExitError;
        }
        // A zero byte would end the string early and unmangle only the digits before it.
        if (std::memchr(hex, '\0', static_cast<std::size_t>(len)) != nullptr) {
            error("unmangle: the mangled string holds a zero byte");
            vmangle::wipe(hex, sizeof hex);
            return kExitError;
        }
    }

    int rc = kExitOk;
    char text[kMaxText + 1];
    // The order matters: for an argument that is too long hex was never filled, and the short
    // circuit keeps it from being read.
    if (longer || return_first_file(argv[0], argv[1], hex, text) != 0) {
        error(
            "unmangle: not a mangled string: expected at most %zu characters in pairs, each two hex digits or one "
            "after white space, '+' or '-'",
            kMangledLen);
        rc = kExitError;
    } else {
        std::size_t n = std::strlen(text);
        // The line feed takes the place of the terminating zero, so the text and its line end go
        // out in one call of n + 1 bytes. From here on text is no longer a C string, and only its
        // length may be relied on.
        text[n] = '\n';
        // Written past stdio, so that no copy of the text lingers in its buffer.
        if (!write_all(STDOUT_FILENO, text, n + 1)) {
            error("unmangle: cannot write the text: %s", std::strerror(errno));
            rc = kExitError;
        }
        vmangle::wipe(text, sizeof text);
    }
    // Both outcomes above meet here, so the digits are wiped whether or not they could be
    // unmangled.
    vmangle::wipe(hex, sizeof hex);
    return rc;
}

}  // namespace tool
