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
#include "shared/file_pass.h"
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

// The lines --warn names, told by the library's pass over the file of the Job at `arg`. Of C linkage,
// as the library's call of it is.
extern "C" {
static void note_warning(void* arg, vmangle_note what, unsigned long long line)
{
    static_cast<Job*>(arg)->warnings.push_back(
        {static_cast<unsigned long>(line), what == VMANGLE_NOTE_ZERO_BYTE
                                               ? "holds a zero byte; the bytes after it in the line are not digested"
                                               : "starts as a digest line but is not one; hashed as text"});
}

// The lines of text with a zero byte, told by sign's pass, kept in the ZeroByteLines at `arg`.
static void note_zero_byte(void* arg, vmangle_note what, unsigned long long line)
{
    if (what == VMANGLE_NOTE_ZERO_BYTE) static_cast<ZeroByteLines*>(arg)->add_line(line);
}
}  // extern "C"

// verify_one checks the file of `job`, read through `input`, with or without the key table as `keyed`
// says: noting the lines --warn names when `warn`, and, when `tell`, whether a file that failed is
// signed the other way.
void verify_one(Job& job, Input& input, bool stdin_is_list, bool keyed, bool warn, bool tell)
{
    FILE* fp = input.open(job.name.c_str(), stdin_is_list, &job.what, &job.err);
    if (!fp) return;
    const vmangle_notes notes = {note_warning, &job};
    errno = 0;
    int r = warn ? vmangle_internal_verify_noting(fp, keyed, &notes) : MD5VerifyDigest(fp, keyed);
    int err = errno;
    job.other_way = r == VMANGLE_VERIFY_MISMATCH && tell && signed_the_other_way(fp, keyed);
    if (r < 0) {
        job.what = "read error";
        job.err = err;
    }
    job.result = r;
}

// sign_one appends the digest line to the file `name`, open and locked as `fd`, which it closes. A
// file that holds a digest line already is judged first, through a stream, as refuse_other_way judges
// it.
int sign_one(int fd, const char* name, const Options& opt)
{
    ZeroByteLines zeros;
    const vmangle_notes notes = {note_zero_byte, &zeros};
    errno = 0;
    int appended = vmangle_internal_append_fd(fd, opt.keyed, !opt.keyed && !opt.plain, &notes);
    int err = errno;
    int closed;
    if (appended == 1) {
        FILE* fp = ::fdopen(fd, "r");
        if (!fp) {
            file_error(name, "cannot open for update", errno);
            ::close(fd);
            return kExitError;
        }
        if (int refused = refuse_other_way(fp, name, false, false, "no digest line appended", true)) {
            std::fclose(fp);
            return refused;
        }
        errno = 0;
        appended = vmangle_internal_append_fd(fd, opt.keyed, 0, nullptr);
        err = errno;
        closed = std::fclose(fp);
    } else {
        closed = ::close(fd);
    }
    zeros.warn(name);
    if (closed != 0 && appended == 0) {
        appended = -1;
        err = errno;
    }
    if (appended == 0) return kExitOk;
    append_error(name, err);
    return kExitError;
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
        const int fd = open_locked_fd(name, opt.wait);
        rc = worse(rc, fd < 0 ? kExitError : sign_one(fd, name, opt));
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
