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

// block_while_handled makes the mask of `action` block every signal of `set`: one handler at a time.
template <std::size_t N>
void block_while_handled(const CaughtSignal (&set)[N], struct sigaction& action)
{
    sigemptyset(&action.sa_mask);
    for (const CaughtSignal& s : set) sigaddset(&action.sa_mask, s.sig);
}

// catch_signals sets `action` for each signal of `set` that is not ignored: an ignored one cannot end
// the process.
template <std::size_t N>
void catch_signals(CaughtSignal (&set)[N], const struct sigaction& action)
{
    for (CaughtSignal& s : set)
        s.caught = ::sigaction(s.sig, nullptr, &s.before) == 0 && s.before.sa_handler != SIG_IGN &&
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

#endif
