// SPDX-License-Identifier: Apache-2.0
// The edit command: the user's editor run on a copy of a file's text, which replaces the file, signed.
#include "edit.h"

#include "keyed_or_plain.h"
#include "keys.h"
#include "line_input.h"
#include "locked_file.h"
#include "messages.h"
#include "replacement.h"
#include "shared/unique_fd.h"
#include "signed_copy.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tool {
namespace {

// The shell that runs the editor's setting: Solaris's /bin/sh is the Bourne shell, its POSIX shell is
// this one.
#if defined(__sun)
constexpr char kShell[] = "/usr/xpg4/bin/sh";
#else
constexpr char kShell[] = "/bin/sh";
#endif

// Runs the shell command line `command` with `path` as its $1, never part of the command's text, as a
// child that `ending` ends with the tool, and returns the wait status, or -1 after reporting that
// `what` could not be started.
int run_shell(EndingCaught& ending, const std::string& command, const char* path, const char* what)
{
    // As system() does: while the command runs, the interrupt and quit keys are its own.
    struct sigaction ignore, old_int, old_quit;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    std::fflush(nullptr);
    pid_t pid = ending.fork_child();
    if (pid == 0) {
        ::execl(kShell, "sh", "-c", command.c_str(), "sh", path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    if (pid < 0) {
        error("edit: cannot start %s: %s", what, std::strerror(errno));
    } else {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            error("edit: cannot wait for %s: %s", what, std::strerror(errno));
            status = -1;
            break;
        }
    }
    ending.child_ended();
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return status;
}

// Runs `command` as run_shell does; true when it exits 0, else reports, for the file `name`, how `what`
// ended and that the file is `outcome`.
bool shell_succeeds(EndingCaught& ending, const std::string& command, const char* path, const char* name,
                    const char* what, const char* outcome)
{
    int status = run_shell(ending, command, path, what);
    if (status == -1) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status))
        error("%s: %s failed with exit status %d; %s", shown(name).c_str(), what, WEXITSTATUS(status), outcome);
    else
        error("%s: %s was ended by signal %d; %s", shown(name).c_str(), what,
              WIFSIGNALED(status) ? WTERMSIG(status) : 0, outcome);
    return false;
}

// Runs the user's editor on `path`: $VISUAL, else $EDITOR, else vi. The setting goes through the shell,
// so that it may carry options. Returns true when it succeeded, after reporting why not otherwise.
bool run_editor(EndingCaught& ending, const char* path, const char* name)
{
    const char* editor = std::getenv("VISUAL");
    if (!editor || !*editor) editor = std::getenv("EDITOR");
    if (!editor || !*editor) editor = "vi";
    // exec: the editor takes the shell's place, so that a signal sent on to it reaches the editor.
    return shell_succeeds(ending, "exec " + std::string(editor) + " \"$1\"", path, name, "the editor", "not changed");
}

// check_command writes to `out` the shell command line `command` of --check with each {} standing for
// "$1", which the shell expands to the copy's name as one word, whatever it holds; false when a {} lies
// inside quotes. Inside single ones the shell expands nothing, and a command inside either kind is
// often a second shell's, which would read the name as code.
bool check_command(const char* command, std::string* out)
{
    out->clear();
    char quote = 0;
    for (const char* p = command; *p; ++p) {
        if (p[0] == '{' && p[1] == '}') {
            if (quote) return false;
            *out += "\"${1}\"";
            ++p;
            continue;
        }
        *out += *p;
        if (quote == '\'') {
            if (*p == '\'') quote = 0;
        } else if (*p == '\\' && p[1]) {
            *out += *++p;  // an escaped character stands for itself, {} too
        } else if (*p == '"' || (*p == '\'' && !quote)) {
            quote = quote == *p ? 0 : *p;
        }
    }
    return true;
}

// Runs the user's --check command on the copy; true when it accepted it. Its own output tells why not.
bool check_passes(EndingCaught& ending, const std::string& command, const char* path, const char* name)
{
    return shell_succeeds(ending, command, path, name, "the check", "not installed");
}

// What the user wants after a failed check, asked on the terminal: 'e' to edit again, 'k' to keep the
// copy (also an empty answer or the end of input, which lose nothing), 'd' to drop it. Without a
// terminal the copy is dropped.
char ask_what_now()
{
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return 'd';
    for (;;) {
        std::fputs("vmangle: what now? (e)dit again, (k)eep the copy, (d)rop it [k]: ", stderr);
        std::fflush(stderr);
        char answer[16];
        bool longer = false;
        long n = read_line(answer, sizeof answer - 1, &longer);
        if (n <= 0) return 'k';
        if (answer[0] && std::strchr("ekd", answer[0])) return answer[0];
    }
}

// Whether the editor ran for less than a second since `started`: one that forks into the background
// returns at once, and its later save would land in a copy that is gone.
bool returned_at_once(const struct timeval& started)
{
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    long long us = (static_cast<long long>(now.tv_sec) - started.tv_sec) * 1000000LL + (now.tv_usec - started.tv_usec);
    return us >= 0 && us < 1000000LL;
}

// Whether the edited copy open as `fd` after the check holds what the check was given, `read`: a check
// that rewrites the copy accepted other bytes than those that would be installed. False after
// reporting.
bool check_kept_the_copy(const Target& t, int fd, const Seen& read)
{
    vmangle::UniqueFd held(fd);
    Seen now;
    if (!seen_now(fd, now)) {
        file_error(t.name, "cannot read the edited copy", errno);
        return false;
    }
    if (same(now, read)) return true;
    file_error(t.name,
               "the check changed the edited copy, so what it accepted is not what would be installed; "
               "not installed",
               0);
    return false;
}

// Runs the editor on the copy `edited` of `t`, and the shell command `check` unless it is nullptr,
// until a copy of the edited text, signed with the key table when `keyed`, replaces the file as far as
// `force` lets it go, or the user gives up. Returns the exit status after reporting what went wrong;
// `edited.keep` then tells whether the edited text stays for the user.
int edit_until_done(const std::string* check, bool keyed, bool force, EndingCaught& ending, Target& t, Temp& edited)
{
    for (;;) {
        struct timeval started;
        ::gettimeofday(&started, nullptr);
        if (!run_editor(ending, edited.path.c_str(), t.name)) return kExitError;
        bool at_once = returned_at_once(started);
        // What the editor left is read from its name but never installed itself: the editor, or
        // whoever may write the directory, may have put any file there. The tool installs a copy
        // that it makes and holds.
        int fd = open_edited(t, edited);
        if (fd < 0) return kExitError;
        Temp fresh;
        Seen read, text;
        if (!copy_edited(t, fd, fresh, read, text)) {
            edited.keep = true;
            return kExitError;
        }
        if (same(text, t.text)) {
            std::string what = t.fresh ? "not created: the text is empty" : "not changed";
            if (at_once)
                what +=
                    "; the editor returned within a second: one that goes on in the background must be told "
                    "to wait (such as -f or --wait)";
            file_error(t.name, what.c_str(), 0);
            return kExitOk;
        }
        if (check) {
            if (!check_passes(ending, *check, edited.path.c_str(), t.name)) {
                char next = ask_what_now();
                if (next == 'e') continue;
                edited.keep = next == 'k';
                return kExitError;
            }
            fd = open_edited(t, edited);
            if (fd < 0) return kExitError;
            if (!check_kept_the_copy(t, fd, read)) {
                edited.keep = true;
                return kExitError;
            }
        }
        Replaced replaced = replace_with_signed(t, fresh, keyed, force);
        edited.keep = replaced == Replaced::no;
        return replaced == Replaced::yes ? kExitOk : kExitError;
    }
}

}  // namespace

int run_edit(const Command& cmd, const Options& opt, int argc, char** argv)
{
    if (argc != 1) return usage_error(cmd, "expected one FILE");
    if (std::strcmp(argv[0], "-") == 0) {
        error("edit: cannot edit standard input ('-'): the edited copy is renamed over a named file");
        return kExitError;
    }
    std::string check;
    if (opt.check && !check_command(opt.check, &check))
        return usage_error(cmd,
                           "--check has {} inside quotes, where a second shell would read the name as code; "
                           "write it bare, as in sh -c 'validate \"$1\"' sh {}");
    if (opt.keyed && !keys_ready()) return kExitError;
    ignore_file_size_signal();

    Target t;
    struct stat st;
    if (opt.create && ::lstat(argv[0], &st) != 0 && errno == ENOENT) {
        if (!new_target(argv[0], t)) return kExitError;
    } else {
        if (!open_target(argv[0], opt.wait, t)) return kExitError;
        if (int rc = refuse_edit(t.fp, t.name, opt.keyed, opt.plain, opt.force)) return rc;
    }

    EndingCaught ending;
    Temp edited;
    if (!make_temp(t, edited)) return kExitError;
    if (!t.fresh && (!owner_can_be_kept(t, edited.fd.get(), opt.force) || !copy_text(t, edited))) return kExitError;
    edited.fd.reset();  // the editor's from here on
    int rc = edit_until_done(opt.check ? &check : nullptr, opt.keyed, opt.force, ending, t, edited);
    if (edited.keep) {
        edited.forget(false);
        error("%s: the edited text is kept in %s", shown(t.name).c_str(), shown(kept_at(t, edited).c_str()).c_str());
    }
    return rc;
}

}  // namespace tool
