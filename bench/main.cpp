// SPDX-License-Identifier: Apache-2.0
// Runs the registered benchmarks; those that need outside input register themselves here.
#include <benchmark/benchmark.h>

namespace bench {
void register_file_benchmarks();
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::register_file_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
