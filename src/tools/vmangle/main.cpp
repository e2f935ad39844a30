// SPDX-License-Identifier: Apache-2.0
// vmangle: digest lines, mangled strings and key files from the shell, on libVmangle's exported functions.
#include "edit.h"
#include "file_commands.h"
#include "key_commands.h"
#include "mangle_commands.h"
#include "messages.h"
#include "no_dump.h"
#include "options.h"
#include "rotation.h"
#include "vmangle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if VMANGLE_HAVE_DLADDR
#include <dlfcn.h>
#endif
#include <getopt.h>
#include <unistd.h>

namespace tool {
namespace {

// Both help texts end with this, so a command that gains a new reason to return 1 or 2 needs its
// line here too. It is printed as an argument of "%s", not as a format, so a percent sign in it
// would need no doubling.
const char* const kExitStatus =
    "Exit status:\n"
    "  0  success; verify: every FILE is OK; keycheck: the key table is ready\n"
    "  1  verify: a FILE failed or has no digest line, or --ignore-missing passed over every FILE;\n"
    "     edit: FILE failed and --force was not given;\n"
    "     edit and sign: FILE is signed with --keyed and neither --keyed nor --plain was given;\n"
    "     keycheck: the key table is not ready;\n"
    "     sign --from-key-file: a FILE was refused; remangle: the first value is not the --expect text\n"
    "  2  usage error, invalid input, a file that cannot be read or written, or no key table\n"
    "     (for verify an error wins over a failure)\n";

// Each row holds the command's name, whether it handles secrets whatever its options, its
// synopsis, its description, its option lines and the function that runs it. run_main and run_help
// search the rows by exact name, and the main help lists them in this order, so one row serves
// dispatch and both kinds of help. "help" has no row: run_main handles it before it searches. The
// flag is false for sign, edit, verify and digest, for which run_command looks at --keyed instead.
const Command kCommands[] = {
    {"mangle", true, "mangle [--truncate] [--allow-empty] [--keep-cr] [--key-file=PATH] FIRST SECOND",
     "Mangle a text under the key strings FIRST and SECOND and the key table, and print the 128 hex\n"
     "digits of the mangled string. On a terminal it asks for the text twice, with echo off; otherwise\n"
     "it reads one line of standard input, whose line feed is not part of the text. The text is never\n"
     "taken from the command line, where process listings show it.\n",
     "  -t, --truncate  mangle the first 64 bytes of a longer text instead of refusing it\n"
     "      --allow-empty  mangle an empty text (its mangled string is the block key itself)\n"
     "      --keep-cr   keep a carriage return at the end of the text instead of refusing it\n"
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n",
     run_mangle},
    {"unmangle", true, "unmangle [--key-file=PATH] FIRST SECOND [HEX]",
     "Unmangle the mangled string HEX, or the line read from standard input, under the key strings\n"
     "FIRST and SECOND and the key table, and print the text. Other key strings or another key table\n"
     "give unrelated bytes: a mangled string carries no check.\n",
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n", run_unmangle},
    {"remangle", true, "remangle --from-key-file=OLD [--expect=TEXT] [--key-file=PATH] FIRST SECOND [HEX]",
     "Unmangle the mangled string HEX under FIRST, SECOND and the key table OLD, mangle its text under\n"
     "FIRST, SECOND and the key table (the new one), and print the new 128 hex digits. Without HEX, each\n"
     "line of standard input is a mangled string and gives one line out, in order; a line that is not\n"
     "one gives none, is named by its number on standard error, and the exit status is 2 at the end.\n"
     "A wrong OLD cannot be told from a mangled string alone: it unmangles to other bytes, which are\n"
     "mangled again as they are. --expect guards against that. No text is ever printed.\n",
     "      --from-key-file=OLD  the key table the values were mangled under\n"
     "      --expect=TEXT  refuse to run (exit status 1) unless the first value unmangles to TEXT, a\n"
     "                  known canary value: not a secret, since process listings show it\n"
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n",
     run_remangle},
    {"sign", false,
     "sign [--keyed|--plain] [--replace [--force]] [--files-from=LIST [--null]]\n"
     "             [--wait=SECONDS|--no-wait] [--key-file=PATH] [FILE]...\n"
     "       vmangle sign --replace --keyed --from-key-file=OLD [--force] [--json]\n"
     "             [--files-from=LIST [--null]] [--wait=SECONDS|--no-wait] [--key-file=PATH] [FILE]...",
     "Append a digest line to each FILE; an unfinished last line is ended first. Earlier digest lines\n"
     "stay; the last one counts. While it signs a file it holds a lock on it: a second sign of the same\n"
     "file waits for the first, and says so after a second. Standard input ('-') cannot be signed. With\n"
     "--replace, a copy of FILE without its digest lines is signed and renamed over FILE instead, as edit\n"
     "does. A FILE whose digest line matches only under --keyed is refused (exit status 1) unless\n"
     "--keyed signs it keyed again or --plain signs it plainly: a plain line would make it plain.\n"
     "With --from-key-file, each FILE is rotated from the key table OLD to the key table (the new one):\n"
     "one whose last digest line verifies under OLD is replaced as --replace replaces it, signed under\n"
     "the new table; one that verifies under the new table already is left as it is; any other is\n"
     "refused and left untouched (exit status 1). Each FILE is listed as 'FILE: rotated', 'already\n"
     "rotated', 'refused' or 'error', and a last line on standard error counts them.\n",
     "  -k, --keyed     digest under KEY_BLOCK_B of the key table instead of plain MD5\n"
     "      --plain     sign plainly a FILE signed with --keyed\n"
     "      --replace   drop the old digest lines: rename a signed copy over FILE\n"
     "      --force     with --replace: replace FILE even where the copy cannot keep its owner, ACL or\n"
     "                  extended attributes (never with wider permissions)\n"
     "      --from-key-file=OLD  with --replace --keyed: rotate each FILE from the key table in OLD\n"
     "      --json      with --from-key-file: list each FILE as a JSON object {\"file\": NAME,\n"
     "                  \"status\": \"rotated\", \"already rotated\", \"refused\" or \"error\"}\n"
     "      --files-from=LIST  also take the names in the file LIST, one a line ('-': standard input)\n"
     "  -0, --null      the names in LIST end with a zero byte (as find -print0 writes them)\n"
     "      --wait=SECONDS  give up (exit status 2) when FILE is still locked after SECONDS\n"
     "      --no-wait   give up at once when FILE is locked\n"
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n",
     run_sign},
    {"edit", false,
     "edit [--keyed|--plain] [--force] [--create] [--check=COMMAND] [--wait=SECONDS|--no-wait]\n"
     "             [--key-file=PATH] FILE",
     "Edit a protected FILE and sign it again. FILE is verified first and locked as sign locks it;\n"
     "its text, without digest lines, is copied to a private file beside it and $VISUAL (else $EDITOR,\n"
     "else vi) runs on the copy. When the editor succeeds and the text changed, the copy is signed,\n"
     "given FILE's owner, mode, ACL and extended attributes, and renamed over FILE; otherwise, or\n"
     "where those cannot be kept, FILE stays as it was. A link is edited through to its target. A\n"
     "second edit or sign of FILE waits until this one is done. A FILE whose digest line matches\n"
     "only under --keyed is refused (exit status 1, even with --force) unless --keyed keeps it keyed\n"
     "or --plain re-signs it plainly. With --check, COMMAND must accept the edited copy before it is\n"
     "installed; when it does not, a terminal is asked whether to edit again, keep the copy (its name\n"
     "is printed) or drop it, and without a terminal the copy is dropped (exit status 2 either way).\n",
     "  -k, --keyed     sign under KEY_BLOCK_B of the key table instead of plain MD5 (a FILE signed\n"
     "                  plainly is signed keyed from then on)\n"
     "      --plain     sign plainly a FILE signed with --keyed\n"
     "      --force     edit a FILE whose digest line does not match (exit status 1 without it), and\n"
     "                  replace it even where the copy cannot keep its owner, ACL or extended attributes\n"
     "      --create    make FILE when it does not exist: the editor starts on an empty copy, and the\n"
     "                  new file is this user's, with the mode the umask gives (at most 0644)\n"
     "      --check=COMMAND  run the shell command line COMMAND on the edited copy, whose name stands\n"
     "                  for {} (or \"$1\"), passed as one word; its failure installs nothing\n"
     "      --wait=SECONDS  give up (exit status 2) when FILE is still locked after SECONDS\n"
     "      --no-wait   give up at once when FILE is locked\n"
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n",
     run_edit},
    {"verify", false,
     "verify [--keyed] [-q|-s] [-w] [--strict] [--ignore-missing] [-z|--json] [-j N]\n"
     "                [--files-from=LIST [--null]] [--key-file=PATH] [FILE]...",
     "Check each FILE ('-': standard input) against its last digest line and print 'FILE: OK',\n"
     "'FILE: FAILED' or 'FILE: no digest line'; a FILE that cannot be opened or read gets\n"
     "'FILE: FAILED open or read' and its error on standard error; so does a FILE that is not a\n"
     "regular file. A name holding a backslash or a line break is printed with them escaped (on a\n"
     "terminal, every control character) and the line starts with a backslash. When any FILE is\n"
     "not OK, a last line on standard error counts them: '2 of 40 files FAILED, 1 has no digest line'.\n",
     "  -k, --keyed     the digest lines were made with sign --keyed\n"
     "  -q, --quiet     do not print the OK lines\n"
     "  -s, --status    print nothing but errors, no count either; the exit status tells\n"
     "  -w, --warn      name each line that starts with #VMD5_DIGEST= but is not a digest line (it is\n"
     "                  digested as text), or that holds a zero byte (the digest skips the rest of\n"
     "                  the line), with its line number, on standard error\n"
     "      --strict    such a line makes its FILE fail; named as with --warn\n"
     "      --ignore-missing  pass over a FILE that does not exist, silently\n"
     "  -z, --zero      end each line of the listing with a zero byte; names are printed unescaped\n"
     "      --json      one JSON object a line for each FILE: {\"file\": NAME, \"status\": \"OK\",\n"
     "                  \"FAILED\", \"no digest line\" or \"error\", \"error\": WHY}; a NAME that is not\n"
     "                  UTF-8 shows U+FFFD and comes exactly as base64 in \"file_b64\"\n"
     "  -j, --jobs[=N]  check N files at once (--jobs or 0: one per processor); the listing and the\n"
     "                  exit status are those of one at a time\n"
     "      --files-from=LIST  also take the names in the file LIST, one a line ('-': standard input)\n"
     "  -0, --null      the names in LIST end with a zero byte (as find -print0 writes them)\n"
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n",
     run_verify},
    {"digest", false, "digest [--keyed] [-j N] [--files-from=LIST [--null]] [--key-file=PATH] [FILE]...",
     "Print, for each FILE ('-': standard input), the digest computed over its text, the value of its\n"
     "last digest line (or '-' when it has none) and its name.\n",
     "  -k, --keyed     digest under KEY_BLOCK_B of the key table instead of plain MD5\n"
     "  -j, --jobs[=N]  digest N files at once (--jobs or 0: one per processor); the listing and the\n"
     "                  exit status are those of one at a time\n"
     "      --files-from=LIST  also take the names in the file LIST, one a line ('-': standard input)\n"
     "  -0, --null      the names in LIST end with a zero byte (as find -print0 writes them)\n"
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n",
     run_digest},
    {"keygen", true, "keygen FILE",
     "Write a new key table of 128 random bytes (256 hex digits and a comment line) to FILE, created\n"
     "with mode 0600 whatever the umask. An existing FILE is never overwritten.\n",
     "", run_keygen},
    {"keycheck", true, "keycheck [--key-file=PATH]",
     "Load the key table and say whether it is ready or why it is not.\n",
     "  -K, --key-file=PATH  read the key table from PATH instead of $VMANGLE_KEY_FILE\n", run_keycheck},
};

// The key file of the library that this process runs on, which may be another build's than this tool's.
void print_key_file_note()
{
    // The string that shown returns lives until the whole printf statement ends, so its c_str()
    // may be passed directly. Keeping that pointer in a variable for a later statement would leave
    // it dangling.
    std::printf(
        "The key table is read from the file that --key-file names, else from the one named by\n"
        "$VMANGLE_KEY_FILE, else from %s.\n"
        "It must be a regular file owned by the effective user or root; others may neither read nor write\n"
        "it, and its group may not write it (mode 0600 or 0640).\n",
        shown(VMangleKeyFile()).c_str());
}

// The file of the library that this process runs on, as the loader found it, its links resolved.
std::string library_file()
{
#if VMANGLE_HAVE_DLADDR
    // An address inside the library: a string of its own, not a function, whose address in a program
    // built without -fPIE is the program's own call stub.
    Dl_info info;
    // dladdr returns 0 when no loaded object holds the address, the opposite of the usual
    // convention, and even a match may come with a null or empty file name; each of these cases
    // falls through to the "(not known)" answer. The cast is there because some systems declare
    // the parameter as a plain void pointer.
    if (::dladdr(const_cast<char*>(VMangleVersion()), &info) != 0 && info.dli_fname && *info.dli_fname) {
        // realpath writes up to PATH_MAX bytes, the terminating zero included, into a buffer that
        // the caller supplies, so this one must not be made smaller.
        char real[PATH_MAX];
        // When the path cannot be resolved, for example because the library was moved or deleted
        // after it was loaded, the loader's own name for it is shown instead. Either way the
        // result is a string of its own, so nothing points into the local buffer after the return.
        return shown(::realpath(info.dli_fname, real) ? real : info.dli_fname);
    }
#endif
    // Reached when the build has no dladdr as well as when the lookup above found nothing, so
    // print_version has text to show in both cases.
    return "(not known)";
}

// --version: the tool's release, and the library's file, release and key file, which a second
// install elsewhere on the machine may have put in place of the tool's own.
void print_version()
{
    const char* lib_version = VMangleVersion();
    // The first line takes VMANGLE_VERSION, a constant compiled into the tool, while the second
    // takes the release that the library in use reports at run time. Swapping the two would hide
    // the very mismatch that the test below looks for.
    std::printf(
        "vmangle (libVmangle) %s\n"
        "library: %s, libVmangle %s\n"
        "key file: %s, unless $VMANGLE_KEY_FILE names another\n",
        VMANGLE_VERSION, library_file().c_str(), shown(lib_version).c_str(), shown(VMangleKeyFile()).c_str());
    // Any difference in the text counts, with no ordering of releases: a library older or newer
    // than the tool gives the same note. The note goes to standard output with the rest and leaves
    // the exit status at 0.
    if (std::strcmp(lib_version, VMANGLE_VERSION) != 0)
        std::printf("note: vmangle %s runs on libVmangle %s: install both from one release\n", VMANGLE_VERSION,
                    shown(lib_version).c_str());
}

// Builds the general help from the command table, so a new row shows up here without a change. It
// only fills the stdio buffer: the callers, run_main directly or through run_help, pass the result
// to flush_output, which finds out whether the text could be written.
void print_main_help()
{
    std::printf(
        "Usage: vmangle COMMAND [OPTION]... [OPERAND]...\n"
        "       vmangle --help | --version | help [COMMAND]\n"
        "\n"
        "Protect text files with digest lines, mangle short secrets, and manage key tables.\n"
        "\n"
        "Commands:\n");
    // A synopsis may span several lines, as those of sign, edit and verify do; its line breaks and
    // indentation are printed as they stand in the table.
    for (const Command& c : kCommands) std::printf("  vmangle %s\n", c.synopsis);
    std::printf(
        "\nOptions may come before or after the operands; '--' ends them. 'vmangle COMMAND --help'\n"
        "describes a command, as 'vmangle help COMMAND' does.\n\n");
    print_key_file_note();
    std::printf("\n%s", kExitStatus);
}

// Prints the help of one table row, for both `vmangle COMMAND --help` and `vmangle help COMMAND`,
// so the two cannot drift apart. Like the main help, it leaves the flush and its check to
// run_main.
void print_command_help(const Command& c)
{
    // The -h line is appended here for every command, directly after the command's own option
    // lines. Those must therefore end with a line feed or be empty, as for keygen, whose help then
    // lists -h alone. The continuation lines of a synopsis are indented to suit the prefix "Usage:
    // vmangle ": in the second form of sign, seven spaces put "vmangle" under the first one.
    std::printf("Usage: vmangle %s\n\n%s\nOptions:\n%s  -h, --help      show this help\n\n", c.synopsis, c.description,
                c.options);
    print_key_file_note();
    std::printf("\n%s", kExitStatus);
}

// flush_output writes out what is left of standard output: `rc`, or 2 after saying that it could not.
int flush_output(int rc)
{
    // Both tests are needed. fflush reports a failure to write what is still buffered, while
    // ferror remembers an earlier one, from a buffer that filled up and was written while the
    // command ran. Without this check a listing sent to a full disk would be cut short and the
    // tool would still report success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error("cannot write standard output: %s", std::strerror(errno));
        // This replaces whatever the command returned: a verify that ended with 1 for a failed
        // file exits with 2 when its listing could not be written, in line with the rule that an
        // error wins over a failure.
        return kExitError;
    }
    return rc;
}

// Runs one table row in a fixed order: options first, then the key file's name put in the
// environment, then core dumps forbidden, and last the command itself. argv[0] is the command's
// name here, not the program's, since run_main passes the arguments from that word on. The result
// is the exit status before output is flushed.
int run_command(const Command& cmd, int argc, char** argv)
{
    Options opt;
    std::vector<char*> operands;
    // The result has three meanings: negative ends the run with status 2, with no message added
    // here; 0 asks for the command's help; a positive value goes on with opt and operands filled
    // in.
    int parsed = parse_options(cmd, argc, argv, opt, operands);
    if (parsed < 0) return kExitError;
    if (parsed == 0) {
        print_command_help(cmd);
        // Help returns before the key file is set and before the command runs, so it works without
        // a key table and whatever operands were given with it.
        return kExitOk;
    }
    if (opt.key_file) {
        // The library reads the key table's name from the environment, at the first keyed call. A
        // set-id process must not let its caller choose the key table, and the library would ignore it.
        if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
            // Either pair of ids that differs is enough. A set-group-id program started by a user
            // of group 100 and running as group 50 is refused here even though its user ids agree.
            error("%s: --key-file is not taken by a set-id program", cmd.name);
            return kExitError;
        }
        // The last argument, 1, makes the option override a VMANGLE_KEY_FILE that the caller
        // already exported; with 0 the exported name would win and the option would be silently
        // ignored. setenv copies the string. It is not safe beside threads that read the
        // environment, so it belongs here, before a command has begun.
        if (::setenv("VMANGLE_KEY_FILE", opt.key_file, 1) != 0) {
            error("%s: cannot set the key file: %s", cmd.name, std::strerror(errno));
            return kExitError;
        }
    }
    // This has to come before the command runs, since a crash after the key table or a secret was
    // read could otherwise leave it in a core file. For `verify FILE` without --keyed, both
    // conditions are false and dumps stay as the system has them.
    if (cmd.secret || opt.keyed) forbid_core_dumps();
    // The operands no longer include the command's name, so the functions in the table count from
    // argv[0] as the first operand: for `mangle A B` run_mangle gets argc 2, with A in argv[0].
    // With no operands data() may be null, so a command must check argc before it touches argv.
    return cmd.run(cmd, opt, static_cast<int>(operands.size()), operands.data());
}

// run_help is `vmangle help [COMMAND]`, the same as `vmangle [COMMAND] --help`.
int run_help(int argc, char** argv)
{
    // argv[0] is the word "help" itself, so argc is one more than the number of names given:
    // `vmangle help sign` arrives with argc 2 and `vmangle help sign edit`, with argc 3, is
    // refused.
    if (argc > 2) {
        error("help: expected at most one COMMAND; try 'vmangle --help'");
        return kExitError;
    }
    if (argc == 1) {
        print_main_help();
        return kExitOk;
    }
    // Only the names in the table match, exactly and by case. `vmangle help help` and `vmangle
    // help --help` therefore end in the unknown-command error below, with status 2.
    for (const Command& cmd : kCommands) {
        if (std::strcmp(cmd.name, argv[1]) != 0) continue;
        print_command_help(cmd);
        return kExitOk;
    }
    // The name comes from the command line and may hold control characters, so it goes through
    // shown before it reaches a terminal.
    error("help: unknown command '%s'; try 'vmangle --help'", shown(argv[1]).c_str());
    return kExitError;
}

// Handles the options before the command's name, then hands everything from that name on to
// run_help or run_command. The paths that may have printed to standard output return through
// flush_output, and a new one must do so too, or a failed write would go unnoticed.
int run_main(int argc, char** argv)
{
    static const option kMainOptions[] = {
        long_option("help", no_argument, kLongHelp),
        long_option("version", no_argument, kLongVersion),
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that a bad option is reported once, in the tool's
    // wording, by the error call below.
    opterr = 0;
    for (;;) {
        // The leading '+' stops parsing at the first word that is not an option. In `vmangle
        // verify -q a.txt` it stops at "verify" and leaves -q for the command's own parser;
        // without it, GNU getopt would look past the command and reject -q as an option of the
        // tool.
        int c = getopt_long(argc, argv, "+hV", kMainOptions, nullptr);
        // This is the only way on to the command: every other result returns from inside the loop.
        // The first option thus decides, and `vmangle --help --version` prints the help alone.
        if (c == -1) break;
        if (c == 'h' || c == kLongHelp) {
            print_main_help();
            return flush_output(kExitOk);
        }
        if (c == 'V' || c == kLongVersion) {
            print_version();
            return flush_output(kExitOk);
        }
        // Reached for anything that is neither help nor version, including getopt's '?' for an
        // unknown option or for a value given to an option that takes none.
        error("invalid option '%s'; try 'vmangle --help'", refused_option(argv).c_str());
        return kExitError;
    }
    // True for a bare `vmangle` and also for `vmangle --`, where getopt steps over the "--" and
    // leaves optind at 2, equal to argc.
    if (optind >= argc) {
        error("no command given; try 'vmangle --help'");
        return kExitError;
    }

    const char* name = argv[optind];
    // Subtracting optind from argc while adding it to argv keeps the two in step. For `vmangle --
    // help sign`, argc is 4 and optind 2, so run_help gets argc 2 and an argv that starts at
    // "help".
    if (std::strcmp(name, "help") == 0) return flush_output(run_help(argc - optind, argv + optind));
    for (const Command& cmd : kCommands) {
        if (std::strcmp(cmd.name, name) != 0) continue;
        // The flush comes after the command for any status it returns, so lines printed before an
        // error are still written and checked.
        return flush_output(run_command(cmd, argc - optind, argv + optind));
    }
    // No flush is needed here, as nothing has been printed to standard output on the way to this
    // point.
    error("unknown command '%s'; try 'vmangle --help'", shown(name).c_str());
    return kExitError;
}

}  // namespace
}  // namespace tool

// An exception skips flush_output, so output still buffered is written by the C library at exit,
// without a check. The status is 2 in that case anyway, so a failed write there cannot pass for
// success.
int main(int argc, char** argv)
{
    // No exception leaves the tool: one that ends a command (an allocation that fails) is one line and status 2.
    try {
        return tool::run_main(argc, argv);
    } catch (const std::bad_alloc&) {
        // The stack is already unwound here, so the memory that the command's local objects held
        // has been given back before the message is put together.
        tool::error("out of memory");
    } catch (...) {
        tool::error("unexpected internal error");
    }
    // Both handlers fall through to this line; a normal return leaves from inside the try block.
    return tool::kExitError;
}
