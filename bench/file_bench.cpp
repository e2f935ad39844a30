// SPDX-License-Identifier: Apache-2.0
// MD5TextFileDigest against md5sum on the same file, plain and keyed. The file is named by the
// environment variable VMANGLE_BENCH_FILE (scripts/bench.sh makes it); without it these benchmarks
// are not registered. md5sum runs as a child process; its start-up is noise next to a large file.
#include <benchmark/benchmark.h>
#include <vmangle.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "paired.h"

extern char** environ;

namespace {

void md5sum(const std::string& path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char prog[] = "md5sum";
    std::string file = path;
    char* argv[] = {prog, file.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("md5sum failed");
}

void vs_md5sum(benchmark::State& state, const std::string& path, int keyed)
{
    FILE* fp = std::fopen(path.c_str(), "r");
    struct stat st {};
    if (!fp || fstat(fileno(fp), &st) != 0) {
        state.SkipWithError("cannot open the benchmark file");
        if (fp) std::fclose(fp);
        return;
    }
    auto ours = [&] {
        unsigned char digest[16], found_digest[16];
        int found = 0;
        if (MD5TextFileDigest(fp, keyed, digest, found_digest, &found) != 0)
            throw std::runtime_error("MD5TextFileDigest failed");
        benchmark::DoNotOptimize(digest);
    };
    auto peer = [&] { md5sum(path); };
    try {
        bench::paired(state, static_cast<double>(st.st_size), ours, peer, 0);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    std::fclose(fp);
}

}  // namespace

namespace bench {

void register_file_benchmarks()
{
    const char* path = std::getenv("VMANGLE_BENCH_FILE");
    if (!path || !*path) return;
    std::string p = path;
    benchmark::RegisterBenchmark("file/plain/md5sum", vs_md5sum, p, 0)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("file/keyed/md5sum", vs_md5sum, p, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace bench
