// SPDX-License-Identifier: Apache-2.0
// Signals caught for a while and put back as they were.
#ifndef VMANGLE_TOOL_SIGNALS_H
#define VMANGLE_TOOL_SIGNALS_H

#include <csignal>
#include <cstddef>

namespace tool {

// A signal to catch, whether it was caught, and its disposition before.
struct CaughtSignal {
    int sig;
    bool caught;
    struct sigaction before;
};

// block_while_handled makes the mask of `action` block every signal of the `n` of `set`: one handler
// at a time.
inline void block_while_handled(const CaughtSignal* set, std::size_t n, struct sigaction& action)
{
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < n; ++i) sigaddset(&action.sa_mask, set[i].sig);
}

// catch_signals sets `action` for each signal of `set` that is not ignored: an ignored one cannot end
// the process.
inline void catch_signals(CaughtSignal* set, std::size_t n, const struct sigaction& action)
{
    for (std::size_t i = 0; i < n; ++i) {
        CaughtSignal& s = set[i];
        s.caught = ::sigaction(s.sig, nullptr, &s.before) == 0 && s.before.sa_handler != SIG_IGN &&
                   ::sigaction(s.sig, &action, nullptr) == 0;
    }
}

// release_signals puts back the dispositions that catch_signals replaced.
inline void release_signals(const CaughtSignal* set, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (set[i].caught) ::sigaction(set[i].sig, &set[i].before, nullptr);
}

// restore_signal puts back the disposition that `sig` had before catch_signals; fit for a handler.
inline void restore_signal(const CaughtSignal* set, std::size_t n, int sig)
{
    for (std::size_t i = 0; i < n; ++i)
        if (set[i].sig == sig) ::sigaction(sig, &set[i].before, nullptr);
}

// Room for every signal that ending_signals gives.
constexpr std::size_t kEndingRoom = 96;

// ending_signals fills `set` with the signals whose default action ends the process and that a
// handler may catch, the real-time ones included, and returns how many. The faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) are left to end the process as they would: after one,
// nothing the process holds can be trusted to clean up with.
template <std::size_t N>
std::size_t ending_signals(CaughtSignal (&set)[N])
{
    static_assert(N >= kEndingRoom, "room for every ending signal");
    static const int kNamed[] = {
        SIGHUP,
        SIGINT,
        SIGQUIT,
        SIGPIPE,
        SIGALRM,
        SIGTERM,
        SIGUSR1,
        SIGUSR2,
        SIGXCPU,
        SIGXFSZ,
        SIGVTALRM,
        SIGPROF,
#ifdef SIGPOLL
        SIGPOLL,
#endif
#if defined(SIGIO) && (!defined(SIGPOLL) || SIGIO != SIGPOLL)
        SIGIO,
#endif
#if defined(SIGPWR) && defined(__linux__)
        SIGPWR,  // ignored by default elsewhere, as on Solaris
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGLOST
        SIGLOST,
#endif
    };
    std::size_t n = 0;
    for (int sig : kNamed) set[n++] = {sig, false, {}};
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < kEndingRoom; ++sig) set[n++] = {sig, false, {}};
#endif
    return n;
}

// Blocks the `n` signals of `set` while it lives: a handler then never sees a state half changed.
class SignalsBlocked {
public:
    SignalsBlocked(const CaughtSignal* set, std::size_t n)
    {
        sigset_t block;
        sigemptyset(&block);
        for (std::size_t i = 0; i < n; ++i) sigaddset(&block, set[i].sig);
        ::sigprocmask(SIG_BLOCK, &block, &before_);
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    const sigset_t& before() const { return before_; }

private:
    sigset_t before_;
};

}  // namespace tool

#endif
