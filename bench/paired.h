// SPDX-License-Identifier: Apache-2.0
// Side-by-side timing of our code and its peer. The machines that run these benchmarks are shared and
// their clocks drift, so a figure only means something next to the peer's figure taken at the same
// moment: each benchmark iteration times one slice of the peer and one slice of ours, back to back and
// in alternating order, and the result is the median of the per-iteration ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace bench {

// Seconds that `calls` runs of `f` take.
template <class F>
double time_calls(F& f, std::uint64_t calls)
{
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < calls; ++i) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

// The value at fraction `q` of the sorted values (0.5: the median), as the Java benchmark takes it.
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    auto at = v.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(v.size() - 1) * q + 0.5);
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

inline double median(std::vector<double> v)
{
    return quantile(std::move(v), 0.5);
}

// Runs `ours` and `peer` (callables doing `units` units of work per call, bytes or operations) in
// alternating slices of about `slice_seconds` each. Reports `ratio` (our rate over the peer's, the
// median over all pairs of slices, with its quartiles `ratio_q1` and `ratio_q3`) and each side's median
// rate in units per second.
template <class Ours, class Peer>
void paired(benchmark::State& state, double units, Ours ours, Peer peer, double slice_seconds = 2e-4)
{
    ours();
    peer();
    double one = std::max(time_calls(ours, 1), time_calls(peer, 1));
    auto calls = static_cast<std::uint64_t>(std::max(1.0, slice_seconds / std::max(one, 1e-9)));

    std::vector<double> ratios, our_rates, peer_rates;
    bool peer_first = false;
    for (auto _ : state) {
        double t_peer = 0, t_ours = 0;
        if (peer_first) {
            t_peer = time_calls(peer, calls);
            t_ours = time_calls(ours, calls);
        } else {
            t_ours = time_calls(ours, calls);
            t_peer = time_calls(peer, calls);
        }
        peer_first = !peer_first;
        state.SetIterationTime(t_ours + t_peer);
        ratios.push_back(t_peer / t_ours);
        our_rates.push_back(units * static_cast<double>(calls) / t_ours);
        peer_rates.push_back(units * static_cast<double>(calls) / t_peer);
    }
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_q1"] = quantile(ratios, 0.25);
    state.counters["ratio_q3"] = quantile(ratios, 0.75);
    state.counters["ours_per_s"] = median(our_rates);
    state.counters["peer_per_s"] = median(peer_rates);
    state.counters["pairs"] = static_cast<double>(ratios.size());
}

}  // namespace bench
