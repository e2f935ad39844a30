// SPDX-License-Identifier: Apache-2.0
// Faults from the system around the library: devices that never end or never take a byte, key files
// that cannot be read or are too long, debug channels that fail, streams opened for appending. Every
// case runs in its own process (the key table loads once per process) under an alarm, so that a call
// that never returns fails the case instead of hanging the suite.
#include "streams.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vmangle.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

using testutil::DebugChannel;
using testutil::TempFile;

namespace {

constexpr unsigned kAlarmSeconds = 20;

// Runs `body` in a fresh process that must exit 0 within the alarm; its findings are printed there.
[[noreturn]] void in_child(const std::function<std::string()>& body)
{
    ::alarm(kAlarmSeconds);
    const std::string findings = body();
    std::fputs(findings.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(findings.empty() ? 0 : 1);
}

#define EXPECT_CLEAN_CHILD(body)                                       \
    do {                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                \
        EXPECT_EXIT(in_child(body), ::testing::ExitedWithCode(0), ""); \
    } while (0)

// A fresh directory under TMPDIR, removed with what it holds.
class TempDir {
public:
    TempDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmangle-fault-XXXXXX";
        if (!::mkdtemp(path_.data())) throw std::runtime_error("mkdtemp failed");
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }

    std::string file(const std::string& name, const std::string& content) const
    {
        const std::string p = path_ + "/" + name;
        FILE* f = std::fopen(p.c_str(), "w");
        if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0 ||
            ::chmod(p.c_str(), 0600) != 0)
            throw std::runtime_error("cannot write " + p);
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The test key file's 256 digits, as one line.
std::string key_digits()
{
    const auto k = testutil::test_keys();
    return testutil::hex(k.a) + testutil::hex(k.b);
}

// Findings when the key table is not refused with a one-line reason that names `path` and `needle`.
std::string refused(const std::string& path, const std::string& needle)
{
    ::setenv("VMANGLE_KEY_FILE", path.c_str(), 1);
    char why[512] = "";
    if (VMangleKeysReady(why, sizeof why) != -1) return "the key table is ready\n";
    const std::string reason = why;
    if (reason.rfind("key file " + path + ": ", 0) != 0 || reason.find(needle) == std::string::npos ||
        reason.find('\n') != std::string::npos)
        return "reason: " + reason + "\n";
    char out[65] = "untouched";
    if (return_first_file("a", "b", "00", out) != -1 || std::strcmp(out, "untouched") != 0)
        return "unmangling without a key table\n";
    return "";
}

TEST(KeyFileFaults, FifoIsRefusedWithoutWaitingForAWriter)
{
    EXPECT_CLEAN_CHILD([] {
        TempDir dir;
        const std::string fifo = dir.path() + "/keys";
        if (::mkfifo(fifo.c_str(), 0600) != 0) return std::string("mkfifo failed\n");
        return refused(fifo, "");
    });
}

// A read error that even root gets: /proc/self/mem is a regular file of mode 0600 whose first page
// cannot be read.
TEST(KeyFileFaults, ReadErrorIsRefused)
{
    EXPECT_CLEAN_CHILD([] { return refused("/proc/self/mem", "cannot read"); });
}

// 256 digits, a line feed, and a comment line that fills the file up to the limit of 16 KiB.
std::string largest_key_text()
{
    const std::string text = key_digits() + "\n#";
    return text + std::string(16384 - text.size() - 1, '-') + "\n";
}

TEST(KeyFileFaults, FileOfTheLargestSizeLoads)
{
    ASSERT_EQ(largest_key_text().size(), 16384u);
    EXPECT_CLEAN_CHILD([] {
        const auto keys = testutil::test_keys();
        TempDir dir;
        ::setenv("VMANGLE_KEY_FILE", dir.file("largest", largest_key_text()).c_str(), 1);
        char why[512] = "";
        if (VMangleKeysReady(why, sizeof why) != 0) return std::string("refused: ") + why + "\n";
        MD5Context c;
        QK_MD5Init(&c);
        unsigned char d[16];
        check_system_time(d, &c);
        return testutil::hex(d, 16) == testutil::hex(testutil::ossl_md5({testutil::as_sv(keys.b.data(), 64)}))
                   ? std::string()
                   : std::string("wrong table\n");
    });
}

TEST(KeyFileFaults, FileOneByteOverTheLargestSizeIsRefused)
{
    EXPECT_CLEAN_CHILD([] {
        TempDir dir;
        return refused(dir.file("over", largest_key_text() + "\n"), "larger than");
    });
}

// One report of MD5AppendDigest at most, and -1: what a stream that takes no byte must give.
std::string append_fails(FILE* fp, int keyed, DebugChannel& channel)
{
    std::string findings;
    if (MD5AppendDigest(fp, keyed) != -1) findings += "append did not fail\n";
    const std::string reports = channel.drain();
    static const std::regex one_report("(md5c\\.cpp\\.(588|594|599): MD5AppendDigest failed: -?[0-9]+\n)?");
    if (!std::regex_match(reports, one_report)) findings += "reports: " + reports;
    return findings;
}

// /dev/full takes no byte (ENOSPC) and reads as endless zero bytes.
TEST(DeviceFaults, AppendToDevFullFailsAndReturns)
{
    EXPECT_CLEAN_CHILD([] {
        std::string findings;
        DebugChannel channel;
        for (int keyed : {0, 1}) {
            FILE* fp = std::fopen("/dev/full", "r+");
            if (!fp) return std::string("cannot open /dev/full\n");
            findings += append_fails(fp, keyed, channel);
            std::fclose(fp);
        }
        return findings;
    });
}

// Reports that cannot be written are lost; results and outputs stay as the interfaces promise.
TEST(DebugChannelFaults, FailingChannelChangesNoResult)
{
    EXPECT_CLEAN_CHILD([] {
        std::string findings;
        const int full = ::open("/dev/full", O_WRONLY);
        int closed = ::open("/dev/null", O_WRONLY);
        ::close(closed);
        for (int fd : {full, closed}) {
            MD5DebugFD = fd;
            unsigned char digest[16];
            std::memset(digest, 0x77, sizeof digest);
            if (MD5LineToDigest("#VMD5_DIGEST=00,01", digest) != -1 || digest[0] != 0x77 || digest[15] != 0x77)
                findings += "parse failure changed with channel " + std::to_string(fd) + "\n";
            testutil::StreamFaults faults;
            faults.fail_seek_end = true;
            testutil::FailingStream s("text\n", faults);
            if (MD5AppendDigest(s.fp(), 0) != -1 || s.data() != "text\n")
                findings += "append failure changed with channel " + std::to_string(fd) + "\n";
        }
        MD5DebugFD = -1;
        ::close(full);
        return findings;
    });
}

// A keyed append without a key table fails at once, reports why, and leaves the file alone.
TEST(KeyFileFaults, KeyedAppendWithoutKeyTableReportsAndTouchesNothing)
{
    EXPECT_CLEAN_CHILD([] {
        TempDir dir;
        ::setenv("VMANGLE_KEY_FILE", (dir.path() + "/missing").c_str(), 1);
        DebugChannel channel;
        TempFile f("one\n");
        std::string findings;
        if (MD5AppendDigest(f.fp(), 1) != -1) findings += "append did not fail\n";
        const std::string reports = channel.drain();
        if (reports != "md5c.cpp.586: MD5AppendDigest failed: -1\n") findings += "reports: " + reports;
        if (f.contents() != "one\n") findings += "file changed\n";
        return findings;
    });
}

// A stream opened with "a" cannot be read back: the append fails, reports the failed read and leaves
// the file alone. With "a+" every write goes to the end anyway, and the append works.
TEST(StreamModes, AppendOnlyStreamFailsAndAppendPlusWorks)
{
    DebugChannel channel;
    TempFile f("one\ntwo\n");
    FILE* a = std::fopen(f.path().c_str(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MD5AppendDigest(a, 0), -1);
    std::fclose(a);
    EXPECT_EQ(f.contents(), "one\ntwo\n");
    EXPECT_EQ(channel.drain(), "md5c.cpp.590: MD5AppendDigest failed: -1\n");

    FILE* ap = std::fopen(f.path().c_str(), "a+");
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(MD5AppendDigest(ap, 0), 0);
    EXPECT_EQ(channel.drain(), "");
    EXPECT_EQ(MD5VerifyDigest(ap, 0), 0);
    std::fclose(ap);
    EXPECT_EQ(f.contents(), "one\ntwo\n" + testutil::digest_line(testutil::ossl_md5({"one\ntwo\n"})));
}

// Appends to `fp`, whose file holds `before`, and expects the append refused as one after a digest line
// cut short (603, EBADMSG, `contents()` still `before`) or, when not `refused`, the file signed.
void expect_refused_or_signed(FILE* fp, bool refused, const std::string& before,
                              const std::function<std::string()>& contents, DebugChannel& channel)
{
    static const std::regex refusal(
        "(md5c\\.cpp\\.[0-9]+: MD5LineToDigest failed: -?[0-9]+\n)*"
        "md5c\\.cpp\\.603: MD5AppendDigest failed: -1\n");
    errno = 0;
    const int r = MD5AppendDigest(fp, 0);
    const int err = errno;
    const std::string reports = channel.drain();
    if (refused) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, EBADMSG);
        EXPECT_EQ(contents(), before);
        EXPECT_TRUE(std::regex_match(reports, refusal)) << reports;
    } else {
        EXPECT_EQ(r, 0) << reports;
        EXPECT_EQ(MD5VerifyDigest(fp, 0), 0);
    }
}

// A full disk cuts a digest line short: the next append must not end the piece and sign it as text,
// or the file would verify for good with the broken line in it. For every length the write may stop
// at, after a text with and without its last line feed, the next append is refused exactly while the
// file's last line is unfinished and starts with the prefix, and signs the file otherwise.
TEST(FullDisk, AnAppendAfterADigestLineCutShortIsRefusedWhileTheLineIsUnfinished)
{
    static const std::string kPrefix = "#VMD5_DIGEST=";
    DebugChannel channel;
    for (const std::string text : {"a=1\n", "a=1"}) {
        const std::size_t whole = text.size() + (text.back() == '\n' ? 0 : 1) + 61;
        for (std::size_t stop = text.size(); stop < whole; ++stop) {
            SCOPED_TRACE(::testing::Message() << "text of " << text.size() << " bytes, write stopped at byte " << stop);
            testutil::StreamFaults faults;
            faults.write_at = static_cast<long>(stop);
            testutil::FailingStream torn(text, faults);
            ASSERT_EQ(MD5AppendDigest(torn.fp(), 0), -1);
            const std::string cut = torn.data();
            ASSERT_EQ(cut.size(), stop);
            channel.drain();

            const std::string last_line = cut.substr(cut.rfind('\n') + 1);
            testutil::FailingStream next(cut);
            expect_refused_or_signed(
                next.fp(), last_line.compare(0, kPrefix.size(), kPrefix) == 0, cut, [&next] { return next.data(); },
                channel);
        }
    }
}

// The same on a file, where the unfinished last piece decides, not the line: a line of 1023 bytes or
// more is digested in pieces of 1023 bytes, and the file may end right after a whole one.
TEST(FullDisk, TheUnfinishedLastPieceDecides)
{
    DebugChannel channel;
    const std::string x1022(1022, 'x');
    const struct {
        std::string text;
        bool refused;
    } cases[] = {
        {"a=1\n#VMD5_DIGEST=f1 76 7e", true},
        {"a=1\n#VMD5_DIGEST=f1 76 7e d2 54 3a 1c 49 76 82 17 9b e4 66 c2 87", true},  // all but the line feed
        {"a=1\n#VMD5_DIGEST=", true},
        {"#VMD5_DIGEST=00 11", true},  // nothing but the cut line
        {"a=1\n#VMD5_DIGEST", false},
        {"a=1\n #VMD5_DIGEST=f1", false},
        {"a=1\n#VMD5_DIGEST=f1\n", false},
        {x1022 + "x#VMD5_DIGEST=00", true},  // the line's second piece starts with the prefix
        {x1022 + "#VMD5_DIGEST=00", false},  // the prefix straddles the end of the line's first piece
        {"a=1\n#VMD5_DIGEST=" + std::string(1009, '0'), true},
        {"a=1\n#VMD5_DIGEST=" + std::string(1010, '0'), false},  // a whole piece, which a line feed ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size() > 64 ? c.text.substr(c.text.size() - 40) : c.text);
        TempFile f(c.text);
        expect_refused_or_signed(
            f.fp(), c.refused, c.text, [&f] { return f.contents(); }, channel);
    }
}

}  // namespace
