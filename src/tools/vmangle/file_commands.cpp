// SPDX-License-Identifier: Apache-2.0
// The sign, verify and digest commands: digest lines of text files.
#include "file_commands.h"

#include "keyed_or_plain.h"
#include "keys.h"
#include "listing.h"
#include "locked_file.h"
#include "messages.h"
#include "names.h"
#include "parallel_check.h"
#include "pieces.h"
#include "replacement.h"
#include "rotation.h"
#include "text_scan.h"
#include "vmangle.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tool {
namespace {

// find_warnings notes in `job` each line of `fp`, read from its start, that --warn names, piece by
// piece as the library reads it. The file is read twice, so a stream that cannot be read again (a
// pipe, a terminal) is copied to a temporary file on the way: returns the stream to verify, `fp` or
// the copy, or nullptr after setting why in `job`.
FILE* find_warnings(FILE* fp, Job& job, FILE** copy)
{
    struct stat st;
    if (::fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
        std::rewind(fp);
    } else if (!(*copy = std::tmpfile())) {
        job.what = "cannot make a temporary copy to read twice";
        job.err = errno;
        return nullptr;
    }
    unsigned long line = 1, zero_named = 0;  // a line of several pieces is named once
    int write_error = 0;
    bool read = read_pieces(fp, [&](const char* piece, std::size_t n, bool) {
        if (vmangle::starts_as_digest_line(piece, n) && !is_digest_line(piece, n, false))
            job.warnings.push_back({line, "starts as a digest line but is not one; hashed as text"});
        if (zero_named != line && std::memchr(piece, '\0', n)) {
            job.warnings.push_back({line, "holds a zero byte; the bytes after it in the line are not digested"});
            zero_named = line;
        }
        if (piece[n - 1] == '\n') ++line;
        if (*copy && std::fwrite(piece, 1, n, *copy) != n) write_error = errno;
        return write_error == 0;
    });
    if (!read) {
        job.what = "read error";
        job.err = errno;
        return nullptr;
    }
    if (!write_error && *copy && std::fflush(*copy) != 0) write_error = errno;
    if (write_error) {
        job.what = "cannot write a temporary copy to read twice";
        job.err = write_error;
        return nullptr;
    }
    return *copy ? *copy : fp;
}

// verify_one checks the file of `job`, read through `input`, with or without the key table as `keyed`
// says: noting the lines --warn names when `warn`, and, when `tell`, whether a file that failed is
// signed the other way.
void verify_one(Job& job, Input& input, bool stdin_is_list, bool keyed, bool warn, bool tell)
{
    FILE* fp = input.open(job.name.c_str(), stdin_is_list, &job.what, &job.err);
    if (!fp) return;
    FILE* copy = nullptr;
    FILE* in = warn ? find_warnings(fp, job, &copy) : fp;
    if (in) {
        errno = 0;
        int r = MD5VerifyDigest(in, keyed);
        int err = errno;
        job.other_way = r == VMANGLE_VERIFY_MISMATCH && tell && signed_the_other_way(in, keyed);
        if (r < 0) {
            job.what = "read error";
            job.err = err;
        }
        job.result = r;
    }
    if (copy) std::fclose(copy);
}

struct Tally {
    std::size_t total = 0, failed = 0, missing = 0, unreadable = 0, passed_over = 0;
};

void print_verify(const Options& opt, bool terminal, const Job& job, Tally& t)
{
    const char* name = job.name.c_str();
    const ListingStyle style = {terminal, opt.zero, opt.json};
    if (job.what && opt.ignore_missing && missing(job)) {
        ++t.passed_over;
        return;
    }
    ++t.total;
    if (job.what) {
        ++t.unreadable;
        std::fflush(stdout);  // the message after the lines of the files before
        file_error(name, job.what, job.err);
        if (!opt.status) print_verdict(style, name, Verdict::kError, job.what, job.err);
        return;
    }
    if (!opt.status && !job.warnings.empty()) {
        std::fflush(stdout);  // each warning after the lines of the files before
        for (const Warning& w : job.warnings)
            file_error(name, ("line " + std::to_string(w.line) + ' ' + w.what).c_str(), 0);
    }
    int r = job.result == VMANGLE_VERIFY_MATCH && opt.strict && !job.warnings.empty() ? VMANGLE_VERIFY_MISMATCH
                                                                                      : job.result;
    if (r == VMANGLE_VERIFY_MISMATCH) ++t.failed;
    if (r == VMANGLE_VERIFY_NO_DIGEST) ++t.missing;
    if (opt.status || (r == VMANGLE_VERIFY_MATCH && opt.quiet)) return;
    print_verdict(style, name,
                  r == VMANGLE_VERIFY_MATCH      ? Verdict::kOk
                  : r == VMANGLE_VERIFY_MISMATCH ? Verdict::kFailed
                                                 : Verdict::kNoLine,
                  nullptr, 0);
    if (job.other_way) {
        // After its FAILED line, wherever both streams go; the listing itself keeps its format.
        std::fflush(stdout);
        file_error(name,
                   opt.keyed ? "signed without --keyed; verify it without --keyed"
                             : "signed with --keyed; verify it with --keyed",
                   0);
    }
}

// digest_one digests the file of `job`, read through `input`, with or without the key table.
void digest_one(Job& job, Input& input, bool stdin_is_list, bool keyed)
{
    FILE* fp = input.open(job.name.c_str(), stdin_is_list, &job.what, &job.err);
    if (!fp) return;
    errno = 0;
    int r = MD5TextFileDigest(fp, keyed, job.digest, job.found_digest, &job.found);
    int err = errno;
    if (r != 0) {
        job.what = "read error";
        job.err = err;
    }
}

// worse returns the exit status that tells more of two: an error over a failure over success.
int worse(int a, int b)
{
    return a > b ? a : b;
}

}  // namespace

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt.files_from, opt.null, argc, argv)) return rc;
    if (opt.force && !opt.replace) return usage_error(cmd, "--force applies to --replace");
    if (opt.from_key_file) {
        int rc = rotate_files(cmd, opt, [&files] { return files.next(); });
        return files.failed() ? kExitError : rc;
    }
    if (opt.json) return usage_error(cmd, "--json applies to --from-key-file");
    if (opt.keyed && !keys_ready()) return kExitError;
    ignore_file_size_signal();

    int rc = kExitOk;
    while (const char* name = files.next()) {
        if (std::strcmp(name, "-") == 0) {
            error("sign: cannot sign standard input ('-'): a digest line goes at the end of a named file");
            rc = kExitError;
            continue;
        }
        if (opt.replace) {
            rc = worse(rc, replace_signed(name, opt.wait, opt.keyed, opt.plain, opt.force));
            continue;
        }
        FILE* fp = open_locked(name, opt.wait);
        if (!fp) {
            rc = kExitError;
            continue;
        }
        // One read before the library's pass serves both looks at the text.
        ZeroByteLines zeros;
        const bool may_be_signed = scan_for_sign(fileno(fp), zeros);
        if (int refused = refuse_other_way(fp, name, opt.keyed, opt.plain, "no digest line appended", may_be_signed)) {
            std::fclose(fp);
            rc = worse(rc, refused);
            continue;
        }
        zeros.warn(name);
        errno = 0;
        int appended = MD5AppendDigest(fp, opt.keyed);
        int err = errno;
        if (std::fclose(fp) != 0 && appended == 0) {
            appended = -1;
            err = errno;
        }
        if (appended != 0) {
            append_error(name, err);
            rc = kExitError;
        }
    }
    return files.failed() ? kExitError : rc;
}

int run_verify(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt.files_from, opt.null, argc, argv)) return rc;
    if (opt.keyed && !keys_ready()) return kExitError;
    const bool terminal = start_listing();

    Tally t;
    const bool stdin_is_list = files.on_stdin();
    check_files(
        opt.jobs, files,
        [&](Job& job, Input& in) {
            verify_one(job, in, stdin_is_list, opt.keyed, opt.warn || opt.strict, !opt.status);
        },
        [&](const Job& job) { print_verify(opt, terminal, job, t); });
    // The summary follows the listing, so that it comes last wherever both streams go.
    if (!opt.status) {
        std::fflush(stdout);
        verify_summary(t.total, t.failed, t.missing, t.unreadable);
        if (t.total == 0 && t.passed_over > 0) error("verify: no file was verified: every FILE is missing");
    }
    if (t.unreadable || files.failed()) return kExitError;
    return t.failed + t.missing || (t.total == 0 && t.passed_over > 0) ? kExitFailed : kExitOk;
}

int run_digest(const Command& cmd, const Options& opt, int argc, char** argv)
{
    Names files;
    if (int rc = files.open(cmd, opt.files_from, opt.null, argc, argv)) return rc;
    if (opt.keyed && !keys_ready()) return kExitError;
    const bool terminal = start_listing();

    int rc = kExitOk;
    const bool stdin_is_list = files.on_stdin();
    check_files(
        opt.jobs, files, [&](Job& job, Input& in) { digest_one(job, in, stdin_is_list, opt.keyed); },
        [&](const Job& job) {
            if (job.what) {
                std::fflush(stdout);  // the message after the lines of the files before
                file_error(job.name.c_str(), job.what, job.err);
                rc = kExitError;
                return;
            }
            print_digests(terminal, job.name.c_str(), job.digest, job.found ? job.found_digest : nullptr);
        });
    return files.failed() ? kExitError : rc;
}

}  // namespace tool
