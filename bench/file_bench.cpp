// SPDX-License-Identifier: Apache-2.0
// MD5TextFileDigest against md5sum on the same file, for each line shape that vmangle_bench_textfile
// writes: the config-like file named by VMANGLE_BENCH_FILE (plain and keyed), and each other shape
// (plain) named by VMANGLE_BENCH_FILE_ and the shape's name in upper case with '_' for '-', such as
// VMANGLE_BENCH_FILE_KIB_LINES; scripts/bench.sh makes them. A shape without its file is not
// registered. md5sum runs as a child process; its start-up is noise next to a large file.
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
    struct Shape {
        const char* variable;
        const char* name;
        bool keyed_too;
    };
    static const Shape kShapes[] = {{"VMANGLE_BENCH_FILE", "config", true},
                                    {"VMANGLE_BENCH_FILE_KIB_LINES", "kib-lines", false},
                                    {"VMANGLE_BENCH_FILE_ONE_LINE", "one-line", false},
                                    {"VMANGLE_BENCH_FILE_UPPER", "upper", false},
                                    {"VMANGLE_BENCH_FILE_PEM", "pem", false},
                                    {"VMANGLE_BENCH_FILE_BASE64_LINE", "base64-line", false},
                                    {"VMANGLE_BENCH_FILE_V_RUN", "v-run", false},
                                    {"VMANGLE_BENCH_FILE_MARKS", "marks", false},
                                    {"VMANGLE_BENCH_FILE_CRLF", "crlf", false}};
    for (const auto& shape : kShapes) {
        const char* path = std::getenv(shape.variable);
        if (!path || !*path) continue;
        for (int keyed = 0; keyed <= (shape.keyed_too ? 1 : 0); ++keyed) {
            std::string name = std::string("file/") + (keyed ? "keyed/" : "plain/") + shape.name;
            benchmark::RegisterBenchmark(name.c_str(), vs_md5sum, std::string(path), keyed)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace bench
