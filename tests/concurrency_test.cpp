// SPDX-License-Identifier: Apache-2.0
// Many threads at once through every entry point: mangling, unmangling, plain and keyed digests, and
// digest lines appended to files of their own, every result checked against the independent models.
// The first keyed calls of all threads race on the one-time load of the key table; each such race runs
// in a fresh process (a death test in the threadsafe style re-executes the binary), so that the load it
// races on really is the first, however the binary is run.
#include "reference.h"
#include "streams.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vmangle.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testutil::TempFile;
using testutil::TestKeys;

namespace {

constexpr int kThreads = 24;
constexpr int kRounds = 40;

// What went wrong, from any thread; printed by the process that checks.
class Failures {
public:
    void add(int thread, const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_);
        list_.push_back("thread " + std::to_string(thread) + ": " + what);
    }
    bool none() const { return list_.empty(); }
    std::string text() const
    {
        std::string s;
        for (const auto& f : list_) s += f + "\n";
        return s;
    }

private:
    std::mutex m_;
    std::vector<std::string> list_;
};

#define CHECK_OR_NOTE(cond, what)                \
    do {                                         \
        if (!(cond)) failures.add(thread, what); \
    } while (0)

// A text of 0 to 70 bytes, none of them zero, different for each thread and round.
std::string text_for(int thread, int round)
{
    std::string s;
    const int len = (thread * 7 + round * 13) % 71;
    for (int i = 0; i < len; ++i) s += static_cast<char>(1 + (thread * 31 + round * 17 + i * 5) % 255);
    return s;
}

std::string digest_of(void (*finish)(unsigned char*, MD5Context*), const std::string& msg)
{
    MD5Context c;
    QK_MD5Init(&c);
    QK_MD5Update(&c, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<std::uint32_t>(msg.size()));
    unsigned char d[16];
    finish(d, &c);
    return testutil::hex(d, 16);
}

void check_mangling(int thread, const std::string& first, const std::string& second, const std::string& text,
                    const TestKeys& keys, Failures& failures)
{
    char out[129];
    get_final_config(first.c_str(), second.c_str(), text.c_str(), out, sizeof out);
    const std::string want = ref::mangle(first, second, text, keys);
    CHECK_OR_NOTE(want == out, "mangled string differs from the model");
    char back[65];
    CHECK_OR_NOTE(
        return_first_file(first.c_str(), second.c_str(), want.c_str(), back) == 0 && text.substr(0, 64) == back,
        "unmangling did not give the text back");
    // An odd number of digits is refused and leaves out alone.
    std::memset(back, 0x5a, sizeof back);
    CHECK_OR_NOTE(return_first_file(first.c_str(), second.c_str(), want.substr(0, 127).c_str(), back) == -1 &&
                      std::string(sizeof back, '\x5a') == std::string(back, sizeof back),
                  "odd hex accepted or out changed");
}

void check_digests(int thread, const std::string& msg, const TestKeys& keys, Failures& failures)
{
    const auto b = testutil::as_sv(keys.b.data(), 64), a = testutil::as_sv(keys.a.data(), 64);
    CHECK_OR_NOTE(digest_of(QK_MD5Final, msg) == testutil::hex(testutil::ossl_md5({msg})), "plain digest");
    CHECK_OR_NOTE(digest_of(check_system_time, msg) == testutil::hex(testutil::ossl_md5({msg, b})), "keyed B");
    CHECK_OR_NOTE(digest_of(list_mode_bits, msg) == testutil::hex(testutil::ossl_md5({msg, a})), "keyed A");
}

// One round on the thread's own file: a line of text, then a digest line appended, plain or keyed.
void check_append(int thread, int round, TempFile& file, std::string& model, const TestKeys& keys, Failures& failures)
{
    const bool keyed = (thread + round) % 2 != 0;
    const std::string line = "thread " + std::to_string(thread) + " round " + std::to_string(round) + "\n";
    CHECK_OR_NOTE(std::fputs(line.c_str(), file.fp()) >= 0 && std::fflush(file.fp()) == 0, "writing a line");
    model += line;
    CHECK_OR_NOTE(MD5AppendDigest(file.fp(), keyed) == 0, "append failed");
    const ref::FileDigest want = ref::file_digest(model, keyed, keys);
    model += testutil::digest_line(want.digest);
    CHECK_OR_NOTE(file.contents() == model, "file differs from the model after the append");
    CHECK_OR_NOTE(MD5VerifyDigest(file.fp(), keyed) == 0, "appended file does not verify");

    unsigned char digest[16], found_digest[16];
    int found = 0;
    CHECK_OR_NOTE(MD5TextFileDigest(file.fp(), keyed, digest, found_digest, &found) == 0 && found == 1 &&
                      std::memcmp(digest, want.digest.data(), 16) == 0 &&
                      std::memcmp(found_digest, want.digest.data(), 16) == 0,
                  "file digest differs from the model");
}

// The first call of a thread: one of the keyed entries, chosen by the thread's number.
void first_keyed_call(int thread, const TestKeys& keys, Failures& failures)
{
    const std::string text = text_for(thread, 0);
    switch (thread % 5) {
        case 0:
            check_mangling(thread, "first", std::to_string(thread), text, keys, failures);
            break;
        case 1: {
            const std::string hex = ref::mangle("", "k", text, keys);
            char out[65];
            CHECK_OR_NOTE(return_first_file("", "k", hex.c_str(), out) == 0 && text.substr(0, 64) == out,
                          "first unmangling");
            break;
        }
        case 2:
            check_digests(thread, text, keys, failures);
            break;
        case 3: {
            char why[128] = "";
            CHECK_OR_NOTE(VMangleKeysReady(why, sizeof why) == 0, std::string("keys not ready: ") + why);
            break;
        }
        default: {
            TempFile file(text + "\n");
            unsigned char digest[16], found_digest[16];
            int found = -1;
            CHECK_OR_NOTE(MD5TextFileDigest(file.fp(), 1, digest, found_digest, &found) == 0 && found == 0 &&
                              std::memcmp(digest, ref::file_digest(text + "\n", true, keys).digest.data(), 16) == 0,
                          "first keyed file digest");
            break;
        }
    }
}

void worker(int thread, std::barrier<>& start, const TestKeys& keys, Failures& failures)
{
    start.arrive_and_wait();
    first_keyed_call(thread, keys, failures);
    TempFile file;
    std::string model;
    for (int round = 0; round < kRounds; ++round) {
        const std::string text = text_for(thread, round);
        check_mangling(thread, "user" + std::to_string(thread), "round " + std::to_string(round), text, keys, failures);
        check_digests(thread, text + std::to_string(round), keys, failures);
        check_append(thread, round, file, model, keys, failures);
    }
}

// Runs in the death test's fresh process; its exit code is the verdict.
void race_on_the_first_load()
{
    const TestKeys keys = testutil::test_keys();
    Failures failures;
    std::barrier<> start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t, std::ref(start), std::cref(keys), std::ref(failures));
    for (auto& t : threads) t.join();
    std::fputs(failures.text().c_str(), stderr);
    std::exit(failures.none() ? 0 : 1);
}

// Without a key file every thread sees the same refusal, and every keyed entry fails as it promises.
void race_on_a_failed_load(const std::string& missing)
{
    setenv("VMANGLE_KEY_FILE", missing.c_str(), 1);
    Failures failures;
    std::barrier<> start(kThreads);
    std::vector<std::string> reasons(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, thread = t] {
            start.arrive_and_wait();
            char why[256] = "";
            CHECK_OR_NOTE(VMangleKeysReady(why, sizeof why) == -1, "keys ready without a key file");
            reasons[thread] = why;
            char out[129];
            std::memset(out, 'x', sizeof out);
            CHECK_OR_NOTE(get_final_config("a", "b", "text", out, sizeof out) == -1 && out[0] == '\0' &&
                              std::string(out + 1, 128) == std::string(128, 'x'),
                          "mangling without keys");
            std::memset(out, 'y', 65);
            CHECK_OR_NOTE(return_first_file("a", "b", "00", out) == -1 && std::string(out, 65) == std::string(65, 'y'),
                          "unmangling without keys");
            TempFile file("text\n");
            unsigned char digest[16], found_digest[16];
            int found = 0;
            CHECK_OR_NOTE(MD5TextFileDigest(file.fp(), 1, digest, found_digest, &found) == -1, "keyed digest");
            CHECK_OR_NOTE(MD5AppendDigest(file.fp(), 1) == -1 && file.contents() == "text\n", "keyed append");
            CHECK_OR_NOTE(MD5VerifyDigest(file.fp(), 1) == -1, "keyed verify");
            // Plain digests do not need the key table.
            CHECK_OR_NOTE(MD5AppendDigest(file.fp(), 0) == 0 && MD5VerifyDigest(file.fp(), 0) == 0, "plain append");
        });
    }
    for (auto& t : threads) t.join();
    const std::string prefix = "key file " + missing + ": ";
    for (int t = 0; t < kThreads; ++t)
        if (reasons[t] != reasons[0] || reasons[t].rfind(prefix, 0) != 0)
            failures.add(t, "reason '" + reasons[t] + "' differs or does not name the file");
    std::fputs(failures.text().c_str(), stderr);
    std::exit(failures.none() ? 0 : 1);
}

TEST(Concurrency, ThreadsRacingOnTheFirstLoadGetEveryResultRight)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_on_the_first_load(), ::testing::ExitedWithCode(0), "");
}

TEST(Concurrency, ThreadsRacingOnAFailedLoadAllSeeItFail)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A name that nothing makes: the death-test child runs this body again and exits without
    // destroying what it made, so a temporary file here would be left behind by every run.
    const char* dir = std::getenv("TMPDIR");
    const std::string missing =
        std::string(dir && *dir ? dir : "/tmp") + "/vmangle-test-missing-" + std::to_string(::getpid()) + "/keyblocks";
    EXPECT_EXIT(race_on_a_failed_load(missing), ::testing::ExitedWithCode(0), "");
}

// Reports from many threads reach the debug channel as whole lines, one per failure.
TEST(Concurrency, DebugReportsFromManyThreadsStayWholeLines)
{
    TempFile log;
    int fd = ::open(log.path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    MD5DebugFD = fd;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#VMD5_DIGEST=00 01", "md5c.cpp.503: MD5LineToDigest failed: 0"},
        {"#VMD5_DIGEST=00,01", "md5c.cpp.507: MD5LineToDigest failed: 44"},
        {"#VMD5_DIGEST=100 ", "md5c.cpp.511: MD5LineToDigest failed: 256"},
    };
    std::barrier<> start(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            unsigned char digest[16];
            for (int r = 0; r < kRounds; ++r)
                if (MD5LineToDigest(cases[(t + r) % cases.size()].first.c_str(), digest) != -1) ++wrong[t];
        });
    }
    for (auto& t : threads) t.join();
    MD5DebugFD = -1;
    ::close(fd);

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    std::map<std::string, int> counts;
    std::istringstream in(log.contents());
    for (std::string line; std::getline(in, line);) ++counts[line];
    std::map<std::string, int> want;
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRounds; ++r) ++want[cases[(t + r) % cases.size()].second];
    EXPECT_EQ(counts, want);
}

}  // namespace
