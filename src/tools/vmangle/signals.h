// SPDX-License-Identifier: Apache-2.0
// Signals caught for a while and put back as they were.
#pragma once

#include <csignal>
#include <cstddef>

namespace tool {

// A signal to catch (0: a place not used), whether it was caught, and its disposition before.
struct CaughtSignal {
    int sig;
    bool caught;
    struct sigaction before;
};

// The signals that a handler may catch and whose default action ends the process, besides the
// real-time ones, whose numbers are known only at run time.
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,
    SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#if defined(SIGPWR) && defined(__linux__)
    SIGPWR,  // elsewhere ignored by default
#endif
};

// Room for the real-time signals: more than the systems the tool runs on have.
constexpr std::size_t kRealtimeMax = 32;

// The places a set needs for every ending signal and `extra` more.
constexpr std::size_t ending_places(std::size_t extra)
{
    return sizeof kEndingSignals / sizeof kEndingSignals[0] + kRealtimeMax + extra;
}

// add_ending_signals puts every ending signal, the real-time ones included, in the places of `set` from
// its start and returns the number of places it took, at most ending_places(0).
template <std::size_t N>
std::size_t add_ending_signals(CaughtSignal (&set)[N])
{
    static_assert(N >= ending_places(0), "a place for every ending signal");
    std::size_t n = 0;
    for (int sig : kEndingSignals) set[n++].sig = sig;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < ending_places(0); ++sig) set[n++].sig = sig;
#endif
    return n;
}

// block_while_handled makes the mask of `action` block every signal of `set`: one handler at a time.
template <std::size_t N>
void block_while_handled(const CaughtSignal (&set)[N], struct sigaction& action)
{
    sigemptyset(&action.sa_mask);
    for (const CaughtSignal& s : set)
        if (s.sig != 0) sigaddset(&action.sa_mask, s.sig);
}

// catch_signals sets `action` for each signal of `set` that is not ignored: an ignored one cannot end
// the process.
template <std::size_t N>
void catch_signals(CaughtSignal (&set)[N], const struct sigaction& action)
{
    for (CaughtSignal& s : set)
        s.caught = s.sig != 0 && ::sigaction(s.sig, nullptr, &s.before) == 0 && s.before.sa_handler != SIG_IGN &&
                   ::sigaction(s.sig, &action, nullptr) == 0;
}

// release_signals puts back the dispositions that catch_signals replaced.
template <std::size_t N>
void release_signals(const CaughtSignal (&set)[N])
{
    for (const CaughtSignal& s : set)
        if (s.caught) ::sigaction(s.sig, &s.before, nullptr);
}

// restore_signal puts back the disposition that `sig` had before catch_signals; fit for a handler.
template <std::size_t N>
void restore_signal(const CaughtSignal (&set)[N], int sig)
{
    for (const CaughtSignal& s : set)
        if (s.sig == sig) ::sigaction(sig, &s.before, nullptr);
}

}  // namespace tool
