// SPDX-License-Identifier: Apache-2.0
// Key table: the key-file text parser, and loading through the library (each load in a fresh process).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vmangle.h>
#include "keytable.h"
#include "reference.h"
#include "shared/second_table.h"
#include "test_util.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using testutil::as_sv;
using testutil::hex;
using Table = std::array<unsigned char, vmangle::kKeyTableSize>;

// Key bytes with zeros in both blocks: the blocks are fed by length, never as text.
Table sample_table(unsigned seed)
{
    Table t;
    // As 73 is odd, i * 73 takes 128 different values modulo 256. Seed 1 gives t[1] = 253 and seed
    // 2 gives 148, and the two tables differ at every index that is not zeroed below.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<unsigned char>(i * 73 + seed * 151 + 29);
    // The zeros stand at both ends of each 64-byte block, 0 and 63, 64 and 127, and at one place
    // inside each, 10 and 100.
    t[0] = t[10] = t[63] = t[64] = t[100] = t[127] = 0;
    return t;
}

const Table kTable = sample_table(1);
// Built from kTable, and used in turn by the case arrays below. Globals of one file are
// initialised in the order of their definition, so these definitions must keep their order.
const std::string kDigits = hex(kTable.data(), kTable.size());

std::string upper(std::string s)
{
    // The cast keeps a char with a negative value out of toupper, whose behaviour is undefined for
    // it.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The digits as lines of `per_line`, each ended by `eol`.
std::string lines(const std::string& digits, std::size_t per_line, const std::string& eol = "\n")
{
    std::string out;
    // substr stops at the end of the digits, so a last line may be shorter. 128 digits at 64 per
    // line give two lines, each with its eol.
    for (std::size_t i = 0; i < digits.size(); i += per_line) out += digits.substr(i, per_line) + eol;
    return out;
}

std::string spaced(const std::string& digits)
{
    static const char* const gaps[] = {" ", "\t", "", "\n", "  \t ", "\v", "\f", "\r\n", ""};
    std::string out = " \n\t";
    // Digit i is followed by gap i % 9. Nine is odd, so each gap falls inside a byte as well as
    // between two bytes: the single space comes after digit 0, within the first byte, and after
    // digit 9, which ends the fifth.
    for (std::size_t i = 0; i < digits.size(); ++i) out += digits[i] + std::string(gaps[i % std::size(gaps)]);
    return out + "\n \n";
}

// True when `text` shows any run of 8 digits from the key text.
bool shows_key_digits(const std::string& text, const std::string& key_digits)
{
    std::string t = text;
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 256 digits give 249 overlapping windows of 8. Shorter matches do not count, so a mode such
    // as 0600 in a reason is not taken for key text. Adding 8 to i, rather than subtracting it
    // from the size, avoids unsigned wrap-around for short input.
    for (std::size_t i = 0; i + 8 <= key_digits.size(); ++i)
        if (t.find(key_digits.substr(i, 8)) != std::string::npos) return true;
    return false;
}

// The name becomes part of the GoogleTest case name, so it must be unique within its list and hold
// only letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string text;
};

// GoogleTest finds this by overload and prints the name alone, which keeps texts with control or
// zero bytes out of the test output.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

const ParseCase kValidTexts[] = {
    {"OneLowerCaseLine", kDigits},
    {"UpperCase", upper(kDigits)},
    {"MixedCaseLines", lines(kDigits.substr(0, 128), 64) + upper(lines(kDigits.substr(128), 64))},
    {"WhiteSpaceAnywhere", spaced(kDigits)},
    {"NoFinalLineFeed", lines(kDigits, 32).substr(0, 256 + 7)},
    {"CommentLines", "# key table\n#\n" + lines(kDigits.substr(0, 128), 64) +
                         "# between, with digits 0123456789abcdef\n" + lines(kDigits.substr(128), 64) +
                         "# last line without a line feed"},
    {"IndentedComment", " \t# indented comment\n" + lines(kDigits, 64) + "   #ff\n"},
    {"CrLf", "# written on another system\r\n" + lines(kDigits, 64, "\r\n") + "\r\n"},
    {"DigitsSplitInsideAByte", kDigits.substr(0, 3) + "\n" + kDigits.substr(3)},
};

// A refused text and the reason given for it.
struct RefusedCase {
    const char* name;
    std::string text;
    std::string reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

const char kStray[] = ": a character that is neither a hexadecimal digit nor white space";
const std::string kStrayOnLine1 = std::string("line 1") + kStray;

const RefusedCase kInvalidTexts[] = {
    {"Empty", "", "0 hexadecimal digits where 256 are needed"},
    {"OnlyComments", "# nothing here\n  # nor here\n", "0 hexadecimal digits where 256 are needed"},
    {"OneDigitShort", kDigits.substr(0, 255), "255 hexadecimal digits where 256 are needed"},
    {"OneDigitOver", kDigits + "a", "more than 256 hexadecimal digits"},
    {"OneByteOver", lines(kDigits, 64) + "00\n", "more than 256 hexadecimal digits"},
    {"HalfTheTable", kDigits.substr(0, 128), "128 hexadecimal digits where 256 are needed"},
    {"StrayLetter", kDigits.substr(0, 100) + "g" + kDigits.substr(100), kStrayOnLine1},
    {"StrayLetterOnLine3", "# key\n" + lines(kDigits.substr(0, 64), 64) + "g" + kDigits.substr(64),
     std::string("line 3") + kStray},
    {"HashAfterDigitsOnALine", kDigits + " # not a comment\n", kStrayOnLine1},
    {"HashCommentMidLine", kDigits.substr(0, 64) + "#" + kDigits.substr(64), kStrayOnLine1},
    {"HexPrefix", "0x" + kDigits, kStrayOnLine1},
    {"ColonSeparators", kDigits.substr(0, 2) + ":" + kDigits.substr(2), kStrayOnLine1},
    {"NulByte", kDigits.substr(0, 128) + std::string(1, '\0') + kDigits.substr(128), kStrayOnLine1},
    {"HighByte", kDigits + "\xe9", kStrayOnLine1},
};

class ValidKeyText : public ::testing::TestWithParam<ParseCase> {};
class InvalidKeyText : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ValidKeyText, GivesTheTable)
{
    const std::string& text = GetParam().text;
    Table table{};
    // If the parser refuses without writing a reason, this text shows up in the failure message.
    char why[256] = "untouched";
    ASSERT_EQ(vmangle::parse_key_text(text.data(), text.size(), table.data(), why, sizeof why), 0) << why;
    EXPECT_EQ(hex(table), kDigits);
}

TEST_P(InvalidKeyText, IsRefusedWithAReasonThatShowsNoKeyDigit)
{
    const std::string& text = GetParam().text;
    Table table{};
    char why[256];
    std::memset(why, 'X', sizeof why);
    ASSERT_EQ(vmangle::parse_key_text(text.data(), text.size(), table.data(), why, sizeof why), -1);
    const std::string reason(why, strnlen(why, sizeof why));
    ASSERT_LT(reason.size(), sizeof why) << "not terminated";
    EXPECT_EQ(reason, GetParam().reason);
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_FALSE(shows_key_digits(reason, kDigits)) << reason;

    // A short buffer gets the reason's beginning, terminated, and nothing past it.
    testutil::Guarded small(6, 'X');
    ASSERT_EQ(vmangle::parse_key_text(text.data(), text.size(), table.data(), small.chars(), small.size()), -1);
    EXPECT_EQ(std::string(small.chars()), reason.substr(0, 5));
    EXPECT_TRUE(small.guards_intact());
}

// Shared by both instantiations; without it the cases would be numbered rather than named.
auto case_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(KeyTable, ValidKeyText, ::testing::ValuesIn(kValidTexts), case_name);
INSTANTIATE_TEST_SUITE_P(KeyTable, InvalidKeyText, ::testing::ValuesIn(kInvalidTexts), case_name);

// Replaces `path` at once by a file holding `text` with exactly `mode`.
bool replace_file(const std::string& path, const std::string& text, mode_t mode)
{
    // The text goes to a neighbouring file first and rename swaps it in, so the path holds either
    // the old file or the complete new one. Both names are in the same directory, as rename does
    // not work across file systems.
    const std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the stream is closed even after a short write, and because
    // buffered data may fail only then. chmod sets the mode outright, since the umask limits what
    // fopen creates.
    return std::fclose(f) == 0 && written && chmod(tmp.c_str(), mode) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}

// Key files in a private directory, removed afterwards. The library loads its table once per process,
// so every load happens in a forked child (this process never makes a keyed call) that reports its
// findings on standard error and exits 0 only when there were none.
class KeyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vmangle-keys-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl must be a writable array, and it creates the
        // directory with mode 0700.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                const std::string path = dir_ + "/" + name;
                // rmdir fails on anything but an empty directory, and unlink then takes the files.
                // A directory with contents survives both, so a test that nests directories has to
                // remove them itself.
                if (rmdir(path.c_str()) != 0) unlink(path.c_str());
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
    }

    // Writes `text` to `name` in the directory with exactly `mode`; returns the path.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        const std::string p = path(name);
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the test goes on.
        if (!replace_file(p, text, mode)) ADD_FAILURE() << "cannot write " << p;
        return p;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// Runs `body` in a forked child with VMANGLE_KEY_FILE set to `key_file`; `body` returns its findings.
#define EXPECT_IN_CHILD(key_file, ...)                                                \
    EXPECT_EXIT(                                                                      \
        {                                                                             \
            setenv("VMANGLE_KEY_FILE", std::string(key_file).c_str(), 1);             \
            const std::string findings = std::function<std::string()>(__VA_ARGS__)(); \
            std::fputs(findings.c_str(), stderr);                                     \
            std::fflush(stderr);                                                      \
            std::_Exit(findings.empty() ? 0 : 1);                                     \
        },                                                                            \
        ::testing::ExitedWithCode(0), "")

// The finishing function is a parameter so that the same steps serve both keyed variants. It needs
// the key table and aborts the process when there is none, so call this only in a child.
std::string keyed_hex(void (*finish)(unsigned char*, MD5Context*), const char* msg)
{
    MD5Context c;
    QK_MD5Init(&c);
    QK_MD5Update(&c, reinterpret_cast<const unsigned char*>(msg), static_cast<uint32_t>(std::strlen(msg)));
    unsigned char d[16];
    finish(d, &c);
    return hex(d, 16);
}

// Findings when the keyed digests of a few messages are not those under `table`.
std::string check_keyed_under(const Table& table)
{
    std::string findings;
    // The last message has 68 characters. Its first 64 fill a block that is compressed before any
    // key byte arrives, and the key block then starts at offset 4 of the next one. The empty
    // message leaves the key block as the only input.
    const char* const messages[] = {"", "abc", "more than one block: the key block is not the first to be compressed"};
    for (const char* msg : messages) {
        // The expected value comes from a separate MD5 over the message followed by 64 table
        // bytes: the second half of the table here, the first half for list_mode_bits. The view
        // carries its length, as both halves contain zeros.
        if (keyed_hex(check_system_time, msg) != hex(testutil::ossl_md5({msg, as_sv(table.data() + 64, 64)})))
            findings += std::string("check_system_time(\"") + msg + "\") is not MD5(msg || KEY_BLOCK_B)\n";
        if (keyed_hex(list_mode_bits, msg) != hex(testutil::ossl_md5({msg, as_sv(table.data(), 64)})))
            findings += std::string("list_mode_bits(\"") + msg + "\") is not MD5(msg || KEY_BLOCK_A)\n";
    }
    return findings;
}

// Findings when VMangleKeysReady does not refuse `path` with a proper reason containing `needle`.
std::string check_refused(const std::string& path, const std::string& needle, const std::string& key_digits)
{
    char why[512];
    // The filler makes an unterminated reason visible: strnlen then returns the whole buffer size.
    std::memset(why, 'X', sizeof why);
    if (VMangleKeysReady(why, sizeof why) != -1) return "the key table is ready\n";
    const std::string reason(why, strnlen(why, sizeof why));
    std::string findings;
    if (reason.size() == sizeof why) return "the reason is not terminated\n";
    // A match at position 0 is required, so the reason has to open with the very path that was
    // configured.
    if (reason.rfind("key file " + path + ": ", 0) != 0) findings += "the reason does not begin with the path\n";
    if (reason.find(needle) == std::string::npos) findings += "the reason does not mention " + needle + "\n";
    if (reason.find('\n') != std::string::npos) findings += "the reason is more than one line\n";
    if (shows_key_digits(reason, key_digits)) findings += "the reason shows key digits\n";
    return findings.empty() ? "" : findings + "reason: " + reason + "\n";
}

TEST_F(KeyFile, AcceptedModesLoadTheTable)
{
    // Execute bits grant nothing on a file that is only read: others' and the group's are left alone.
    for (mode_t mode : {0600, 0640, 0400, 0440, 0601, 0611, 0610, 0751}) {
        // Names the mode in octal if the child fails; otherwise the loop would not show which one
        // it was.
        SCOPED_TRACE(::testing::Message() << std::oct << mode);
        const std::string file = write("keys", lines(kDigits, 64), mode);
        EXPECT_IN_CHILD(file, [] {
            char why[256] = "";
            if (VMangleKeysReady(why, sizeof why) != 0) return std::string("refused: ") + why + "\n";
            return check_keyed_under(kTable);
        });
    }
}

TEST_F(KeyFile, FirstKeyedCallLoadsTheTable)
{
    const std::string file = write("keys", "# test table\n" + lines(upper(kDigits), 32, "\r\n"));
    EXPECT_IN_CHILD(file, [] {
        // The keyed digests must come before any VMangleKeysReady call, or the table would already
        // be loaded and the finishing functions' own loading would go untested. A failed load here
        // aborts the child, which also fails the expectation.
        std::string findings = check_keyed_under(kTable);
        if (VMangleKeysReady(nullptr, 0) != 0) findings += "not ready after a keyed call\n";
        return findings;
    });
}

TEST_F(KeyFile, ModesThatOthersMayUseOrTheGroupMayWriteAreRefused)
{
    // Each mode lets others read or write, as 0604 does, or the group write, as 0620 does. None of
    // them is 0600, so finding that number in the reason means that the advice is there, not just
    // the file's own mode.
    for (mode_t mode : {0644, 0604, 0602, 0606, 0660, 0620, 0666, 0777}) {
        SCOPED_TRACE(::testing::Message() << std::oct << mode);
        const std::string file = write("keys", kDigits, mode);
        EXPECT_IN_CHILD(file, [file] { return check_refused(file, "0600", kDigits); });
    }
}

TEST_F(KeyFile, OwnerMustBeTheEffectiveUserOrRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    constexpr uid_t kNobody = 65534;
    const std::string by_root = write("by-root", kDigits);
    EXPECT_IN_CHILD(by_root, [] {
        char why[256] = "";
        return VMangleKeysReady(why, sizeof why) == 0 ? std::string() : std::string("refused: ") + why + "\n";
    });

    const std::string by_nobody = write("by-nobody", kDigits);
    ASSERT_EQ(chown(by_nobody.c_str(), kNobody, 0), 0);
    // The child still runs as root and could read the file, so this refusal rests on the owner
    // alone: uid 65534 is neither the effective user nor root.
    EXPECT_IN_CHILD(by_nobody, [by_nobody] { return check_refused(by_nobody, "owned by uid 65534", kDigits); });

    // The same file is the key file of a process whose effective user is its owner. The real user
    // changes too: without secure_getenv and issetugid, differing ids keep VMANGLE_KEY_FILE unread.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    EXPECT_IN_CHILD(by_nobody, [] {
        // The switch has to precede the first load, because the outcome of that load stands for
        // the rest of the process.
        if (setreuid(kNobody, kNobody) != 0) return std::string("cannot become uid 65534\n");
        char why[256] = "";
        return VMangleKeysReady(why, sizeof why) == 0 ? std::string() : std::string("refused: ") + why + "\n";
    });
}

TEST_F(KeyFile, UnusableFilesAreRefusedWithTheirPath)
{
    // 200 good digits come before the bad letters, so the parser has real key text in hand when it
    // refuses.
    const std::string malformed = kDigits.substr(0, 200) + "zz" + kDigits.substr(200);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing", path("absent")},
        {"directory", dir_},
        {"malformed", write("malformed", malformed)},
        {"one digit short", write("short", kDigits.substr(0, 255))},
        {"empty", write("empty", "")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The causes differ from case to case, so no particular wording is asked for. What remains
        // is the refusal, the path at the start, a single line and no key digits.
        EXPECT_IN_CHILD(k.path, [&k] { return check_refused(k.path, "", kDigits); });
    }
}

// The entries of a /proc/self directory listing or lines of a /proc/self file: what the process holds.
std::size_t count_entries(const char* dir)
{
    // The count includes "." and "..", and for /proc/self/fd the descriptor that opendir itself
    // holds. These are the same on each call, so only the difference between two counts means
    // anything.
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::size_t count_lines(const char* file)
{
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Memcheck and the sanitizers map memory of their own while the process runs.
bool tool_maps_memory()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    const char* preload = std::getenv("LD_PRELOAD");
    // Valgrind puts its vgpreload libraries into LD_PRELOAD, which is how a run under it is
    // recognised.
    return preload && std::strstr(preload, "vgpreload");
#endif
}

// Every way a load ends closes the key file, and a refused load leaves no mapping behind.
TEST_F(KeyFile, LoadsLeaveNoDescriptorOrMappingBehind)
{
    const struct {
        const char* name;
        std::string path;
        bool loads;
    } cases[] = {
        {"accepted", write("good", kDigits), true},
        {"missing", path("absent"), false},
        {"directory", dir_, false},
        {"mode 0644", write("open", kDigits, 0644), false},
        {"over the size limit", write("large", kDigits + std::string(16384, '\n')), false},
        {"malformed", write("malformed", kDigits.substr(0, 200) + "zz" + kDigits.substr(200)), false},
        {"empty", write("empty", ""), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_IN_CHILD(k.path, [&k] {
            // Both counts are taken before the first call that loads, as later calls in the same
            // child would have nothing left to measure.
            const std::size_t fds = count_entries("/proc/self/fd");
            const std::size_t maps = count_lines("/proc/self/maps");
            std::string findings;
            if ((VMangleKeysReady(nullptr, 0) == 0) != k.loads) findings += "the load ended otherwise\n";
            if (count_entries("/proc/self/fd") != fds) findings += "a descriptor stayed open\n";
            // A successful load keeps a mapping for its table, so only refused loads have to
            // return to the earlier count.
            if (!k.loads && !tool_maps_memory() && count_lines("/proc/self/maps") != maps)
                findings += "a mapping stayed\n";
            return findings;
        });
    }
}

TEST_F(KeyFile, UnreadableFileIsRefused)
{
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
    const std::string file = write("keys", kDigits, 0000);
    EXPECT_IN_CHILD(file, [file] { return check_refused(file, "", kDigits); });
}

TEST_F(KeyFile, ReasonIsCutToTheBufferAndTerminated)
{
    const std::string file = path("absent-with-a-rather-long-name-to-cut");
    EXPECT_IN_CHILD(file, [] {
        char full[1024];
        if (VMangleKeysReady(full, sizeof full) != -1) return std::string("the key table is ready\n");
        const std::string reason = full;
        std::string findings;
        for (std::size_t len :
             {std::size_t{1}, std::size_t{2}, std::size_t{9}, reason.size(), reason.size() + 1, reason.size() + 40}) {
            testutil::Guarded why(len, 'X');
            if (VMangleKeysReady(why.chars(), len) != -1) findings += "ready on a later call\n";
            const std::string got(why.chars(), strnlen(why.chars(), len));
            if (got.size() == len || got != reason.substr(0, len - 1))
                findings += "why_len " + std::to_string(len) + " gave \"" + got + "\"\n";
            if (!why.guards_intact()) findings += "why_len " + std::to_string(len) + " wrote outside the buffer\n";
        }
        testutil::Guarded none(0);
        if (VMangleKeysReady(none.chars(), 0) != -1 || !none.guards_intact()) findings += "why_len 0 wrote\n";
        if (VMangleKeysReady(nullptr, 64) != -1) findings += "why NULL is not -1\n";
        return findings;
    });
}

TEST_F(KeyFile, ReasonShowsAnAwkwardPathOnOneLineWithItsCause)
{
    const std::string odd = path("a\nb\tc\033[31md");
    EXPECT_IN_CHILD(odd, [this] {
        char why[512];
        if (VMangleKeysReady(why, sizeof why) != -1) return std::string("the key table is ready\n");
        const std::string want = "key file " + dir_ + "/a\\nb\\tc\\033[31md: cannot open: " + std::strerror(ENOENT);
        return std::string(why) == want ? "" : std::string("reason: ") + why + "\n";
    });

    // A loose key file 4000 bytes deep: the reason keeps the path's ends and the whole advice.
    std::string deep = dir_;
    std::vector<std::string> dirs;
    while (deep.size() < 3800) {
        deep += "/" + std::string(190, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        dirs.push_back(deep);
    }
    const std::string file = deep + "/" + std::string(3999 - deep.size(), 'k');
    ASSERT_EQ(file.size(), 4000u);
    ASSERT_TRUE(replace_file(file, kDigits, 0644));
    EXPECT_IN_CHILD(file, [this] {
        char why[512];
        if (VMangleKeysReady(why, sizeof why) != -1) return std::string("the key table is ready\n");
        const std::string reason = why, advice =
                                            "kkk: mode 0644 lets others read or write it or its group "
                                            "write it; make it mode 0600 or 0640";
        std::string findings;
        if (reason.rfind("key file " + dir_ + "/ddd", 0) != 0) findings += "the path's beginning is lost\n";
        if (reason.find("...") == std::string::npos) findings += "no sign of shortening\n";
        if (reason.size() < advice.size() || reason.compare(reason.size() - advice.size(), advice.size(), advice) != 0)
            findings += "the cause is lost\n";
        if (reason.size() > 511) findings += "too long\n";
        return findings.empty() ? "" : findings + "reason: " + reason + "\n";
    });
    unlink(file.c_str());
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) rmdir(d->c_str());
}

TEST_F(KeyFile, TableIsNotReloadedWhenTheFileChanges)
{
    const std::string file = write("keys", lines(kDigits, 64));
    EXPECT_IN_CHILD(file, [file] {
        if (VMangleKeysReady(nullptr, 0) != 0) return std::string("first load refused\n");
        std::string findings;
        // The replacement is a valid file with another table, so a reload would succeed quietly
        // and only the digests would give it away. The later steps, a file that would be refused
        // and then none at all, would make a reload abort the child.
        if (!replace_file(file, hex(sample_table(2).data(), vmangle::kKeyTableSize), 0600)) findings += "no rewrite\n";
        findings += check_keyed_under(kTable);
        if (!replace_file(file, "not a key file", 0644)) findings += "no rewrite\n";
        findings += check_keyed_under(kTable);
        unlink(file.c_str());
        findings += check_keyed_under(kTable);
        if (VMangleKeysReady(nullptr, 0) != 0) findings += "no longer ready\n";
        return findings;
    });
}

TEST_F(KeyFile, KeyedFinishAbortsWithTheReasonWhenTheTableIsUnavailable)
{
    const std::string missing = path("absent");
    const std::string loose = write("loose", kDigits, 0644);
    const struct {
        const char* name;
        void (*finish)(unsigned char*, MD5Context*);
        std::string file;
        std::string reason;
    } cases[] = {
        {"check_system_time, missing file", check_system_time, missing, "key file " + missing + ": "},
        {"list_mode_bits, missing file", list_mode_bits, missing, "key file " + missing + ": "},
        {"check_system_time, mode 0644", check_system_time, loose, "key file " + loose + ": [^\n]*0600"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // EXPECT_IN_CHILD expects a normal exit, so the death test is written out here: the child
        // must die by SIGABRT with a single line on standard error. k.reason becomes part of the
        // regular expression, which is why the last case can hold a pattern of its own.
        EXPECT_EXIT(
            {
                setenv("VMANGLE_KEY_FILE", k.file.c_str(), 1);
                keyed_hex(k.finish, "abc");
            },
            ::testing::KilledBySignal(SIGABRT), "^libVmangle: [^\n]*" + k.reason + "[^\n]*\n$");
    }
}

// Whether this process may lock as much memory as the key loader's mapping (the table's page and room
// for a key file of the largest size): the same mlock, tried on a mapping of its own.
bool may_lock_the_loaders_mapping()
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t len = (vmangle::kKeyTableSize + vmangle::kKeyFileMaxSize + 1 + page - 1) / page * page;
    void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    const bool locked = mlock(map, len) == 0;
    munmap(map, len);
    return locked;
}

// Findings when the loaded table is anywhere but at the start of a page of its own, or when that page
// would go into a core dump, can be written, or (with `locked`) is not locked in memory. Every copy of
// the table in readable anonymous memory counts, except the test's own.
std::string check_table_page(const Table& own, bool locked)
{
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps) return "no /proc/self/smaps\n";
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::string findings, line, name;
    uintptr_t start = 0, end = 0, hit = 0;
    bool readable = false, anonymous = false;
    int hits = 0;
    while (std::getline(smaps, line)) {
        unsigned long long from, to, inode;
        char perms[5];
        if (std::sscanf(line.c_str(), "%llx-%llx %4s %*s %*s %llu", &from, &to, perms, &inode) == 4) {
            start = from;
            end = to;
            readable = perms[0] == 'r';
            const std::size_t slash = line.find_first_of("/[");
            name = slash == std::string::npos ? "" : line.substr(slash);
            // Not the kernel's own [vvar] pages: they fault when read past what they map.
            anonymous = inode == 0 && name.rfind("[v", 0) != 0;
            hit = 0;
            if (!readable || !anonymous) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(start);
            const auto* const stop = reinterpret_cast<const unsigned char*>(end);
            for (; (p = static_cast<const unsigned char*>(
                        memmem(p, static_cast<std::size_t>(stop - p), own.data(), own.size())));
                 ++p) {
                if (p == own.data()) continue;
                ++hits;
                hit = reinterpret_cast<uintptr_t>(p);
                if (hit != start || end - start != page)
                    findings += "a copy of the table at offset " + std::to_string(hit - start) + " of a " +
                                std::to_string(end - start) + "-byte mapping " + name + "\n";
                else if (perms[1] != '-')
                    findings += std::string("the table's page can be written: ") + perms + "\n";
            }
        } else if (hit && line.rfind("VmFlags:", 0) == 0) {
            const std::string flags = line + " ";
#if VMANGLE_HAVE_MADV_DONTDUMP
            if (flags.find(" dd ") == std::string::npos)
                findings += "the table's page is not left out of core dumps: " + line + "\n";
#endif
            if (locked && flags.find(" lo ") == std::string::npos)
                findings += "the table's page is not locked in memory: " + line + "\n";
            hit = 0;
        }
    }
    if (hits == 0) findings += "the loaded table was not found\n";
    return findings;
}

// Drops CAP_IPC_LOCK from the effective set, so that RLIMIT_MEMLOCK binds root too. False when the
// capability calls fail.
bool drop_memory_lock_capability()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// The page the table lives on is read-only once loaded, locked in memory where the process may lock
// that much (as root, always), and left out of core dumps; a process that may lock nothing (no
// capability, RLIMIT_MEMLOCK 0) loads the table all the same, on a read-only page.
TEST_F(KeyFile, TableLivesAloneOnAReadOnlyLockedPageLeftOutOfCoreDumps)
{
    // Memcheck maps its own memory into the process and reports every read of it; the sanitizers' shadow
    // memory is terabytes of anonymous mapping.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "vgpreload")) GTEST_SKIP() << "under valgrind";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under a sanitizer";
#endif
    const std::string file = write("keys", lines(kDigits, 64));
    EXPECT_IN_CHILD(file, [] {
        const bool may_lock = may_lock_the_loaders_mapping();
        if (keyed_hex(check_system_time, "abc").empty()) return std::string("no digest\n");
        return check_table_page(kTable, may_lock);
    });
    EXPECT_IN_CHILD(file, [] {
        const struct rlimit none = {0, 0};
        if (!drop_memory_lock_capability() || setrlimit(RLIMIT_MEMLOCK, &none) != 0)
            return std::string("cannot forbid memory locks\n");
        if (may_lock_the_loaders_mapping()) return std::string("memory can still be locked\n");
        char why[256] = "";
        if (VMangleKeysReady(why, sizeof why) != 0) return std::string("refused: ") + why + "\n";
        return check_keyed_under(kTable) + check_table_page(kTable, false);
    });
}

// Findings when the internal interface does not digest and unmangle under `t`, a table of `bytes`.
std::string check_used_under(const vmangle_table* t, const Table& bytes)
{
    testutil::TestKeys keys;
    std::copy_n(bytes.begin(), 64, keys.a.begin());
    std::copy_n(bytes.begin() + 64, 64, keys.b.begin());
    std::string findings;
    const std::string text = "a line\n#VMD5_DIGEST=not a digest line\nlast line, unended";
    FILE* f = std::tmpfile();
    if (!f) return "no temporary file\n";
    std::fputs(text.c_str(), f);
    std::rewind(f);
    unsigned char d[16], found_d[16];
    int found = -1;
    if (vmangle_internal_table_file_digest(t, f, d, found_d, &found) != 0 || found != 0 ||
        hex(d, 16) != hex(ref::file_digest(text, true, keys).digest.data(), 16))
        findings += "the file digest is not the keyed one under the table\n";
    std::fclose(f);
    const std::string mangled = ref::mangle("first", "second", "a secret", keys);
    char out[65];
    if (vmangle_internal_table_unmangle(t, "first", "second", mangled.c_str(), out) != 0 ||
        std::string(out) != "a secret")
        findings += "a value mangled under the table does not unmangle under it\n";
    return findings;
}

// A second table loaded beside the process's is checked as that one is, held as that one is (alone on a
// read-only page, locked, out of core dumps), used by the keyed finish and the cipher in its place
// while the process's table stays in use, and gone from memory once freed.
TEST_F(KeyFile, SecondTableIsHeldAsTheProcesssAndGoneOnceFreed)
{
    // The memory scans, as in the test above, not under a sanitizer or valgrind.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static const bool scan = false;
#else
    static const bool scan = !std::getenv("LD_PRELOAD") || !std::strstr(std::getenv("LD_PRELOAD"), "vgpreload");
#endif
    static const Table second = sample_table(2);
    const std::string own = write("keys", kDigits);
    const std::string old = write("old", lines(hex(second.data(), second.size()), 64));
    const std::string loose = write("loose", hex(second.data(), second.size()), 0644);
    EXPECT_IN_CHILD(own, [old, loose] {
        std::string findings;
        char why[512];
        if (vmangle_internal_table_load(loose.c_str(), why, sizeof why))
            findings += "a key file of mode 0644 was loaded\n";
        else if (std::string(why).rfind("key file " + loose + ": ", 0) != 0 || !std::strstr(why, "0600"))
            findings += std::string("refused with: ") + why + "\n";
        const bool may_lock = may_lock_the_loaders_mapping();
        const vmangle_table* t = vmangle_internal_table_load(old.c_str(), why, sizeof why);
        if (!t) return findings + "refused: " + why + "\n";
        findings += check_used_under(t, second);
        findings += check_keyed_under(kTable);
        if (scan) {
            findings += check_table_page(second, may_lock);
            findings += check_table_page(kTable, may_lock);
        }
        vmangle_internal_table_free(t);
        if (scan && check_table_page(second, false) != "the loaded table was not found\n")
            findings += "the freed table is still in memory\n";
        return findings + check_keyed_under(kTable);
    });
}

std::string check_unkeyed_operations()
{
    std::string findings;
    MD5Context c;
    QK_MD5Init(&c);
    QK_MD5Update(&c, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char d[16];
    QK_MD5Final(d, &c);
    if (hex(d, 16) != "900150983cd24fb0d6963f7d28e17f72") findings += "MD5(\"abc\") is wrong\n";

    FILE* f = std::tmpfile();
    if (!f) return findings + "no temporary file\n";
    std::fputs("some text\n", f);
    unsigned char digest[16], found_digest[16];
    int found = -1;
    if (MD5TextFileDigest(f, 0, digest, found_digest, &found) != 0) findings += "MD5TextFileDigest failed\n";
    // The digest must be appended before MD5VerifyDigest runs, as that call compares the text with
    // the digest stored in the file.
    if (MD5AppendDigest(f, 0) != 0) findings += "MD5AppendDigest failed\n";
    if (MD5VerifyDigest(f, 0) != 0) findings += "MD5VerifyDigest does not match\n";
    std::fclose(f);
    return findings;
}

TEST_F(KeyFile, UnkeyedOperationsNeverTouchTheKeyFile)
{
    EXPECT_IN_CHILD(path("absent"), [] { return check_unkeyed_operations(); });

    // The key file is watched: unkeyed work must not open it, a keyed load must.
    const std::string file = write("keys", kDigits);
    EXPECT_IN_CHILD(file, [file] {
        // Non-blocking, so that a read with no events waiting returns an error at once instead of
        // hanging the child.
        const int watch = inotify_init1(IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS) < 0)
            return std::string("no inotify\n");
        std::string findings = check_unkeyed_operations();
        char events[4096];
        // This read must come before the keyed load, whose own opening of the file would otherwise
        // be blamed on the unkeyed work.
        if (read(watch, events, sizeof events) > 0) findings += "an unkeyed operation opened the key file\n";
        if (VMangleKeysReady(nullptr, 0) != 0) findings += "refused\n";
        // The counter-check: a load has to produce events, or the silence above would prove
        // nothing.
        if (read(watch, events, sizeof events) <= 0) findings += "the load was not seen (watch broken?)\n";
        close(watch);
        return findings;
    });
}

}  // namespace
