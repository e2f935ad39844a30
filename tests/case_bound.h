// SPDX-License-Identifier: Apache-2.0
// A time bound on every case of a suite: a case that cannot finish (a loop that makes no progress)
// ends the run with SIGALRM instead of hanging it or eating the machine's memory.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

namespace testutil {

// Arms an alarm of `seconds` as each case starts and disarms it as it ends. Call it once, from a
// namespace-scope initializer of the suite's file.
inline bool bound_each_case(unsigned seconds = 120)
{
    class Bound : public ::testing::EmptyTestEventListener {
    public:
        explicit Bound(unsigned seconds) : seconds_(seconds) {}
        void OnTestStart(const ::testing::TestInfo&) override { ::alarm(seconds_); }
        void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }

    private:
        unsigned seconds_;
    };
    ::testing::UnitTest::GetInstance()->listeners().Append(new Bound(seconds));
    return true;
}

}  // namespace testutil
