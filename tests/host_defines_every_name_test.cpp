// SPDX-License-Identifier: Apache-2.0
// A host program that defines every name the library exports, each as a function of its own that
// records the call and gives a wrong result. The library, loaded after it, must give every result as
// alone: any call it made through an exported name would end here. MD5DebugFD is the exception by
// design: the host's variable is the one the library reports to.
#include "reference.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_called;  // the host functions that ran, in order

void host_called(const char* name)
{
    g_called += name;
    g_called += ' ';
}

}  // namespace

// The host's definitions. The JNI names and the tool's second-table names are declared nowhere here,
// so they take no parameters.
extern "C" {
int MD5DebugFD = -1;
void QK_MD5Init(MD5Context* c)
{
    host_called("QK_MD5Init"), std::memset(c, 0, sizeof *c);
}
void QK_MD5Update(MD5Context*, const unsigned char*, uint32_t)
{
    host_called("QK_MD5Update");
}
void QK_MD5Final(unsigned char d[16], MD5Context*)
{
    host_called("QK_MD5Final"), std::memset(d, 0, 16);
}
void check_system_time(unsigned char d[16], MD5Context*)
{
    host_called("check_system_time"), std::memset(d, 0, 16);
}
void list_mode_bits(unsigned char d[16], MD5Context*)
{
    host_called("list_mode_bits"), std::memset(d, 0, 16);
}
int VMangleKeysReady(char*, size_t)
{
    return host_called("VMangleKeysReady"), -1;
}
const char* VMangleKeyFile(void)
{
    return host_called("VMangleKeyFile"), "host";
}
const char* VMangleVersion(void)
{
    return host_called("VMangleVersion"), "host";
}
char* MD5DigestToLine(const unsigned char*, char* line, int)
{
    return host_called("MD5DigestToLine"), line;
}
int MD5LineToDigest(const char*, unsigned char*)
{
    return host_called("MD5LineToDigest"), -1;
}
int MD5TextFileDigest(FILE*, int, unsigned char*, unsigned char*, int*)
{
    return host_called("MD5TextFileDigest"), -1;
}
int MD5AppendDigest(FILE*, int)
{
    return host_called("MD5AppendDigest"), -1;
}
int MD5VerifyDigest(FILE*, int)
{
    return host_called("MD5VerifyDigest"), -1;
}
int get_final_config(const char*, const char*, const char*, char*, size_t)
{
    return host_called("get_final_config"), -1;
}
int return_first_file(const char*, const char*, const char*, char*)
{
    return host_called("return_first_file"), -1;
}
void GetStringNativeChars()
{
    host_called("GetStringNativeChars");
}
void NewStringNative()
{
    host_called("NewStringNative");
}
void ThrowByName()
{
    host_called("ThrowByName");
}
void Java_zorv_common_server_VMangle_mangle()
{
    host_called("Java_zorv_common_server_VMangle_mangle");
}
void Java_zorv_common_server_VMangle_unmangle()
{
    host_called("Java_zorv_common_server_VMangle_unmangle");
}
void vmangle_internal_table_load()
{
    host_called("vmangle_internal_table_load");
}
void vmangle_internal_table_free()
{
    host_called("vmangle_internal_table_free");
}
void vmangle_internal_table_file_digest()
{
    host_called("vmangle_internal_table_file_digest");
}
void vmangle_internal_table_unmangle()
{
    host_called("vmangle_internal_table_unmangle");
}
void vmangle_internal_verify_noting()
{
    host_called("vmangle_internal_verify_noting");
}
void vmangle_internal_append_fd()
{
    host_called("vmangle_internal_append_fd");
}
}

namespace {

// The library's own functions, looked up in it rather than in the global scope.
class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_called.clear();
        handle_ = dlopen(VMANGLE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override
    {
        EXPECT_EQ(g_called, "") << "host functions ran inside the library";
        if (handle_) dlclose(handle_);
    }
    template <typename F>
    F* fn(F*, const char* name)
    {
        void* p = dlsym(handle_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F*>(p);
    }

    void* handle_ = nullptr;
};
#define LIB(name) fn(&name, #name)

// A file of the given text, opened for update.
FILE* file_of(const std::string& text)
{
    FILE* fp = std::tmpfile();
    if (fp) std::fwrite(text.data(), 1, text.size(), fp);
    return fp;
}

std::string contents(FILE* fp)
{
    std::string s;
    std::rewind(fp);
    for (int c; (c = std::fgetc(fp)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

TEST_F(Library, EngineAndKeyedFinishes)
{
    const testutil::TestKeys keys = testutil::test_keys();
    const std::string text(200, 'x');
    for (int keyed = 0; keyed < 3; ++keyed) {
        MD5Context c;
        LIB(QK_MD5Init)(&c);
        LIB(QK_MD5Update)(&c, reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
        ref::Digest d{};
        if (keyed == 0) LIB(QK_MD5Final)(d.data(), &c);
        if (keyed == 1) LIB(check_system_time)(d.data(), &c);
        if (keyed == 2) LIB(list_mode_bits)(d.data(), &c);
        const auto& block = keyed == 1 ? keys.b : keys.a;
        EXPECT_EQ(
            d, keyed == 0 ? testutil::ossl_md5({text}) : testutil::ossl_md5({text, testutil::as_sv(block.data(), 64)}))
            << keyed;
    }
    EXPECT_EQ(LIB(VMangleKeysReady)(nullptr, 0), 0);
    EXPECT_STREQ(LIB(VMangleVersion)(), VMANGLE_VERSION);
    EXPECT_STRNE(LIB(VMangleKeyFile)(), "host");
}

TEST_F(Library, DigestLines)
{
    const ref::Digest d = testutil::ossl_md5({"a"});
    char line[VMANGLE_LINE_CHARS + 1];
    ASSERT_EQ(LIB(MD5DigestToLine)(d.data(), line, sizeof line), line);
    EXPECT_EQ(line, testutil::digest_line(d));
    ref::Digest back{};
    ASSERT_EQ(LIB(MD5LineToDigest)(line, back.data()), 0);
    EXPECT_EQ(back, d);
}

// The file digest, append and verify, plain and keyed, against the model; the append's line is the
// model's and the verify finds it.
TEST_F(Library, FileDigestAppendAndVerify)
{
    const testutil::TestKeys keys = testutil::test_keys();
    const std::string text = "a=1\nb=2\n" + testutil::digest_line(testutil::ossl_md5({"old"})) + "c=3";
    for (int keyed = 0; keyed < 2; ++keyed) {
        FILE* fp = file_of(text);
        ASSERT_NE(fp, nullptr);
        const ref::FileDigest want = ref::file_digest(text, keyed != 0, keys);
        ref::Digest got{}, found_digest{};
        int found = 0;
        ASSERT_EQ(LIB(MD5TextFileDigest)(fp, keyed, got.data(), found_digest.data(), &found), 0);
        EXPECT_EQ(got, want.digest) << keyed;
        EXPECT_EQ(found, 1);
        EXPECT_EQ(found_digest, want.found_digest);
        EXPECT_EQ(LIB(MD5VerifyDigest)(fp, keyed), VMANGLE_VERIFY_MISMATCH);

        ASSERT_EQ(LIB(MD5AppendDigest)(fp, keyed), 0);
        const ref::FileDigest ended = ref::file_digest(text + "\n", keyed != 0, keys);
        EXPECT_EQ(contents(fp), text + "\n" + testutil::digest_line(ended.digest)) << keyed;
        EXPECT_EQ(LIB(MD5VerifyDigest)(fp, keyed), VMANGLE_VERIFY_MATCH);
        std::fclose(fp);
    }
    FILE* unsigned_file = file_of("a=1\n");
    ASSERT_NE(unsigned_file, nullptr);
    EXPECT_EQ(LIB(MD5VerifyDigest)(unsigned_file, 0), VMANGLE_VERIFY_NO_DIGEST);
    std::fclose(unsigned_file);
}

// The failure report goes to the host's MD5DebugFD, the one name the library shares with it.
TEST_F(Library, ReportsThroughTheHostsChannel)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* fp = fdopen(fds[1], "w");
    ASSERT_NE(fp, nullptr);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    MD5DebugFD = report[1];
    EXPECT_EQ(LIB(MD5AppendDigest)(fp, 0), -1);
    MD5DebugFD = -1;
    close(report[1]);
    char buf[128] = {};
    EXPECT_GT(read(report[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "md5c.cpp.588: MD5AppendDigest failed: -1\n");
    close(report[0]);
    std::fclose(fp);
    close(fds[0]);
}

TEST_F(Library, Mangling)
{
    const testutil::TestKeys keys = testutil::test_keys();
    char out[VMANGLE_MANGLED_CHARS + 1];
    ASSERT_GE(LIB(get_final_config)("first", "second", "secret text", out, sizeof out), 0);
    EXPECT_EQ(out, ref::mangle("first", "second", "secret text", keys));
    char text[VMANGLE_TEXT_MAX + 1];
    ASSERT_EQ(LIB(return_first_file)("first", "second", out, text), 0);
    EXPECT_STREQ(text, "secret text");
}

}  // namespace
