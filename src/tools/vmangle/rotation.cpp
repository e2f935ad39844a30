// SPDX-License-Identifier: Apache-2.0
// Key rotation: sign --replace --keyed --from-key-file and remangle, on the old key table loaded beside
// the process's, which is the new one.
#include "rotation.h"

#include "keys.h"
#include "listing.h"
#include "locked_file.h"
#include "messages.h"
#include "raw_output.h"
#include "replacement.h"
#include "secret_input.h"
#include "shared/second_table.h"
#include "shared/wipe.h"
#include "signed_copy.h"
#include "vmangle.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr std::size_t kMangledLen = VMANGLE_MANGLED_CHARS;

// The old key table, from --from-key-file, held as the process's own table is and wiped on every way
// out.
class OldTable {
public:
    OldTable() = default;
    OldTable(const OldTable&) = delete;
    OldTable& operator=(const OldTable&) = delete;
    ~OldTable() { vmangle_internal_table_free(table_); }

    // load loads the old table from `from_key_file` and makes sure that the new one is ready; kExitOk,
    // or an exit status after reporting why not.
    int load(const Command& cmd, const char* from_key_file)
    {
        if (!from_key_file) return usage_error(cmd, "expected --from-key-file=OLD");
        // As with --key-file: a set-id program must not let its caller choose a key table.
        if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
            error("%s: --from-key-file is not taken by a set-id program", cmd.name);
            return kExitError;
        }
        // The same file under two names would rewrite every file and value as it is and report it
        // rotated.
        const char* env = std::getenv("VMANGLE_KEY_FILE");
        const char* new_file = env && *env ? env : VMangleKeyFile();
        struct stat old_st, new_st;
        if (::stat(from_key_file, &old_st) == 0 && ::stat(new_file, &new_st) == 0 && old_st.st_dev == new_st.st_dev &&
            old_st.st_ino == new_st.st_ino)
            return usage_error(cmd, "--from-key-file names the new key table's file; rotate to another table");
        if (!keys_ready()) return kExitError;
        char why[512];
        table_ = vmangle_internal_table_load(from_key_file, why, sizeof why);
        if (!table_) {
            error("%s (--from-key-file)", why);
            return kExitError;
        }
        return kExitOk;
    }

    const vmangle_table* get() const { return table_; }

private:
    const vmangle_table* table_ = nullptr;
};

enum Outcome { kRotated, kAlready, kRefused, kFault, kOutcomes };

// Whether `fp`, from its start, verifies under the old table `old`: 1 yes, 0 no (`found` telling
// whether it has a digest line at all), -1 on a read error.
int verifies_under(const vmangle_table* old, FILE* fp, bool* found)
{
    std::rewind(fp);
    errno = 0;
    unsigned char digest[16];
    unsigned char found_digest[16];
    int has = 0;
    if (vmangle_internal_table_file_digest(old, fp, digest, found_digest, &has) != 0) return -1;
    *found = has != 0;
    unsigned diff = 0;
    for (std::size_t i = 0; i < sizeof digest; ++i) diff |= static_cast<unsigned>(digest[i] ^ found_digest[i]);
    return has && diff == 0 ? 1 : 0;
}

// The check under the new table, then the old: what to do with the locked file of `t`.
Outcome check(Target& t, const vmangle_table* old)
{
    std::rewind(t.fp);
    errno = 0;
    int now = MD5VerifyDigest(t.fp, 1);
    if (now == 0) return kAlready;
    bool found = false;
    int before = now < 0 ? -1 : verifies_under(old, t.fp, &found);
    if (before < 0) {
        file_error(t.name, "read error", errno);
        return kFault;
    }
    if (before == 1) return kRotated;
    std::rewind(t.fp);
    const char* why = !found ? "has no digest line; not rotated"
                      : MD5VerifyDigest(t.fp, 0) == 0
                          ? "is signed without --keyed; not rotated"
                          : "verifies under neither the old key table nor the new; not rotated";
    file_error(t.name, why, 0);
    return kRefused;
}

// rotate_one rotates the file `name`, locked as sign --replace locks it and waited for as `wait` says,
// its owner kept as far as `force` lets it go, and tells what it did.
Outcome rotate_one(const char* name, long wait, bool force, const vmangle_table* old)
{
    // In the order of replace_signed: the handler that removes the copy outlives it.
    Target t;
    EndingCaught ending;
    Temp tmp;
    if (!open_target(name, wait, t)) return kFault;
    // What was checked must be what is copied: a writer that does not take the lock may change the file
    // between the two, and what it wrote must not come out signed under the new table unchecked.
    Seen checked;
    if (!seen_now(fileno(t.fp), checked)) {
        file_error(name, "read error", errno);
        return kFault;
    }
    Outcome o = check(t, old);
    if (o != kRotated) return o;
    if (!make_temp(t, tmp) || !copy_text(t, tmp)) return kFault;
    if (!same(checked, t.whole)) {
        file_error(name, "changed while it was being checked; not rotated", 0);
        return kFault;
    }
    return replace_with_signed(t, tmp, true, force) == Replaced::yes ? kRotated : kFault;
}

void rotation_summary(const std::size_t (&n)[kOutcomes])
{
    std::string s = "sign: " + std::to_string(n[kRotated]) + " rotated, " + std::to_string(n[kAlready]) +
                    " already rotated, " + std::to_string(n[kRefused]) + " refused";
    if (n[kFault]) s += ", " + std::to_string(n[kFault]) + " not rotated for an error";
    error("%s", s.c_str());
}

// Reads the next line of `in`, without its line feed, into `line`; `bad` tells of one longer than a
// mangled string or holding a zero byte, which `line` then does not hold whole. False at the end of
// the input or on a read error.
bool read_value(FILE* in, char (&line)[kMangledLen + 1], bool* bad)
{
    std::size_t n = 0;
    bool any = false;
    *bad = false;
    for (int c; (c = std::getc(in)) != EOF;) {
        any = true;
        if (c == '\n') break;
        if (c == '\0' || n == kMangledLen)
            *bad = true;
        else
            line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    return any;
}

enum Remangled { kDone, kNotMangled, kNotExpected };

// remangle unmangles `hex` under `old` and mangles its text under the process's table into `out`, with
// the key strings `first` and `second`. With `expect`, the text must be `expect`. The text is wiped.
Remangled remangle(const vmangle_table* old, const char* first, const char* second, const char* hex, const char* expect,
                   char (&out)[kMangledLen + 1])
{
    if (!*hex) return kNotMangled;  // no value at all, not the value of an empty text
    char text[kMaxText + 1];
    Remangled r = kDone;
    if (vmangle_internal_table_unmangle(old, first, second, hex, text) != 0)
        r = kNotMangled;
    else if (expect && std::strcmp(text, expect) != 0)
        r = kNotExpected;
    else if (get_final_config(first, second, text, out, sizeof out) < 0)
        r = kNotMangled;  // not reached: the new table was found ready
    vmangle::wipe(text, sizeof text);
    return r;
}

const char* const kNotMangledWhy = "not a mangled string: expected an even number of hex digits, 2 to 128";
const char* const kNotExpectedWhy =
    "the first value does not unmangle to the --expect text (a wrong --from-key-file, FIRST or SECOND); "
    "nothing remangled";

// put writes the new value and its line feed in one write, so that an interrupted run leaves only whole
// lines behind.
bool put(char (&out)[kMangledLen + 1])
{
    char line[kMangledLen + 1];
    std::memcpy(line, out, kMangledLen);
    line[kMangledLen] = '\n';
    if (write_all(STDOUT_FILENO, line, sizeof line)) return true;
    error("remangle: cannot write standard output: %s", std::strerror(errno));
    return false;
}

}  // namespace

int rotate_files(const Command& cmd, const Options& opt, const std::function<const char*()>& next)
{
    if (!opt.replace || !opt.keyed) return usage_error(cmd, "--from-key-file needs --replace and --keyed");
    OldTable old;
    if (int rc = old.load(cmd, opt.from_key_file)) return rc;
    ignore_file_size_signal();
    const ListingStyle style = {start_listing(), opt.zero, opt.json};

    static const char* const kListed[] = {"rotated", "already rotated", "refused", "error"};
    std::size_t n[kOutcomes] = {};
    while (const char* name = next()) {
        Outcome o = kFault;
        if (std::strcmp(name, "-") == 0)
            error("sign: cannot sign standard input ('-'): a digest line goes at the end of a named file");
        else
            o = rotate_one(name, opt.wait, opt.force, old.get());
        ++n[o];
        // Each line after the messages of its file, wherever both streams go.
        print_listed(style, name, kListed[o], kListed[o], nullptr);
        std::fflush(stdout);
    }
    rotation_summary(n);
    if (n[kFault]) return kExitError;
    return n[kRefused] ? kExitFailed : kExitOk;
}

int run_remangle(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc != 2 && argc != 3) return usage_error(cmd, "expected FIRST, SECOND and an optional HEX");
    OldTable old;
    if (int rc = old.load(cmd, opt.from_key_file)) return rc;

    char out[kMangledLen + 1];
    if (argc == 3) {
        Remangled r = std::strlen(argv[2]) > kMangledLen
                          ? kNotMangled
                          : remangle(old.get(), argv[0], argv[1], argv[2], opt.expect, out);
        if (r == kNotMangled) error("remangle: %s", kNotMangledWhy);
        if (r == kNotExpected) error("remangle: %s", kNotExpectedWhy);
        if (r != kDone) return r == kNotExpected ? kExitFailed : kExitError;
        return put(out) ? kExitOk : kExitError;
    }

    int rc = kExitOk;
    char hex[kMangledLen + 1];
    bool bad = false;
    for (unsigned long line = 1; read_value(stdin, hex, &bad); ++line) {
        const char* expect = line == 1 ? opt.expect : nullptr;
        Remangled r = bad ? kNotMangled : remangle(old.get(), argv[0], argv[1], hex, expect, out);
        if (r == kNotExpected || (r == kNotMangled && line == 1 && opt.expect)) {
            error("remangle: line 1: %s", r == kNotExpected ? kNotExpectedWhy : kNotMangledWhy);
            return r == kNotExpected ? kExitFailed : kExitError;
        }
        if (r == kNotMangled) {
            error("remangle: line %lu: %s", line, kNotMangledWhy);
            rc = kExitError;
        } else if (!put(out)) {
            return kExitError;
        }
    }
    if (std::ferror(stdin)) {
        error("remangle: cannot read standard input: %s", std::strerror(errno));
        return kExitError;
    }
    return rc;
}

}  // namespace tool
