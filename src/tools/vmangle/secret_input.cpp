// SPDX-License-Identifier: Apache-2.0
// Secret text read from a terminal or standard input without leaving a copy behind.
#include "secret_input.h"

#include "line_input.h"
#include "messages.h"
#include "raw_output.h"
#include "shared/unique_fd.h"
#include "shared/wipe.h"
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr char kPrompt[] = "Text to mangle: ";
constexpr char kPromptAgain[] = "Text to mangle again: ";

// The terminal read with echo off, its mode before and while quiet, the prompt it shows, and the
// signals whose default action would end or stop the process with echo still off. The handler puts
// the mode back and raises the signal again under its former disposition.
struct Terminal {
    int in = -1;
    int out = -1;
    termios saved;
    termios quiet;
    const char* prompt = kPrompt;
};
Terminal g_tty;

// Every signal that ends the process by default (but the faults), and SIGTSTP, which stops it.
CaughtSignal g_watched[kEndingRoom + 1];
std::size_t g_watched_count = 0;

void watch_signals()
{
    g_watched_count = ending_signals(g_watched);
    g_watched[g_watched_count++] = {SIGTSTP, false, {}};
}

struct sigaction restoring_action();

// sigaction takes a handler of C linkage, to some compilers a type distinct from a C++ function's.
extern "C" {
static void restore_and_raise(int sig)
{
    int saved_errno = errno;
    tcsetattr(g_tty.in, TCSANOW, &g_tty.saved);
    restore_signal(g_watched, g_watched_count, sig);
    // The signal is blocked while its handler runs: it is delivered when unblocked, and ends or stops
    // the process there.
    raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Continued after a stop: quiet again, and show where the entry stands.
    struct sigaction again = restoring_action();
    sigaction(sig, &again, nullptr);
    tcsetattr(g_tty.in, TCSANOW, &g_tty.quiet);
    if (write(g_tty.out, g_tty.prompt, std::strlen(g_tty.prompt)) < 0) {
    }
    errno = saved_errno;
}
}  // extern "C"

struct sigaction restoring_action()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_and_raise;
    sa.sa_flags = SA_RESTART;
    // One watched signal at a time: a second one waits until the first has put the mode back.
    block_while_handled(g_watched, g_watched_count, sa);
    return sa;
}

// Judges a line of `len` bytes (`longer` when it went on past buf's kMaxText + 1) and returns the
// length of the text to mangle, or -1 after reporting why it is refused.
long judge(const char* buf, long len, bool longer, const SecretRules& rules)
{
    auto n = static_cast<std::size_t>(len);
    if (std::memchr(buf, '\0', n) != nullptr) {
        error("mangle: the text holds a zero byte, which would end it early");
        return -1;
    }
    bool cut = longer || n > kMaxText;
    if (!rules.keep_cr && !longer && n > 0 && buf[n - 1] == '\r' && !(cut && rules.truncate)) {
        error(
            "mangle: the text ends with a carriage return, as lines of a file edited on another system "
            "do; use --keep-cr to mangle it as it is");
        return -1;
    }
    if (cut && !rules.truncate) {
        error("mangle: the text is longer than %zu bytes; only its first %zu would be kept (use --truncate)", kMaxText,
              kMaxText);
        return -1;
    }
    if (n == 0 && !rules.allow_empty) {
        error(
            "mangle: refusing to mangle an empty text: its mangled string is the block key itself "
            "(use --allow-empty)");
        return -1;
    }
    return static_cast<long>(cut ? kMaxText : n);
}

// Shows `prompt` on the terminal and reads one entry into `buf` (kMaxText + 2 bytes); false after
// reporting a failure.
bool ask(const char* prompt, char* buf, long* len, bool* longer)
{
    g_tty.prompt = prompt;
    if (!write_all(g_tty.out, prompt, std::strlen(prompt))) {
        error("mangle: cannot write to the terminal: %s", std::strerror(errno));
        return false;
    }
    *len = read_line_from(g_tty.in, buf, kMaxText + 1, longer, true);
    if (*len < 0) {
        error("mangle: cannot read the terminal: %s", std::strerror(errno));
        return false;
    }
    // Echo is off, so the line feed typed was not shown either.
    (void)write_all(g_tty.out, "\n", 1);
    return true;
}

// Reads the two entries from the terminal, with echo off from the first prompt to the last line feed.
long read_from_terminal(char (&buf)[kMaxText + 2], const SecretRules& rules)
{
    if (tcgetattr(g_tty.in, &g_tty.saved) != 0) {
        error("mangle: cannot read the terminal's mode: %s", std::strerror(errno));
        return -1;
    }
    g_tty.quiet = g_tty.saved;
    g_tty.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_tty.prompt = kPrompt;
    watch_signals();
    catch_signals(g_watched, g_watched_count, restoring_action());

    char again[sizeof buf];
    long entered = 0, entered_again = 0, len = -1;
    bool longer = false, longer_again = false;
    // TCSAFLUSH: what was typed ahead, and so echoed, is not taken for the secret.
    bool ok = tcsetattr(g_tty.in, TCSAFLUSH, &g_tty.quiet) == 0;
    if (!ok) error("mangle: cannot turn the terminal's echo off: %s", std::strerror(errno));
    ok = ok && ask(kPrompt, buf, &entered, &longer) && (len = judge(buf, entered, longer, rules)) >= 0 &&
         ask(kPromptAgain, again, &entered_again, &longer_again);
    if (ok && (entered != entered_again || longer != longer_again ||
               std::memcmp(buf, again, static_cast<std::size_t>(entered)) != 0)) {
        error("mangle: the two entries differ; nothing was mangled");
        ok = false;
    }
    vmangle::wipe(again, sizeof again);
    // TCSAFLUSH again: a line typed ahead with echo off is not handed to the next reader.
    tcsetattr(g_tty.in, TCSAFLUSH, &g_tty.saved);
    release_signals(g_watched, g_watched_count);
    return ok ? len : -1;
}

}  // namespace

long read_secret(char (&buf)[kMaxText + 2], const SecretRules& rules)
{
    long len;
    if (!isatty(STDIN_FILENO)) {
        bool longer = false;
        len = read_line_from(STDIN_FILENO, buf, kMaxText + 1, &longer, false);
        if (len < 0)
            error("mangle: cannot read standard input: %s", std::strerror(errno));
        else
            len = judge(buf, len, longer, rules);
    } else {
        // The controlling terminal, as other programs that ask for a secret use it; failing that, the
        // terminal on standard input, with the prompts on standard error.
        vmangle::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY));
        g_tty.in = tty.get() >= 0 ? tty.get() : STDIN_FILENO;
        g_tty.out = tty.get() >= 0 ? tty.get() : STDERR_FILENO;
        len = read_from_terminal(buf, rules);
    }
    if (len >= 0)
        buf[len] = '\0';
    else
        vmangle::wipe(buf, sizeof buf);
    return len;
}

}  // namespace tool
