// SPDX-License-Identifier: Apache-2.0
// File digest, digest-line append and verification over real and failing streams.
#include "case_bound.h"
#include "streams.h"
#include "test_util.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vmangle.h>

#include "shared/file_pass.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// ---- Moments inside an append ----
// The library reaches fread, fputs, fflush and ftruncate, and pread and write for an append on a
// descriptor, through the dynamic linker, so the definitions below, in the test program itself, stand
// in for the C library's: each calls the real one and, when a hook is armed for that stream or its
// descriptor, runs its action once at one moment of an append: when the read pass meets the end of the
// file, right before the digest line is written, right after a write failed, or right before the file
// is cut.
namespace moments {

struct Hook {
    FILE* fp = nullptr;
    std::function<void()> action;
    bool ran = false;
};
Hook at_end, before_write, after_failed_write, before_cut;

void run(Hook& h, FILE* fp)
{
    if (h.fp != fp || h.ran || !h.action) return;
    h.ran = true;
    h.action();
}

void run(Hook& h, int fd)
{
    if (h.fp && fileno(h.fp) == fd) run(h, h.fp);
}

template <class Pread>
ssize_t pread_at_end(Pread next, int fd, void* buf, size_t n, off_t at)
{
    const ssize_t got = next(fd, buf, n, at);
    if (got >= 0 && static_cast<size_t>(got) < n) run(at_end, fd);
    return got;
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace moments

extern "C" size_t fread(void* buf, size_t size, size_t n, FILE* fp)
{
    static const auto next = moments::real<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    size_t got = next(buf, size, n, fp);
    if (got < n && feof(fp)) moments::run(moments::at_end, fp);
    return got;
}

// A fortified build calls this one instead.
extern "C" size_t __fread_chk(void* buf, size_t buflen, size_t size, size_t n, FILE* fp)
{
    static const auto next = moments::real<size_t (*)(void*, size_t, size_t, size_t, FILE*)>("__fread_chk");
    size_t got = next(buf, buflen, size, n, fp);
    if (got < n && feof(fp)) moments::run(moments::at_end, fp);
    return got;
}

extern "C" int fputs(const char* s, FILE* fp)
{
    static const auto next = moments::real<int (*)(const char*, FILE*)>("fputs");
    moments::run(moments::before_write, fp);
    int r = next(s, fp);
    if (r < 0) moments::run(moments::after_failed_write, fp);
    return r;
}

extern "C" int fflush(FILE* fp)
{
    static const auto next = moments::real<int (*)(FILE*)>("fflush");
    int r = next(fp);
    if (r != 0) moments::run(moments::after_failed_write, fp);
    return r;
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t at)
{
    static const auto next = moments::real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return moments::pread_at_end(next, fd, buf, n, at);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off64_t at)
{
    static const auto next = moments::real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return moments::pread_at_end(next, fd, buf, n, at);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n)
{
    static const auto next = moments::real<ssize_t (*)(int, const void*, size_t)>("write");
    moments::run(moments::before_write, fd);
    const ssize_t r = next(fd, buf, n);
    if (r < 0) moments::run(moments::after_failed_write, fd);
    return r;
}

extern "C" int ftruncate(int fd, off_t length)
{
    static const auto next = moments::real<int (*)(int, off_t)>("ftruncate");
    FILE* armed = moments::before_cut.fp;
    if (armed && fd == fileno(armed)) moments::run(moments::before_cut, armed);
    return next(fd, length);
}

using namespace testutil;

namespace {

[[maybe_unused]] const bool kBounded = bound_each_case();

using Digest = std::array<unsigned char, 16>;

const std::string kPrefix = "#VMD5_DIGEST=";
const std::string kV15 = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e";
const std::string kV16 = kV15 + " 0f";

const TestKeys& keys()
{
    static const TestKeys k = test_keys();
    return k;
}

Digest bytes16(const std::string& hex32)
{
    auto v = unhex(hex32);
    Digest a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// The file digest over `hashed`, plain or keyed, by libcrypto.
Digest expected_digest(std::string_view hashed, int keyed)
{
    return keyed ? ossl_md5({hashed, as_sv(keys().b.data(), 64)}) : ossl_md5({hashed});
}

Digest untouched_fill()
{
    Digest d;
    d.fill(Guarded::kFill);
    return d;
}

// Three digest lines with different values.
const std::string kD1 = digest_line(bytes16("000102030405060708090a0b0c0d0e0f"));
const std::string kD2 = digest_line(bytes16("f0e0d0c0b0a090807060504030201000"));
const std::string kD3 = digest_line(bytes16("a1b2c3d4e5f60718293a4b5c6d7e8f90"));

// found_hex empty: the file has no digest line.
struct FileCase {
    std::string name;
    std::string content;
    std::string hashed;
    std::string found_hex;
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<FileCase> file_cases()
{
    const std::string P = kPrefix, a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a'), a2046(2046, 'a');
    const std::string x1000(1000, 'x'), y100(100, 'y'), y78(78, 'y'), x3000(3000, 'x');
    const std::string a18(18, 'a'), x3008(3008, 'x');
    using namespace std::string_literals;
    return {
        {"Empty", "", "", ""},
        {"TextOnly", "alpha\nbeta\n", "alpha\nbeta\n", ""},
        {"OnlyLineFeeds", "\n\n\n", "\n\n\n", ""},
        {"LastLineWithoutLineFeed", "alpha\nbeta", "alpha\nbeta", ""},
        {"OnlyDigestLine", kD1, "", "000102030405060708090a0b0c0d0e0f"},
        {"DigestLinesAtStartMiddleEndLastWins", kD1 + "one\n" + kD2 + "two\n" + kD3, "one\ntwo\n",
         "a1b2c3d4e5f60718293a4b5c6d7e8f90"},
        {"MalformedDigestLineHashed", "one\n" + P + kV15 + "\n" + "two\n", "one\n" + P + kV15 + "\ntwo\n", ""},
        {"MalformedLineKeepsEarlierFound", kD1 + P + "00,01\n", P + "00,01\n", "000102030405060708090a0b0c0d0e0f"},
        {"DigestLineWithoutLineFeedAtEnd", "one\n" + kD1.substr(0, 60), "one\n" + kD1.substr(0, 60), ""},
        {"CrLfLines", "one\r\ntwo\r\n" + P + kV16 + "\r\nthree\r\n", "one\r\ntwo\r\nthree\r\n",
         "000102030405060708090a0b0c0d0e0f"},
        {"UpperCaseDigestLineWithTrailingText", "t\n" + P + "F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F x\n",
         "t\n", "f0e1d2c3b4a5968778695a4b3c2d1e0f"},
        {"LongLine", x3000 + "\n" + kD2, x3000 + "\n", "f0e0d0c0b0a090807060504030201000"},
        {"DigestLine1023BytesIntoLine", a1023 + kD1, a1023, "000102030405060708090a0b0c0d0e0f"},
        {"DigestLine2046BytesIntoLine", a2046 + kD1, a2046, "000102030405060708090a0b0c0d0e0f"},
        {"DigestLine1022BytesIntoLine", a1022 + kD1, a1022 + kD1, ""},
        {"DigestLine1024BytesIntoLine", a1024 + kD1, a1024 + kD1, ""},
        {"LineOf1023BytesThenDigestLine", a1022 + "\n" + kD1, a1022 + "\n", "000102030405060708090a0b0c0d0e0f"},
        {"ZeroByteInLine", "ab\0cd\nef\n"s, "abef\n", ""},
        {"ZeroByteInLongLine", x1000 + '\0' + y100 + "\n", x1000 + y78 + "\n", ""},
        {"ZeroByteBeforeDigestLine", '\0' + kD1, "", ""},
        {"ZeroByteEndsDigestLine", P + kV16 + "\0\n"s, P + kV16, ""},
        // The line's start is found looking back from the "#V": a missed line feed makes it start a piece
        // 1023 bytes into the line before. The long last line has the line feed before it found looking
        // back a long way too.
        {"IndentedDigestLine1023BytesAfterTheLineBefore", a18 + "\n" + std::string(1004, ' ') + kD1 + x3008,
         a18 + "\n" + std::string(1004, ' ') + kD1 + x3008, ""},
    };
}

class FileDigestCases : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileDigestCases, DigestFoundAndPosition)
{
    const auto& c = GetParam();
    TempFile f(c.content);
    for (int keyed : {0, 1, -3}) {
        SCOPED_TRACE(keyed);
        Guarded digest(16), found_digest(16);
        int found = 7;
        ASSERT_EQ(MD5TextFileDigest(f.fp(), keyed, digest.data(), found_digest.data(), &found), 0);
        EXPECT_TRUE(digest.guards_intact() && found_digest.guards_intact());
        EXPECT_EQ(hex(digest.data(), 16), hex(expected_digest(c.hashed, keyed)));
        EXPECT_EQ(found, c.found_hex.empty() ? 0 : 1);
        EXPECT_EQ(hex(found_digest.data(), 16), c.found_hex.empty() ? hex(untouched_fill()) : c.found_hex);
        EXPECT_EQ(std::ftell(f.fp()), static_cast<long>(c.content.size()));

        // The reference reader agrees with the expectation, so it can stand in for it on generated files.
        auto ref = reference_file_digest(f.fp(), keyed ? keys().b.data() : nullptr, untouched_fill());
        EXPECT_EQ(ref.rc, 0);
        EXPECT_EQ(hex(ref.digest), hex(expected_digest(c.hashed, keyed)));
        EXPECT_EQ(ref.found, found);
        EXPECT_EQ(hex(ref.found_digest), hex(found_digest.data(), 16));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileDigestCases, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(FileDigest, AgreesWithReferenceReaderOnGeneratedFiles)
{
    std::mt19937 rng(5021);
    TempFile f;
    for (int i = 0; i < 300; ++i) {
        const std::string content = generated_text_file(rng);
        f.reset(content);
        for (int keyed : {0, 1}) {
            SCOPED_TRACE("file " + std::to_string(i) + " keyed " + std::to_string(keyed));
            Digest digest{}, found_digest = untouched_fill();
            int found = 7;
            ASSERT_EQ(MD5TextFileDigest(f.fp(), keyed, digest.data(), found_digest.data(), &found), 0);
            auto ref = reference_file_digest(f.fp(), keyed ? keys().b.data() : nullptr, untouched_fill());
            ASSERT_EQ(hex(digest), hex(ref.digest));
            ASSERT_EQ(found, ref.found);
            ASSERT_EQ(hex(found_digest), hex(ref.found_digest));
        }
    }
}

TEST(FileDigest, DigestsWholeFileWhereverTheStreamStands)
{
    const std::string content = kD1 + "one\n" + std::string(3000, 'q') + "\n" + kD2 + "two\n";
    const auto expect = hex(ossl_md5({"one\n" + std::string(3000, 'q') + "\ntwo\n"}));
    auto check = [&](FILE* fp) {
        Digest digest{}, found_digest{};
        int found = 0;
        ASSERT_EQ(MD5TextFileDigest(fp, 0, digest.data(), found_digest.data(), &found), 0);
        EXPECT_EQ(hex(digest), expect);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(hex(found_digest), "f0e0d0c0b0a090807060504030201000");
    };
    TempFile f(content);
    ASSERT_EQ(std::fseek(f.fp(), 70, SEEK_SET), 0);
    ASSERT_NE(std::fgetc(f.fp()), EOF);  // stdio now buffers a read ahead of the position
    check(f.fp());
    check(f.fp());  // and from the end, where the last call left it

    // A stream without a descriptor.
    std::string bytes = content;
    FILE* mem = ::fmemopen(bytes.data(), bytes.size(), "r");
    ASSERT_NE(mem, nullptr);
    ASSERT_EQ(std::fseek(mem, 100, SEEK_SET), 0);
    check(mem);
    std::fclose(mem);
}

// A case with a debug channel of its own; every hook of an append is disarmed after it.
template <class Base>
class WithChannel : public Base {
protected:
    void SetUp() override { channel_.emplace(); }
    void TearDown() override
    {
        channel_.reset();
        moments::at_end = moments::before_write = moments::after_failed_write = moments::before_cut = {};
    }
    std::optional<DebugChannel> channel_;
};

class FileDigestReports : public WithChannel<::testing::Test> {};

TEST_F(FileDigestReports, MalformedDigestLinesAreReportedEachTime)
{
    TempFile f("one\n" + kPrefix + kV15 + "\n" + kD1 + kPrefix + "1z 00\n" + "two\n");
    const std::string reports = "md5c.cpp.503: MD5LineToDigest failed: 0\nmd5c.cpp.507: MD5LineToDigest failed: 122\n";
    for (int round = 0; round < 2; ++round) {
        Digest digest{}, found_digest{};
        int found = 0;
        ASSERT_EQ(MD5TextFileDigest(f.fp(), 0, digest.data(), found_digest.data(), &found), 0);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(channel_->drain(), reports);
    }
}

// ---- Append ----

struct AppendCase {
    std::string name;
    std::string content;
    int keyed;
    std::string hashed;  // the hashed text once the last line is ended
    bool adds_line_feed;
};

void PrintTo(const AppendCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<AppendCase> append_cases()
{
    return {
        {"EmptyPlain", "", 0, "", false},
        {"EmptyKeyed", "", 1, "", false},
        {"TextPlain", "one\ntwo\n", 0, "one\ntwo\n", false},
        {"TextKeyed", "one\ntwo\n", 42, "one\ntwo\n", false},
        {"EarlierDigestLineStays", kD1 + "one\n", 0, "one\n", false},
        {"CrLfFile", "one\r\ntwo\r\n", 1, "one\r\ntwo\r\n", false},
        {"MissingFinalLineFeed", "one\ntwo", 0, "one\ntwo\n", true},
        {"MissingFinalLineFeedKeyed", "one\ntwo", 1, "one\ntwo\n", true},
        {"MissingFinalLineFeedOnLongLine", std::string(2500, 'w'), 0, std::string(2500, 'w') + "\n", true},
    };
}

class AppendCases : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendCases, AppendsLineThatVerifiesAndAgainOnSecondAppend)
{
    const auto& c = GetParam();
    TempFile f(c.content);
    const Digest want = expected_digest(c.hashed, c.keyed);
    const std::string line = digest_line(want);
    const std::string expect = c.content + (c.adds_line_feed ? "\n" : "") + line;

    ASSERT_EQ(MD5AppendDigest(f.fp(), c.keyed), 0);
    EXPECT_EQ(f.contents(), expect);
    EXPECT_EQ(std::ftell(f.fp()), static_cast<long>(expect.size()));

    Digest digest{}, found_digest{};
    int found = 0;
    ASSERT_EQ(MD5TextFileDigest(f.fp(), c.keyed, digest.data(), found_digest.data(), &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(hex(digest), hex(want));
    EXPECT_EQ(hex(found_digest), hex(want));
    EXPECT_EQ(MD5VerifyDigest(f.fp(), c.keyed), 0);
    EXPECT_EQ(MD5VerifyDigest(f.fp(), !c.keyed), 1);

    // Digest lines are not hashed: a second append writes the same line again, keeping the first.
    ASSERT_EQ(MD5AppendDigest(f.fp(), c.keyed), 0);
    EXPECT_EQ(f.contents(), expect + line);
    EXPECT_EQ(MD5VerifyDigest(f.fp(), c.keyed), 0);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(f.contents(), expect + line);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendCases, ::testing::ValuesIn(append_cases()),
                         [](const ::testing::TestParamInfo<AppendCase>& info) { return info.param.name; });

TEST(Append, EmptyFileGetsTheDigestLineOfNoBytes)
{
    TempFile f;
    ASSERT_EQ(MD5AppendDigest(f.fp(), 0), 0);
    EXPECT_EQ(f.contents(), "#VMD5_DIGEST=d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e\n");
}

// ---- Verify ----

TEST(Verify, MatchMismatchAndNoDigestLine)
{
    auto line = [](std::string_view hashed, int keyed) { return digest_line(expected_digest(hashed, keyed)); };
    // The smallest mismatch a line can carry: the lowest bit of its last value.
    auto one_bit_off = [](std::string_view hashed) {
        Digest d = expected_digest(hashed, 0);
        d[15] ^= 1;
        return digest_line(d);
    };
    struct Case {
        const char* name;
        std::string content;
        int keyed;
        int result;
    } const cases[] = {
        {"match plain", "text\n" + line("text\n", 0), 0, 0},
        {"match keyed", "text\n" + line("text\n", 1), 1, 0},
        {"keyed line checked plain", "text\n" + line("text\n", 1), 0, 1},
        {"plain line checked keyed", "text\n" + line("text\n", 0), 1, 1},
        {"text changed", "texT\n" + line("text\n", 0), 0, 1},
        {"text added after the line", "text\n" + line("text\n", 0) + "more\n", 0, 1},
        {"digest line in the middle", "a\n" + line("a\nb\n", 0) + "b\n", 0, 0},
        {"stale line last", "text\n" + line("text\n", 0) + kD1, 0, 1},
        {"good line last", kD1 + "text\n" + line("text\n", 0), 0, 0},
        {"one bit off", "text\n" + one_bit_off("text\n"), 0, 1},
        {"no digest line", "text\n", 0, 2},
        {"empty file", "", 1, 2},
        {"only a malformed digest line", "text\n" + kPrefix + kV15 + "\n", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f(c.content);
        EXPECT_EQ(MD5VerifyDigest(f.fp(), c.keyed), c.result);
    }
}

// ---- Faults ----

const std::regex kAppendReport("md5c\\.cpp\\.(\\d+): MD5AppendDigest failed: -1\n");

// The site of the one report that `reports` holds, or -1.
int report_site(const std::string& reports)
{
    std::smatch m;
    return std::regex_match(reports, m, kAppendReport) ? std::stoi(m[1]) : -1;
}

enum class Buffering { kFull, kNone, kSmall };

void set_buffering(FILE* fp, Buffering b)
{
    // One stream at a time uses the small buffer, and it outlives every stream.
    static char small[16];
    int rc = 0;
    if (b == Buffering::kNone) rc = std::setvbuf(fp, nullptr, _IONBF, 0);
    if (b == Buffering::kSmall) rc = std::setvbuf(fp, small, _IOFBF, sizeof small);
    ASSERT_EQ(rc, 0);
}

// write_at is counted from the end of the content; -1 for no write fault.
struct StreamFault {
    const char* name;
    const char* content;
    Buffering buffering;
    long write_at;
    bool write_once;
    bool fail_seek_end;
    std::vector<int> sites;
    bool identical;  // false where bytes already reached a stream that has no descriptor to truncate
};

void PrintTo(const StreamFault& c, std::ostream* os)
{
    *os << c.name;
}

class AppendFaults : public WithChannel<::testing::TestWithParam<StreamFault>> {};

TEST_P(AppendFaults, FailsWithReportAndWritesNothingLater)
{
    const auto& c = GetParam();
    const std::string content = c.content;
    FailingStream::Faults faults;
    if (c.write_at >= 0) faults.write_at = static_cast<long>(content.size()) + c.write_at;
    faults.write_once = c.write_once;
    faults.fail_seek_end = c.fail_seek_end;
    FailingStream s(content, faults);
    set_buffering(s.fp(), c.buffering);

    EXPECT_EQ(MD5AppendDigest(s.fp(), 0), -1);
    const std::string reports = channel_->drain();
    EXPECT_NE(std::find(c.sites.begin(), c.sites.end(), report_site(reports)), c.sites.end()) << reports;
    const std::string after_call = s.data();
    if (c.identical) {
        EXPECT_EQ(after_call, content);
    }
    EXPECT_EQ(after_call.compare(0, content.size(), content), 0);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.data(), after_call) << "bytes reached the file after the failed append";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendFaults,
    ::testing::Values(
        StreamFault{"FlushFailsAtFirstByte", "one\ntwo\n", Buffering::kFull, 0, true, false, {599}, true},
        StreamFault{"FlushFailsAtFirstByteAlways", "one\ntwo\n", Buffering::kFull, 0, false, false, {599}, true},
        StreamFault{"WriteFailsAtFirstByteUnbuffered", "one\ntwo\n", Buffering::kNone, 0, true, false, {594}, true},
        StreamFault{"FlushFailsInLine", "one\ntwo\n", Buffering::kFull, 30, true, false, {599}, false},
        StreamFault{"WriteFailsInLineUnbuffered", "one\ntwo\n", Buffering::kNone, 30, true, false, {594}, false},
        StreamFault{"WriteFailsInLineSmallBuffer", "one\ntwo\n", Buffering::kSmall, 20, true, false, {594}, false},
        StreamFault{"FlushFailsAtLastByte", "one\ntwo\n", Buffering::kFull, 60, true, false, {599}, false},
        StreamFault{"EmptyFileFlushFails", "", Buffering::kFull, 0, true, false, {599}, true},
        StreamFault{"SeekToEndFails", "one\ntwo\n", Buffering::kFull, -1, false, true, {588}, true},
        // The line feed that ends the last line fails once; the digest line alone must not follow it.
        StreamFault{"LineFeedFailsOnce", "one\ntwo", Buffering::kFull, 0, true, false, {594, 599}, true},
        StreamFault{"LineFeedFailsOnceUnbuffered", "one\ntwo", Buffering::kNone, 0, true, false, {594, 599}, true}),
    [](const ::testing::TestParamInfo<StreamFault>& info) { return std::string(info.param.name); });

// Lowers the file size limit for the process (SIGXFSZ ignored, so a write past it fails with EFBIG) and
// restores both when it goes out of scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// room: how many bytes may still be added to the file.
struct SizeFault {
    const char* name;
    const char* content;
    Buffering buffering;
    rlim_t room;
};

void PrintTo(const SizeFault& c, std::ostream* os)
{
    *os << c.name;
}

class AppendFileSizeLimit : public WithChannel<::testing::TestWithParam<SizeFault>> {};

// A line that would pass the limit is refused before a byte of it is written: a part written up to the
// limit could not be taken back.
TEST_P(AppendFileSizeLimit, FailsAndLeavesFileAsItWas)
{
    const auto& c = GetParam();
    const std::string content = c.content;
    TempFile f(content);
    set_buffering(f.fp(), c.buffering);
    int rc, err;
    {
        FileSizeLimit limit(content.size() + c.room);
        rc = MD5AppendDigest(f.fp(), 0);
        err = errno;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(channel_->drain(), "md5c.cpp.594: MD5AppendDigest failed: -1\n");
    EXPECT_EQ(f.contents(), content);
    f.close();
    EXPECT_EQ(f.contents(), content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendFileSizeLimit,
    ::testing::Values(SizeFault{"NoRoomBuffered", "line one\nline two\n", Buffering::kFull, 0},
                      SizeFault{"NoRoomUnbuffered", "line one\nline two\n", Buffering::kNone, 0},
                      SizeFault{"OneByteBuffered", "line one\nline two\n", Buffering::kFull, 1},
                      SizeFault{"HalfLineBuffered", "line one\nline two\n", Buffering::kFull, 30},
                      SizeFault{"HalfLineUnbuffered", "line one\nline two\n", Buffering::kNone, 30},
                      SizeFault{"AllButLineFeedBuffered", "line one\nline two\n", Buffering::kFull, 60},
                      SizeFault{"AllButLineFeedUnbuffered", "line one\nline two\n", Buffering::kNone, 60},
                      SizeFault{"EmptyFileNoRoom", "", Buffering::kFull, 0},
                      SizeFault{"NoRoomForLineFeed", "one\ntwo", Buffering::kFull, 0},
                      SizeFault{"NoRoomForLineFeedUnbuffered", "one\ntwo", Buffering::kNone, 0},
                      SizeFault{"RoomForLineFeedOnly", "one\ntwo", Buffering::kFull, 1},
                      SizeFault{"RoomForHalfLineAfterLineFeed", "one\ntwo", Buffering::kNone, 31}),
    [](const ::testing::TestParamInfo<SizeFault>& info) { return std::string(info.param.name); });

// A line that fits the limit to the byte is appended whole: only one that would pass it is refused.
TEST(AppendFileSizeLimitExactly, LineThatFitsToTheByteIsAppended)
{
    for (const char* content : {"line one\nline two\n", "one\ntwo", ""}) {
        for (Buffering buffering : {Buffering::kFull, Buffering::kNone}) {
            SCOPED_TRACE(::testing::Message() << '"' << content << "\" buffering " << static_cast<int>(buffering));
            TempFile unlimited(content);
            ASSERT_EQ(MD5AppendDigest(unlimited.fp(), 0), 0);
            const std::string want = unlimited.contents();
            TempFile f(content);
            set_buffering(f.fp(), buffering);
            int rc;
            {
                FileSizeLimit limit(want.size());
                rc = MD5AppendDigest(f.fp(), 0);
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(f.contents(), want);
        }
    }
}

TEST_F(FileDigestReports, SeekOnPipeFailsAtSite588)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "one\ntwo\n", 8), 8);
    ::close(p[1]);
    FILE* fp = ::fdopen(p[0], "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(MD5AppendDigest(fp, 0), -1);
    EXPECT_EQ(channel_->drain(), "md5c.cpp.588: MD5AppendDigest failed: -1\n");
    std::fclose(fp);
}

// The check right before the write, on a stream without a descriptor: a seek or the read of the last
// byte that fails, or a length that changed since the digest pass, each at its own site; the stream
// keeps what it held.
TEST_F(FileDigestReports, EndCheckReportsEachFailureAtItsSite)
{
    const std::string content = "one\ntwo\n";
    auto faults = [](auto set) {
        StreamFaults f;
        set(f);
        return f;
    };
    const struct {
        const char* name;
        StreamFaults faults;
        int site;
        std::string after;
    } cases[] = {
        {"seek to the end fails", faults([](StreamFaults& f) { f.fail_seek_end_after_end = true; }), 588, content},
        {"seek to the last byte fails", faults([](StreamFaults& f) { f.fail_seek_set_after_end = true; }), 588,
         content},
        {"read of the last byte fails", faults([](StreamFaults& f) { f.fail_read_after_end = true; }), 590, content},
        {"another writer appended", faults([](StreamFaults& f) { f.grown_after_end = "three\n"; }), 592,
         content + "three\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingStream s(content, c.faults);
        EXPECT_EQ(MD5AppendDigest(s.fp(), 0), -1);
        EXPECT_EQ(channel_->drain(), "md5c.cpp." + std::to_string(c.site) + ": MD5AppendDigest failed: -1\n");
        EXPECT_EQ(s.close(), 0);
        EXPECT_EQ(s.data(), c.after);
    }
}

TEST_F(FileDigestReports, ReadOnlyStreamRefusesTheWriteAtSite594)
{
    std::string bytes = "one\ntwo\n";
    const std::string before = bytes;
    FILE* fp = ::fmemopen(bytes.data(), bytes.size(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(MD5AppendDigest(fp, 0), -1);
    EXPECT_EQ(channel_->drain(), "md5c.cpp.594: MD5AppendDigest failed: -1\n");
    std::fclose(fp);
    EXPECT_EQ(bytes, before);
}

TEST_F(FileDigestReports, ReadErrorInTheAppendIsReportedAt590)
{
    const std::string content = "one\ntwo\nthree\n";
    StreamFaults faults;
    faults.read_at = 5;
    FailingStream s(content, faults);
    EXPECT_EQ(MD5AppendDigest(s.fp(), 0), -1);
    EXPECT_EQ(channel_->drain(), "md5c.cpp.590: MD5AppendDigest failed: -1\n");
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.data(), content);
}

// read_at: the byte offset from which every read fails; hashed and found_hex describe the pieces that
// were read whole before it.
struct ReadFault {
    const char* name;
    long read_at;
    std::string hashed;
    std::string found_hex;
};

TEST(ReadError, DigestOfPiecesBeforeTheErrorAndMinusOne)
{
    const std::string content = "first\n" + kD2 + "third line\n" + std::string(1500, 'x') + "\n" + kD3 + "end\n";
    const long third = static_cast<long>(6 + kD2.size());
    const long longline = third + 11;
    const std::string d2 = "f0e0d0c0b0a090807060504030201000";
    const ReadFault cases[] = {
        {"at the first byte", 0, "", ""},
        {"inside the first line", 3, "", ""},
        {"at a line boundary", third, "first\n", d2},
        {"inside a line", third + 4, "first\n", d2},
        {"inside a long line, after one whole piece", longline + 1200, "first\nthird line\n" + std::string(1023, 'x'),
         d2},
        {"at the end of the file", static_cast<long>(content.size()),
         "first\nthird line\n" + std::string(1500, 'x') + "\nend\n", "a1b2c3d4e5f60718293a4b5c6d7e8f90"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int keyed : {0, 1}) {
            SCOPED_TRACE(keyed);
            FailingStream::Faults faults;
            faults.read_at = c.read_at;
            FailingStream s(content, faults);
            Guarded digest(16), found_digest(16);
            int found = 7;
            EXPECT_EQ(MD5TextFileDigest(s.fp(), keyed, digest.data(), found_digest.data(), &found), -1);
            EXPECT_EQ(hex(digest.data(), 16), hex(expected_digest(c.hashed, keyed)));
            EXPECT_EQ(found, c.found_hex.empty() ? 0 : 1);
            EXPECT_EQ(hex(found_digest.data(), 16), c.found_hex.empty() ? hex(untouched_fill()) : c.found_hex);

            auto ref = reference_file_digest(s.fp(), keyed ? keys().b.data() : nullptr, untouched_fill());
            EXPECT_EQ(ref.rc, -1);
            EXPECT_EQ(hex(ref.digest), hex(digest.data(), 16));
            EXPECT_EQ(ref.found, found);

            EXPECT_EQ(MD5VerifyDigest(s.fp(), keyed), -1);
            EXPECT_EQ(MD5AppendDigest(s.fp(), keyed), -1);
            EXPECT_EQ(s.close(), 0);
            EXPECT_EQ(s.data(), content);
        }
    }
}

// ---- Without a key table (own process: the table is loaded once per process) ----

[[noreturn]] void exit_with(const std::string& failures)
{
    if (!failures.empty()) std::fprintf(stderr, "%s", failures.c_str());
    std::fflush(stderr);
    ::_exit(failures.empty() ? 0 : 1);
}

void keyless_file_operations()
{
    ::setenv("VMANGLE_KEY_FILE", "/nonexistent-vmangle-test-dir/absent.keyblocks", 1);
    std::string failures;
    auto check = [&](bool ok, const char* what) {
        if (!ok) failures += std::string(what) + "\n";
    };
    {
        const std::string content = "text\n" + kD1 + "more\n";
        TempFile f(content);
        Guarded digest(16), found_digest(16);
        const auto before = digest.contents();
        int found = 7;
        check(MD5TextFileDigest(f.fp(), 1, digest.data(), found_digest.data(), &found) == -1, "digest keyed: -1");
        check(digest.contents() == before && found_digest.contents() == before && found == 7,
              "digest keyed: outputs untouched");
        {
            DebugChannel channel;
            check(MD5AppendDigest(f.fp(), 1) == -1, "append keyed: -1");
            check(channel.drain() == "md5c.cpp.586: MD5AppendDigest failed: -1\n", "append keyed: report 586");
        }
        check(f.contents() == content, "append keyed: file unchanged");
        check(MD5VerifyDigest(f.fp(), 1) == -1, "verify keyed: -1");

        // Plain mode needs no keys.
        Digest plain{}, plain_found{};
        check(MD5TextFileDigest(f.fp(), 0, plain.data(), plain_found.data(), &found) == 0, "digest plain: 0");
        check(plain == ossl_md5({"text\nmore\n"}) && found == 1, "digest plain: value");
        check(MD5AppendDigest(f.fp(), 0) == 0 && MD5VerifyDigest(f.fp(), 0) == 0, "append plain verifies");
        f.close();
        check(f.contents() == content + digest_line(ossl_md5({"text\nmore\n"})), "file after plain append");
        check(VMangleKeysReady(nullptr, 0) == -1, "key table unavailable");
    }
    exit_with(failures);
}

TEST(FileDigestWithoutKeys, KeyedOperationsFailAndTouchNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(keyless_file_operations(), ::testing::ExitedWithCode(0), "");
}

// ---- Other writers ----

// Another process's descriptor on the same file, opened for appending as `>>` does.
class OtherWriter {
public:
    explicit OtherWriter(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_APPEND)) {}
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;
    ~OtherWriter() { ::close(fd_); }
    void append(std::string_view s) const
    {
        ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void truncate(off_t length) const { ASSERT_EQ(::ftruncate(fd_, length), 0); }
    // In place, through a descriptor of its own: pwrite on an O_APPEND one appends on Linux.
    void replace_last_byte(char c, off_t length) const
    {
        int fd = ::open(path_.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, &c, 1, length - 1), 1);
        ::close(fd);
    }

private:
    std::string path_;
    int fd_;
};

const std::regex kReport("md5c\\.cpp\\.(\\d+): MD5AppendDigest failed: -1\n");

// The sites of every append report in `reports`, in order.
std::vector<int> report_sites(const std::string& reports)
{
    std::vector<int> sites;
    for (std::sregex_iterator it(reports.begin(), reports.end(), kReport), end; it != end; ++it)
        sites.push_back(std::stoi((*it)[1]));
    return sites;
}

enum class Moment { kAtEndOfReadPass, kBeforeWrite };

struct Change {
    const char* name;
    const char* content;
    Moment moment;
    std::function<void(const OtherWriter&, off_t length)> change;
    std::string after;  // the file afterwards: as the other writer left it
};

void PrintTo(const Change& c, std::ostream* os)
{
    *os << c.name;
}

class AppendWhileTheFileChanges : public WithChannel<::testing::TestWithParam<std::tuple<Change, Buffering>>> {};

TEST_P(AppendWhileTheFileChanges, FailsAndLeavesTheFileAsTheOtherWriterLeftIt)
{
    const auto& [c, buffering] = GetParam();
    const std::string content = c.content;
    TempFile f(content);
    set_buffering(f.fp(), buffering);
    OtherWriter other(f.path());
    auto& hook = c.moment == Moment::kAtEndOfReadPass ? moments::at_end : moments::before_write;
    hook = {f.fp(), [&] { c.change(other, static_cast<off_t>(content.size())); }};

    EXPECT_EQ(MD5AppendDigest(f.fp(), 0), -1);
    EXPECT_TRUE(hook.ran);
    // A change right before the write is met by the line, which then stays where it landed: reported
    // once, as kept.
    const auto sites = c.moment == Moment::kBeforeWrite ? std::vector<int>{601} : std::vector<int>{592};
    EXPECT_EQ(report_sites(channel_->drain()), sites);
    EXPECT_EQ(f.contents(), c.after);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(f.contents(), c.after);
}

// The same on a descriptor in append mode, as the tool appends: the library's reads then are preads,
// and its write a write.
class AppendOnADescriptorWhileTheFileChanges : public WithChannel<::testing::TestWithParam<Change>> {};

TEST_P(AppendOnADescriptorWhileTheFileChanges, FailsAndLeavesTheFileAsTheOtherWriterLeftIt)
{
    const Change& c = GetParam();
    const std::string content = c.content;
    TempFile f(content);
    FILE* fp = std::fopen(f.path().c_str(), "a+");  // only its descriptor is used
    ASSERT_NE(fp, nullptr);
    OtherWriter other(f.path());
    auto& hook = c.moment == Moment::kAtEndOfReadPass ? moments::at_end : moments::before_write;
    hook = {fp, [&] { c.change(other, static_cast<off_t>(content.size())); }};
    EXPECT_EQ(vmangle_internal_append_fd(fileno(fp), 0, 0, nullptr), -1);
    EXPECT_TRUE(hook.ran);
    const auto sites = c.moment == Moment::kBeforeWrite ? std::vector<int>{601} : std::vector<int>{592};
    EXPECT_EQ(report_sites(channel_->drain()), sites);
    EXPECT_EQ(std::fclose(fp), 0);
    EXPECT_EQ(f.contents(), c.after);
}

std::vector<Change> changes()
{
    auto append = [](std::string s) { return [s](const OtherWriter& w, off_t) { w.append(s); }; };
    auto cut = [](off_t to) { return [to](const OtherWriter& w, off_t) { w.truncate(to); }; };
    auto last_byte = [](const OtherWriter& w, off_t length) { w.replace_last_byte('X', length); };
    const auto end = Moment::kAtEndOfReadPass;
    const auto write = Moment::kBeforeWrite;
    const std::string ours = digest_line(ossl_md5({"one\ntwo\n"}));
    return {
        {"PartialLineAfterTheReadPass", "one\ntwo\n", end, append("partial"), "one\ntwo\npartial"},
        {"WholeLineAfterTheReadPass", "one\ntwo\n", end, append("three\n"), "one\ntwo\nthree\n"},
        {"PartialLineAfterTheReadPassOfAnUnendedFile", "one\ntwo", end, append("partial"), "one\ntwopartial"},
        {"TruncatedToZeroAfterTheReadPass", "one\ntwo\n", end, cut(0), ""},
        {"TruncatedIntoTheTextAfterTheReadPass", "one\ntwo\n", end, cut(5), "one\nt"},
        {"LastByteReplacedAfterTheReadPass", "one\ntwo\n", end, last_byte, "one\ntwoX"},
        {"EmptyFileGrowsAfterTheReadPass", "", end, append("new\n"), "new\n"},
        // Our line lands after the other writer's bytes and stays, stale: cutting it back could take bytes
        // appended meanwhile with it. Glued to an unfinished line, it ends that line's text.
        {"PartialLineRightBeforeTheWrite", "one\ntwo\n", write, append("partial"), "one\ntwo\npartial" + ours},
        {"WholeLineRightBeforeTheWrite", "one\ntwo\n", write, append("three\n"), "one\ntwo\nthree\n" + ours},
        {"TruncatedToZeroRightBeforeTheWrite", "one\ntwo\n", write, cut(0), ours},
        {"PartialLineRightBeforeTheWriteOfAnUnendedFile", "one\ntwo", write, append("partial"),
         "one\ntwopartial\n" + ours},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendOnADescriptorWhileTheFileChanges, ::testing::ValuesIn(changes()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, AppendWhileTheFileChanges,
                         ::testing::Combine(::testing::ValuesIn(changes()),
                                            ::testing::Values(Buffering::kFull, Buffering::kNone)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Buffering::kFull ? "Buffered" : "Unbuffered");
                         });

// A write fails on the file size limit, lowered right before it (after the append's own look at the
// limit), with `room` bytes of the line written, and another process appends a line: right after the
// failed write, or right before the file is cut if it ever is (else after the call). It keeps its
// line, and our part stays where it got in, reported: a cut could take a line appended between a look
// at the file and the cut with it.
enum class OtherAppends { kAfterFailedWrite, kBeforeCut };

class FailedAppendWhileAnotherAppends
    : public WithChannel<::testing::TestWithParam<std::tuple<rlim_t, Buffering, OtherAppends>>> {};

TEST_P(FailedAppendWhileAnotherAppends, KeepsTheOtherWritersLine)
{
    const auto [room, buffering, when] = GetParam();
    const std::string content = "line one\nline two\n";
    const std::string ours = digest_line(ossl_md5({content}));
    const std::string theirs = "appended by another process\n";
    TempFile f(content);
    set_buffering(f.fp(), buffering);
    OtherWriter other(f.path());
    std::optional<FileSizeLimit> limit;
    moments::before_write = {f.fp(), [&] { limit.emplace(content.size() + room); }};
    auto& hook = when == OtherAppends::kAfterFailedWrite ? moments::after_failed_write : moments::before_cut;
    hook = {f.fp(), [&] {
                // The other process is not bound by our limit.
                rlimit r{};
                ::getrlimit(RLIMIT_FSIZE, &r);
                rlimit lifted = r;
                lifted.rlim_cur = RLIM_INFINITY;
                ::setrlimit(RLIMIT_FSIZE, &lifted);
                other.append(theirs);
                ::setrlimit(RLIMIT_FSIZE, &r);
            }};
    const int rc = MD5AppendDigest(f.fp(), 0);
    const int error = errno;
    limit.reset();
    if (!hook.ran) other.append(theirs);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EFBIG);
    EXPECT_TRUE(moments::before_write.ran);
    // One report: kept when bytes of the line got in, else the failing write's or flush's own.
    const auto sites = report_sites(channel_->drain());
    ASSERT_EQ(sites.size(), 1u);
    if (room > 0)
        EXPECT_EQ(sites[0], 601);
    else
        EXPECT_TRUE(sites[0] == 594 || sites[0] == 599) << sites[0];
    const std::string expect = content + ours.substr(0, room) + theirs;
    EXPECT_EQ(f.contents(), expect);
    f.close();
    EXPECT_EQ(f.contents(), expect);
}

INSTANTIATE_TEST_SUITE_P(Rooms, FailedAppendWhileAnotherAppends,
                         ::testing::Combine(::testing::Values(rlim_t{0}, rlim_t{1}, rlim_t{30}, rlim_t{60}),
                                            ::testing::Values(Buffering::kFull, Buffering::kNone),
                                            ::testing::Values(OtherAppends::kAfterFailedWrite,
                                                              OtherAppends::kBeforeCut)),
                         [](const auto& info) {
                             return "Room" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Buffering::kFull ? "Buffered" : "Unbuffered") +
                                    (std::get<2>(info.param) == OtherAppends::kBeforeCut ? "BeforeACut"
                                                                                         : "AfterTheFailedWrite");
                         });

// The same on a descriptor, where the line is written with write until it is all written or a write
// fails: another process appends right after the failed write.
class FailedAppendOnADescriptorWhileAnotherAppends : public WithChannel<::testing::TestWithParam<rlim_t>> {};

TEST_P(FailedAppendOnADescriptorWhileAnotherAppends, KeepsTheOtherWritersLine)
{
    const rlim_t room = GetParam();
    const std::string content = "line one\nline two\n";
    const std::string ours = digest_line(ossl_md5({content}));
    const std::string theirs = "appended by another process\n";
    TempFile f(content);
    FILE* fp = std::fopen(f.path().c_str(), "r+");  // not in append mode: the library switches it on
    ASSERT_NE(fp, nullptr);
    OtherWriter other(f.path());
    std::optional<FileSizeLimit> limit;
    moments::before_write = {fp, [&] { limit.emplace(content.size() + room); }};
    moments::after_failed_write = {fp, [&] {
                                       limit.reset();
                                       other.append(theirs);
                                   }};
    errno = 0;
    const int rc = vmangle_internal_append_fd(fileno(fp), 0, 0, nullptr);
    const int error = errno;
    limit.reset();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EFBIG);
    EXPECT_TRUE(moments::after_failed_write.ran);
    EXPECT_EQ(report_sites(channel_->drain()), (std::vector<int>{room > 0 ? 601 : 594}));
    EXPECT_EQ(f.contents(), content + ours.substr(0, room) + theirs);
    EXPECT_EQ(fcntl(fileno(fp), F_GETFL) & O_APPEND, 0);
    std::fclose(fp);
}

INSTANTIATE_TEST_SUITE_P(Rooms, FailedAppendOnADescriptorWhileAnotherAppends,
                         ::testing::Values(rlim_t{0}, rlim_t{1}, rlim_t{30}, rlim_t{60}),
                         [](const auto& info) { return "Room" + std::to_string(info.param); });

// Another writer's line is unfinished when ours lands after it, and it finishes it right before the
// file is cut if it ever is (else after the call): its line keeps every byte, with ours inside.
TEST_F(FileDigestReports, GluedLineStaysAndTheUnfinishedLineKeepsItsEnd)
{
    const std::string content = "one\ntwo\n";
    TempFile f(content);
    OtherWriter other(f.path());
    moments::before_write = {f.fp(), [&] { other.append("partial"); }};
    moments::before_cut = {f.fp(), [&] { other.append(" line\n"); }};
    const int rc = MD5AppendDigest(f.fp(), 0);
    if (!moments::before_cut.ran) other.append(" line\n");
    moments::before_write = moments::before_cut = {};
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(report_sites(channel_->drain()), (std::vector<int>{601}));
    EXPECT_EQ(f.contents(), content + "partial" + digest_line(ossl_md5({content})) + " line\n");
}

// A real race, bounded in time: another thread appends numbered lines with its own descriptor while
// appends run one after another. No line of the other writer may be lost or cut, and no digest line may
// be glued to one: every line of the file is the text, one of the other writer's lines, a digest line or
// an empty line. The last: a read can see another writer's line half-written (the kernel makes a write
// visible a page at a time), so the digest pass takes it for an unfinished last line and the append
// ends it first; that line feed lands after the finished line and stays, since cutting it back could
// take a line appended meanwhile with it.
TEST(AppendRace, AnotherWritersLinesSurviveEveryAppend)
{
    const std::string content = "alpha\nbeta\n";
    TempFile f(content);
    OtherWriter other(f.path());
    std::atomic<bool> stop{false};
    int lines = 0;
    std::thread writer([&] {
        while (!stop) other.append("other " + std::to_string(lines++) + "\n");
    });
    int ok = 0, failed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) (MD5AppendDigest(f.fp(), 0) == 0 ? ok : failed)++;
    stop = true;
    writer.join();
    ASSERT_EQ(MD5AppendDigest(f.fp(), 0), 0);
    EXPECT_EQ(MD5VerifyDigest(f.fp(), 0), 0);

    std::istringstream in(f.contents());
    std::string line;
    int next = 0, digest_lines = 0, blank_lines = 0;
    for (std::string expected : {"alpha", "beta"}) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line, expected);
    }
    while (std::getline(in, line)) {
        unsigned char d[16];
        if (MD5LineToDigest((line + "\n").c_str(), d) == 0)
            ++digest_lines;
        else if (line.empty())
            ++blank_lines;
        else
            ASSERT_EQ(line, "other " + std::to_string(next++));
    }
    EXPECT_EQ(next, lines);
    EXPECT_GE(digest_lines, 1);
    RecordProperty("appends", ok + failed);
    RecordProperty("appends_refused", failed);
    RecordProperty("other_lines", lines);
    RecordProperty("blank_lines", blank_lines);
}

// What the other writers of a race wrote, checked against the file: `writes` holds each writer's
// writes in order. Every write must stand in the file whole and in its writer's order; between them
// the library may have put only whole digest lines and the line feeds that end an unfinished line.
// Returns what does not fit, or an empty string.
std::string other_writes_intact(const std::string& file, const std::string& head,
                                const std::vector<std::vector<std::string>>& writes)
{
    if (file.compare(0, head.size(), head) != 0) return "the text before the race changed";
    std::vector<std::size_t> next(writes.size(), 0);
    std::size_t at = head.size();
    const std::size_t line_len = kPrefix.size() + 48;
    while (at < file.size()) {
        bool matched = false;
        for (std::size_t w = 0; w < writes.size() && !matched; ++w) {
            if (next[w] < writes[w].size() && file.compare(at, writes[w][next[w]].size(), writes[w][next[w]]) == 0) {
                at += writes[w][next[w]++].size();
                matched = true;
            }
        }
        if (matched) continue;
        unsigned char d[16];
        if (file.compare(at, kPrefix.size(), kPrefix) == 0 && at + line_len <= file.size() &&
            file[at + line_len - 1] == '\n' && MD5LineToDigest(file.substr(at, line_len).c_str(), d) == 0)
            at += line_len;
        else if (file[at] == '\n')
            ++at;
        else
            return "at offset " + std::to_string(at) +
                   ", neither a digest line nor the next write of a writer: " + file.substr(at, 40);
    }
    for (std::size_t w = 0; w < writes.size(); ++w)
        if (next[w] != writes[w].size())
            return "writer " + std::to_string(w) + ": " + std::to_string(writes[w].size() - next[w]) + " of " +
                   std::to_string(writes[w].size()) + " writes missing";
    return "";
}

// A real race, bounded in time: two other writers append with descriptors of their own, one writing
// each of its lines in two parts, while appends run one after another on a stream of the same file, in
// rounds on fresh files so that the files stay small and the appends many. Whatever each append
// decides, no byte of the other writers may be lost or changed.
TEST(AppendRace, TwoOtherWritersOneWritingLinesInTwoPartsLoseNothing)
{
    const std::string head = "alpha\nbeta\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int appends = 0, refused = 0, rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        TempFile f(head);
        OtherWriter whole(f.path()), halves(f.path());
        std::vector<std::vector<std::string>> writes(2);
        std::atomic<int> started{0};
        std::atomic<bool> stop{false};
        // A few lines of each writer for every append.
        auto wait_turn = [&](std::size_t lines) {
            while (!stop && lines >= 3 * static_cast<std::size_t>(started.load()) + 3) std::this_thread::yield();
        };
        std::thread a([&] {
            for (int k = 0; !stop; ++k) {
                wait_turn(writes[0].size());
                writes[0].push_back("A" + std::to_string(k) + "\n");
                whole.append(writes[0].back());
            }
        });
        std::thread b([&] {
            for (int k = 0; !stop; ++k) {
                wait_turn(writes[1].size() / 2);
                writes[1].push_back("B" + std::to_string(k) + "-");
                halves.append(writes[1].back());
                writes[1].push_back("b" + std::to_string(k) + "\n");
                halves.append(writes[1].back());
            }
        });
        for (int i = 0; i < 500 && std::chrono::steady_clock::now() < deadline; ++i) {
            started = i + 1;
            if (MD5AppendDigest(f.fp(), 0) != 0) ++refused;
            ++appends;
        }
        stop = true;
        a.join();
        b.join();
        ASSERT_EQ(other_writes_intact(f.contents(), head, writes), "") << "round " << rounds;
    }
    RecordProperty("rounds", rounds);
    RecordProperty("appends", appends);
    RecordProperty("appends_refused", refused);
}

// ---- Locks: the caller's, never the library's ----

// Waits for the process `pid` and gives its exit status, or -1.
int exit_status(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A whole-file write lock on `fd`, set at once or not at all.
bool lock_whole(int fd)
{
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lk) == 0;
}

// A caller that locks the file, appends and goes on writing still holds its lock after the call: a
// second process sees it held by the caller. Record locks belong to the process, so any unlock inside
// the call would drop the caller's lock with it.
TEST(AppendLocks, TheCallersLockStaysHeld)
{
    const std::string head = "alpha\n";
    TempFile f(head);
    ASSERT_TRUE(lock_whole(::fileno(f.fp())));
    ASSERT_EQ(MD5AppendDigest(f.fp(), 0), 0);
    const pid_t caller = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(f.path().c_str(), O_RDWR);
        struct flock lk = {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_GETLK, &lk) != 0) ::_exit(2);
        ::_exit(lk.l_type == F_WRLCK && lk.l_pid == caller && lk.l_start == 0 && lk.l_len == 0 ? 0 : 1);
    }
    EXPECT_EQ(exit_status(pid), 0) << "1: the caller's lock was gone after the append; 2: no F_GETLK";
    EXPECT_EQ(f.contents(), head + digest_line(ossl_md5({head})));
}

// Another process holds the file locked, as an open edit or sign does, and waits for the append before
// it writes again: the call does not wait for the lock, and the other writer's lines are all kept.
TEST(AppendLocks, AnotherProcessesLockIsNotWaitedFor)
{
    const std::string head = "alpha\nbeta\n";
    TempFile f("alpha\n");
    int held[2], go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go[1]);
        const int fd = ::open(f.path().c_str(), O_WRONLY | O_APPEND);
        bool ok = fd >= 0 && lock_whole(fd) && ::write(fd, "beta\n", 5) == 5 && ::write(held[1], "", 1) == 1;
        // Not for ever: an append that waits for the lock gets it after five seconds, and fails the test.
        struct pollfd p = {go[0], POLLIN, 0};
        ok = ok && ::poll(&p, 1, 5000) >= 0 && ::write(fd, "gamma\n", 6) == 6;
        ::_exit(ok ? 0 : 1);
    }
    ::close(held[1]);
    ::close(go[0]);
    char c;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ::close(held[0]);
    EXPECT_EQ(MD5AppendDigest(f.fp(), 0), 0);
    const std::string signed_text = head + digest_line(ossl_md5({head}));
    EXPECT_EQ(f.contents(), signed_text);
    ::close(go[1]);
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(f.contents(), signed_text + "gamma\n");
}

// Two processes append to one file at once, each through a stream of its own and without a lock: an
// append that meets the other's is refused, and one whose line landed after the other's line stays and
// is reported at 601. Nothing is lost: past the text, the file holds one whole digest line for each
// append that succeeded or was reported at 601, and every failed append is reported once. (A read that
// sees the other's line half-written has the parser report it too, and ends the line: an empty line.)
TEST(AppendLocks, UnlockedAppendsFromTwoProcessesLoseNothingAndReportEveryRace)
{
    const std::string head = "alpha\nbeta\n";
    constexpr int kAppends = 300;
    TempFile f(head);
    int gate[2], counts[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(counts), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            DebugChannel channel;
            FILE* fp = std::fopen(f.path().c_str(), "r+");
            char c;
            if (!fp || ::read(gate[0], &c, 1) != 0) ::_exit(100);
            static const std::regex parser_reports("(md5c\\.cpp\\.[0-9]+: MD5LineToDigest failed: -?[0-9]+\n)*");
            int tally[2] = {};  // landed, kept at 601
            bool stray = false;
            for (int i = 0; i < kAppends; ++i) {
                const int r = MD5AppendDigest(fp, 0);
                std::string report = channel.drain();
                std::smatch m;
                std::regex_search(report, m, parser_reports, std::regex_constants::match_continuous);
                report.erase(0, static_cast<std::size_t>(m.length(0)));
                if (r == 0 && report.empty())
                    ++tally[0];
                else if (r == -1 && report == "md5c.cpp.601: MD5AppendDigest failed: -1\n")
                    ++tally[1];
                else if (r != -1 ||
                         !std::regex_match(report, std::regex("md5c\\.cpp\\.(592|603): MD5AppendDigest failed: -1\n")))
                    stray = true;
            }
            ::_exit(::write(counts[1], tally, sizeof tally) == sizeof tally && !stray ? 0 : 1);
        }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    ::close(counts[1]);
    for (pid_t pid : pids) EXPECT_EQ(exit_status(pid), 0) << "a result or report out of place (or 100: no start)";
    int total[2] = {};
    int tally[2];
    while (::read(counts[0], tally, sizeof tally) == sizeof tally)
        for (int k = 0; k < 2; ++k) total[k] += tally[k];
    ::close(counts[0]);
    EXPECT_GT(total[0], 0);

    const std::string file = f.contents();
    ASSERT_EQ(file.compare(0, head.size(), head), 0);
    std::istringstream tail(file.substr(head.size()));
    static const std::regex whole_line("#VMD5_DIGEST=[0-9a-f]{2}( [0-9a-f]{2}){15}");
    int lines = 0;
    for (std::string line; std::getline(tail, line);) {
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, whole_line)) << line;
        ++lines;
    }
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(lines, total[0] + total[1]);
    RecordProperty("landed", total[0]);
    RecordProperty("kept_at_601", total[1]);
}

}  // namespace
