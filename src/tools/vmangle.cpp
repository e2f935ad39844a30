// SPDX-License-Identifier: Apache-2.0
// vmangle: digest lines, mangled strings and key files from the shell, on libVmangle's exported functions.
#include "vmangle.h"

#include "wipe.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vmangle_config.h"

#if VMANGLE_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Takes precedence over kExitFailed: run_verify returns it when any file could not be read, even
// if another file failed its check.
constexpr int kExitError = 2;

constexpr std::size_t kMaxText = 64;     // the mangling covers this many bytes of a text
// Two digits for each of the kMaxText bytes, 2 * 64 = 128. Buffers for such a string add one byte
// for the terminating zero.
constexpr std::size_t kMangledLen = 128;  // hex digits of a mangled string
constexpr std::size_t kKeyBytes = 128;    // KEY_BLOCK_A, then KEY_BLOCK_B

const char* const kExitStatus =
    "Exit status:\n"
    "  0  success; verify: every FILE is OK; keycheck: the key table is ready\n"
    "  1  verify: a FILE failed or has no digest line; keycheck: the key table is not ready\n"
    "  2  usage error, invalid input, a file that cannot be read or written, or no key table\n"
    "     (for verify an error wins over a failure)\n";

// The options a command accepts; long option values lie above any character so that an argument given
// to a long option is reported by its full spelling.
enum Flag : unsigned { kKeyed = 1, kQuiet = 2, kStatus = 4, kTruncate = 8 };
// getopt_long returns these in the same int as the option letters, so they start at 256 to stay
// clear of any unsigned char value. refused_option depends on this split at 256.
enum LongValue { kLongHelp = 256, kLongVersion, kLongKeyed, kLongQuiet, kLongStatus, kLongTruncate };

// main makes a new one for each run and parse_options sets the fields. A field whose option the
// command does not accept stays false, because that option is refused during parsing.
struct Options {
    bool keyed = false;
    bool quiet = false;
    bool status = false;
    bool truncate = false;
};

// One row of kCommands. main finds the row by name, parse_options reads its flags, the help
// printers read its texts, and run does the work.
struct Command {
    const char* name;
    // Flag values joined with |, tested bit by bit in parse_options. For example kKeyed | kQuiet |
    // kStatus is 1 | 2 | 4 = 7, which leaves out --truncate (8).
    unsigned flags;
    const char* synopsis;
    const char* description;
    const char* options;  // one line per option, besides --help
    // Gets the operands alone: argv[0] is the first operand, not the command's name, and argc may
    // be 0, so each command checks the count itself. The result becomes the exit status unless
    // standard output fails.
    int (*run)(const Command& cmd, const Options& opt, int argc, char** argv);
};

// The format attribute lets the compiler check the arguments against fmt. Text from outside, such
// as names and reasons, has to go through %s and not be passed as fmt, since a % in it would be
// read as a conversion.
void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void error(const char* fmt, ...)
{
    std::fputs("vmangle: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// The spelling of the option that getopt_long just refused: a letter, or a long option as written.
std::string refused_option(char** argv)
{
    // For a refused short option optopt holds its letter, so the t in -qt is reported as -t and
    // not as the whole cluster. An unknown long option leaves optopt 0, and --keyed=1, where no
    // argument is allowed, leaves 258; both go on to the line below.
    if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
    // getopt_long has already stepped past the long option, so it is the element just before
    // optind.
    return argv[optind - 1];
}

// Returns the exit status, so that a command can report the mistake and leave in one return
// statement.
int usage_error(const Command& cmd, const char* what)
{
    error("%s: %s; try 'vmangle %s --help'", cmd.name, what, cmd.name);
    return kExitError;
}

// A file name as one line: backslash and line breaks written as escapes. `escaped` tells whether any
// was, so that listings can mark the line with a leading backslash as checksum tools do.
std::string printable_name(const char* name, bool* escaped = nullptr)
{
    // The backslash has to be escaped along with the line breaks. Otherwise a name with a real
    // line feed and a name with a backslash followed by n would print alike.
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
    if (escaped) *escaped = any;
    return s;
}

// Pass err as 0 when there is no system reason to give; the message then ends after `what`.
// Callers save errno before any cleanup call that could change it.
void file_error(const char* name, const char* what, int err)
{
    std::string n = printable_name(name);
    if (err)
        error("%s: %s: %s", n.c_str(), what, std::strerror(err));
    else
        error("%s: %s", n.c_str(), what);
}

// Keyed commands check the key table first, so that its absence is reported once, with its reason.
bool keys_ready()
{
    char why[512];
    // The library fills `why` with the reason when it returns nonzero, and that text is the whole
    // message. Callers turn false into kExitError before they touch input or files.
    if (VMangleKeysReady(why, sizeof why) == 0) return true;
    error("%s", why);
    return false;
}

std::string hex32(const unsigned char digest[16])
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // The high four bits come first, so the byte 0xa7 becomes "a7". Sixteen bytes give 32
        // digits.
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 0xf];
    }
    return s;
}

// Loops because write may accept fewer bytes than asked, for example on a pipe. On false errno
// still holds the reason, and part of the data may already be written.
bool write_all(int fd, const void* data, std::size_t len)
{
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            // A signal that arrived before anything was written is no failure; the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// One line of standard input into `buf` (without its line feed, terminated), read a byte at a time so
// that no copy is left in a stdio buffer and nothing past the line is consumed. Reads at most `cap`
// bytes; `*longer` tells that the line goes on beyond them. Returns the length, or -1 on a read error.
long read_line(char* buf, std::size_t cap, bool* longer)
{
    std::size_t len = 0;
    *longer = false;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // The end of the line is tested before the length, so a line of exactly `cap` bytes does
        // not count as longer. With cap 64, 64 bytes and a line feed give 64, while a 65th byte
        // sets `*longer` and is dropped. End of input ends the line too, so empty input and an
        // empty line both return 0.
        if (n == 0 || c == '\n') break;
        if (len == cap) {
            *longer = true;
            break;
        }
        buf[len++] = c;
    }
    buf[len] = '\0';
    return static_cast<long>(len);
}

// ---- mangle / unmangle ----

int run_mangle(const Command& cmd, const Options& opt, int argc, char** argv)
{
    // The operand count is checked before the key table, so a usage mistake is reported even where
    // no table is set up.
    if (argc != 2) return usage_error(cmd, "expected FIRST and SECOND");
    if (!keys_ready()) return kExitError;

    // One byte beyond kMaxText for the terminator that read_line adds.
    char text[kMaxText + 1];
    bool longer = false;
    long len = read_line(text, kMaxText, &longer);
    int rc = kExitOk;
    if (len < 0) {
        error("mangle: cannot read standard input: %s", std::strerror(errno));
        // The text is handed on as a C string without a length, so a zero byte inside it would
        // silently cut off the rest. The search covers the length that was read, not the
        // terminator.
        rc = kExitError;
    } else if (std::memchr(text, '\0', static_cast<std::size_t>(len)) != nullptr) {
        error("mangle: the text holds a zero byte, which would end it early");
        rc = kExitError;
    } else if (longer && !opt.truncate) {
        // With --truncate this branch is skipped and `text` already holds the first 64 bytes,
        // since read_line stopped there.
        error("mangle: the text is longer than %zu bytes; only its first %zu would be kept (use --truncate)",
              kMaxText, kMaxText);
        rc = kExitError;
    } else {
        char out[kMangledLen + 1];
        if (get_final_config(argv[0], argv[1], text, out, sizeof out) < 0) {
            error("mangle: the key table is not available");
            rc = kExitError;
        } else {
            std::printf("%s\n", out);
        }
    }
    // Reached by every branch above, which is why they set rc instead of returning: the text must
    // not stay on the stack.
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
        // The length is measured before the copy, since strcpy checks nothing and `hex` holds 128
        // digits and a terminator. When the argument is longer, `hex` stays unset.
        longer = std::strlen(argv[2]) > kMangledLen;
        if (!longer) std::strcpy(hex, argv[2]);
    } else if (read_line(hex, kMangledLen, &longer) < 0) {
        error("unmangle: cannot read standard input: %s", std::strerror(errno));
        return kExitError;
    }

    int rc = kExitOk;
    char text[kMaxText + 1];
    // `longer` has to be tested first: for an overlong argument `hex` was not filled, and the
    // short circuit keeps it from being read.
    if (longer || return_first_file(argv[0], argv[1], hex, text) != 0) {
        error("unmangle: not a mangled string: expected an even number of hex digits, at most %zu", kMangledLen);
        rc = kExitError;
    } else {
        std::size_t n = std::strlen(text);
        // The line feed takes the place of the terminator, so text and line feed go out in one
        // call of n + 1 bytes. From here on `text` is no longer a C string. A text of 64 bytes
        // puts it at text[64], the last element.
        text[n] = '\n';
        // Written past stdio, so that no copy of the text lingers in its buffer.
        if (!write_all(STDOUT_FILENO, text, n + 1)) {
            error("unmangle: cannot write the text: %s", std::strerror(errno));
            rc = kExitError;
        }
        vmangle::wipe(text, sizeof text);
    }
    vmangle::wipe(hex, sizeof hex);
    return rc;
}

// ---- sign / verify / digest ----

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc < 1) return usage_error(cmd, "expected at least one FILE");
    // Plain digests need no key table, so it is asked for under --keyed alone. The check comes
    // before the loop, so no file is changed when the table is missing.
    if (opt.keyed && !keys_ready()) return kExitError;

    int rc = kExitOk;
    for (int i = 0; i < argc; ++i) {
        const char* name = argv[i];
        // "r+" opens for reading and writing but neither creates nor empties the file, so a
        // mistyped name is an error and not a new file.
        FILE* fp = std::fopen(name, "r+");
        if (!fp) {
            file_error(name, "cannot open for update", errno);
            // A file that fails does not stop the loop: the remaining files are still signed, and
            // the exit status remembers the error.
            rc = kExitError;
            continue;
        }
        struct stat st;
        // The check is made on the open stream and not on the name, so it describes the very file
        // that would be written.
        if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
            file_error(name, "not a regular file", 0);
            std::fclose(fp);
            rc = kExitError;
            continue;
        }
        // Cleared so that a failure that sets no errno is not reported with a reason left over
        // from an earlier call; file_error leaves the reason out for 0.
        errno = 0;
        int appended = MD5AppendDigest(fp, opt.keyed);
        int err = errno;
        // The stream is buffered, so a full disk may show up only when fclose flushes it. The
        // append's own error, if there was one, is kept, because the test for appended == 0 lets
        // the close error count only after a good append.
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
        // The result is negative for a read error, 0 for a match and 1 for a mismatch; other
        // values are shown as a missing digest line.
        int r = MD5VerifyDigest(fp, opt.keyed);
        int err = errno;
        std::fclose(fp);
        if (r < 0) {
            file_error(name, "read error", err);
            errors = true;
            continue;
        }
        // Set before the line may be skipped below, so that --status and --quiet change what is
        // printed and not the exit status.
        if (r != 0) failed = true;
        // --status hides every result line and --quiet just the OK ones. With both given, --status
        // decides. Errors on standard error are not affected.
        if (opt.status || (r == 0 && opt.quiet)) continue;
        bool escaped = false;
        std::string shown = printable_name(name, &escaped);
        std::printf("%s%s: %s\n", escaped ? "\\" : "", shown.c_str(),
                    r == 0 ? "OK" : r == 1 ? "FAILED" : "no digest line");
    }
    // For example, one file that cannot be opened and one that fails its check give 2, not 1.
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
        // `found_digest` is used below only when `found` is nonzero. A file without a digest line
        // is no error here: its computed digest is printed with "-" beside it.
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

// ---- keygen / keycheck ----

bool random_bytes(unsigned char* buf, std::size_t len)
{
#if VMANGLE_HAVE_GETRANDOM
    while (len > 0) {
        // The call may return fewer bytes than asked or be interrupted by a signal, hence the loop
        // that moves `buf` forward and lowers `len` until nothing is left.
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
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && len > 0) {
        ssize_t n = ::read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            // End of file leaves errno unset, so a value is supplied for the caller's message.
            if (n == 0) errno = EIO;
            break;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    // Saved around close, which could replace the reason for a failed read.
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
#endif
}

int run_keygen(const Command& cmd, const Options&, int argc, char** argv)
{
    if (argc != 1) return usage_error(cmd, "expected one FILE");
    const char* name = argv[0];

    static constexpr char kComment[] =
        "# libVmangle key table made by vmangle keygen: KEY_BLOCK_A (first 64 bytes), then KEY_BLOCK_B. "
        "Keep it secret.\n";
    static constexpr std::size_t kLine = 32;  // bytes per line of hex
    // The comment, then 2 hex digits per byte and a line feed after every line.
    char text[sizeof kComment - 1 + 2 * kKeyBytes + kKeyBytes / kLine];
    unsigned char key[kKeyBytes];

    // The bytes are drawn before the file is created, so a failing random source leaves no empty
    // key file behind.
    if (!random_bytes(key, sizeof key)) {
        error("keygen: cannot read the system's random source: %s", std::strerror(errno));
        return kExitError;
    }
    static constexpr char digits[] = "0123456789abcdef";
    // sizeof counts the terminating zero of the literal, which must not get into the file. `text`
    // is not a C string: `pos` carries its length from here on.
    std::size_t pos = sizeof kComment - 1;
    std::memcpy(text, kComment, pos);
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        text[pos++] = digits[key[i] >> 4];
        text[pos++] = digits[key[i] & 0xf];
        // A line feed follows bytes 31, 63, 95 and 127, which makes four lines of 64 digits.
        // Together with 256 digits that is 260 bytes after the comment, exactly the room left in
        // `text`.
        if (i % kLine == kLine - 1) text[pos++] = '\n';
    }
    // The raw bytes are not needed once they are encoded. `text` still holds the same key as hex
    // and is wiped at the end, whether or not the file was written.
    vmangle::wipe(key, sizeof key);

    int rc = kExitOk;
    // O_EXCL: an existing file, or a link planted in its place, is never written through.
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            file_error(name, "already exists; not overwritten", 0);
        else
            file_error(name, "cannot create", errno);
        rc = kExitError;
    } else {
        // fsync makes success mean that the key has been handed to the disk, not just to the
        // system's cache. It is skipped when the write has already failed, so errno keeps the
        // first reason.
        bool ok = write_all(fd, text, pos) && ::fsync(fd) == 0;
        int err = errno;
        // close can report a late write error. It counts as a failure, but does not replace an
        // earlier reason.
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        // This point is reached only when open created the file in this run, so removing it cannot
        // delete a file that existed before. A partly written key table is not left behind.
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
    // Asks the library directly instead of through keys_ready, because a table that is not ready
    // is this command's negative answer, with status 1, and not an error with status 2.
    if (VMangleKeysReady(why, sizeof why) != 0) {
        error("%s", why);
        return kExitFailed;
    }
    std::puts("key table ready");
    return kExitOk;
}

// ---- command table and option parsing ----

const Command kCommands[] = {
    {"mangle", kTruncate, "mangle [--truncate] FIRST SECOND",
     "Mangle the text read from standard input under the key strings FIRST and SECOND and the key\n"
     "table, and print the 128 hex digits of the mangled string. The text is one line; its line feed\n"
     "is not part of it. It is never taken from the command line, where process listings show it.\n",
     "  -t, --truncate  mangle the first 64 bytes of a longer text instead of refusing it\n",
     run_mangle},
    {"unmangle", 0, "unmangle FIRST SECOND [HEX]",
     "Unmangle the mangled string HEX, or the line read from standard input, under the key strings\n"
     "FIRST and SECOND and the key table, and print the text. Other key strings or another key table\n"
     "give unrelated bytes: a mangled string carries no check.\n",
     "",
     run_unmangle},
    {"sign", kKeyed, "sign [--keyed] FILE...",
     "Append a digest line to each FILE; an unfinished last line is ended first. Earlier digest lines\n"
     "stay; the last one counts.\n",
     "  -k, --keyed     digest under KEY_BLOCK_B of the key table instead of plain MD5\n",
     run_sign},
    {"verify", kKeyed | kQuiet | kStatus, "verify [--keyed] [--quiet|--status] FILE...",
     "Check each FILE against its last digest line and print 'FILE: OK', 'FILE: FAILED' or\n"
     "'FILE: no digest line'. A name holding a backslash or a line break is printed with them escaped\n"
     "and the line starts with a backslash.\n",
     "  -k, --keyed     the digest lines were made with sign --keyed\n"
     "  -q, --quiet     do not print the OK lines\n"
     "  -s, --status    print nothing; the exit status tells\n",
     run_verify},
    {"digest", kKeyed, "digest [--keyed] FILE...",
     "Print, for each FILE, the digest computed over its text, the value of its last digest line\n"
     "(or '-' when it has none) and its name.\n",
     "  -k, --keyed     digest under KEY_BLOCK_B of the key table instead of plain MD5\n",
     run_digest},
    {"keygen", 0, "keygen FILE",
     "Write a new key table of 128 random bytes (256 hex digits and a comment line) to FILE, created\n"
     "with mode 0600. An existing FILE is never overwritten.\n",
     "",
     run_keygen},
    {"keycheck", 0, "keycheck",
     "Load the key table and say whether it is ready or why it is not.\n",
     "",
     run_keycheck},
};

// VMANGLE_DEFAULT_KEY_FILE must be a string literal, since the compiler joins it with the texts on
// both sides.
const char* key_file_note()
{
    return "The key table is read from the file named by $VMANGLE_KEY_FILE, else from\n" VMANGLE_DEFAULT_KEY_FILE
           ". It must not be readable by others nor writable by its group.\n";
}

void print_main_help()
{
    std::printf("Usage: vmangle COMMAND [OPTION]... [OPERAND]...\n"
                "       vmangle --help | --version\n"
                "\n"
                "Protect text files with digest lines, mangle short secrets, and manage key tables.\n"
                "\n"
                "Commands:\n");
    for (const Command& c : kCommands) std::printf("  vmangle %s\n", c.synopsis);
    std::printf("\nOptions come before the operands. 'vmangle COMMAND --help' describes a command.\n\n%s\n%s",
                key_file_note(), kExitStatus);
}

void print_command_help(const Command& c)
{
    std::printf("Usage: vmangle %s\n\n%s\nOptions:\n%s  -h, --help      show this help\n\n%s\n%s", c.synopsis,
                c.description, c.options, key_file_note(), kExitStatus);
}

// Parses the options of `cmd` in `argv` (its name at argv[0]); returns the index of the first operand,
// 0 after --help, or -1 after a usage error.
int parse_options(const Command& cmd, int argc, char** argv, Options& opt)
{
    // Ties an option's Flag bit to its long form and its letter. A new option needs a row here, a
    // case in the switch below and its bit in the rows of kCommands that accept it.
    struct Known {
        unsigned flag;
        option opt;
        char letter;
    };
    static const Known kKnown[] = {
        {kKeyed, {"keyed", no_argument, nullptr, kLongKeyed}, 'k'},
        {kQuiet, {"quiet", no_argument, nullptr, kLongQuiet}, 'q'},
        {kStatus, {"status", no_argument, nullptr, kLongStatus}, 's'},
        {kTruncate, {"truncate", no_argument, nullptr, kLongTruncate}, 't'},
    };
    // Room for --help, every row of kKnown and the closing zero entry: 4 + 2 = 6. getopt_long
    // finds the end of the table by that last entry.
    option longopts[sizeof kKnown / sizeof kKnown[0] + 2] = {{"help", no_argument, nullptr, kLongHelp}};
    // The leading + stops parsing at the first operand, so in "mangle FIRST -t" the -t is an
    // operand and not an option.
    std::string shortopts = "+h";
    std::size_t n = 1;
    for (const Known& k : kKnown) {
        // An option the command does not accept is left out of both tables, so getopt_long refuses
        // it just like an unknown one.
        if (!(cmd.flags & k.flag)) continue;
        longopts[n++] = k.opt;
        shortopts += k.letter;
    }
    longopts[n] = {nullptr, 0, nullptr, 0};

    // Silences getopt_long's own messages; the default case below reports in the tool's style.
    opterr = 0;
    // main has already run getopt_long over the full argument list. Parsing starts anew at 1 in
    // this shorter array, whose element 0 is the command's name.
    optind = 1;
    for (;;) {
        int c = getopt_long(argc, argv, shortopts.c_str(), longopts, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'h': case kLongHelp: print_command_help(cmd); return 0;
        case 'k': case kLongKeyed: opt.keyed = true; break;
        case 'q': case kLongQuiet: opt.quiet = true; break;
        case 's': case kLongStatus: opt.status = true; break;
        case 't': case kLongTruncate: opt.truncate = true; break;
        default:
            usage_error(cmd, ("invalid option '" + refused_option(argv) + "'").c_str());
            return -1;
        }
    }
    // At least 1, because parsing began there, so 0 is free to mean that help was shown. It equals
    // argc when there are no operands.
    return optind;
}

}  // namespace

int main(int argc, char** argv)
{
    static const option kMainOptions[] = {
        {"help", no_argument, nullptr, kLongHelp},
        {"version", no_argument, nullptr, kLongVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        // The + matters here as well: it stops at the command's name and leaves the options after
        // it to parse_options.
        int c = getopt_long(argc, argv, "+hV", kMainOptions, nullptr);
        if (c == -1) break;
        if (c == 'h' || c == kLongHelp) {
            print_main_help();
            // Output is buffered, so a full disk or a closed output may become visible only at
            // this flush.
            return std::fflush(stdout) == 0 ? kExitOk : kExitError;
        }
        if (c == 'V' || c == kLongVersion) {
            std::printf("vmangle (libVmangle) %s\n", VMANGLE_VERSION);
            return std::fflush(stdout) == 0 ? kExitOk : kExitError;
        }
        error("invalid option '%s'; try 'vmangle --help'", refused_option(argv).c_str());
        return kExitError;
    }
    if (optind >= argc) {
        error("no command given; try 'vmangle --help'");
        return kExitError;
    }

    const char* name = argv[optind];
    for (const Command& cmd : kCommands) {
        if (std::strcmp(cmd.name, name) != 0) continue;
        Options opt;
        int sub_argc = argc - optind;
        char** sub_argv = argv + optind;
        // For "vmangle verify -q a b" optind is 1, so sub_argc is 4 and sub_argv starts at
        // "verify". parse_options returns 2, and run_verify gets argc 2 with the operands a and b.
        int first = parse_options(cmd, sub_argc, sub_argv, opt);
        int rc = first < 0 ? kExitError
                 : first == 0 ? kExitOk
                              : cmd.run(cmd, opt, sub_argc - first, sub_argv + first);
        // ferror also catches a write that failed earlier, which a flush of an empty buffer would
        // not report. Lost output overrides the command's own status, so a script does not take an
        // incomplete listing for a good one.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            error("cannot write standard output: %s", std::strerror(errno));
            return kExitError;
        }
        return rc;
    }
    // The name comes from the command line and may hold line breaks; escaped, the message stays on
    // one line.
    std::string shown = printable_name(name);
    error("unknown command '%s'; try 'vmangle --help'", shown.c_str());
    return kExitError;
}
