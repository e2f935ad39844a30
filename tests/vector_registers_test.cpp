// SPDX-License-Identifier: Apache-2.0
// No secret bytes (the key table, a mangling's block keys, an unmangled text) stay in a vector register
// or a caller-saved general register after a keyed call returns: a signal frame, a context switch, a
// core dump or the host's own lazy-binding resolver would save them.
#include "streams.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <vmangle.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

namespace {

// One call of a library function, and the registers right after it returned.
struct Call {
    std::uintptr_t fn;
    std::uintptr_t arg[5];
    std::uint64_t result;
    std::uint64_t width;  // bytes read per register: 16 (SSE), 32 (AVX) or 64 (AVX-512: 32 registers)
    unsigned char* regs;
    std::uint64_t gpr[8];  // rcx, rdx, rsi, rdi, r8, r9, r10, r11: the caller-saved ones besides rax
};
// The assembly below knows these offsets.
static_assert(offsetof(Call, arg) == 8 && offsetof(Call, result) == 48 && offsetof(Call, width) == 56 &&
              offsetof(Call, regs) == 64 && offsetof(Call, gpr) == 72);

}  // namespace

extern "C" void vmangle_test_call_and_snapshot(Call* call);

// Zeroes every vector register and the general registers that pass no argument first, so that what
// the snapshot finds was put there by the call; then calls, then stores the registers before any other
// instruction can touch them.
__asm__(R"(
    .text
    .p2align 4
    .globl vmangle_test_call_and_snapshot
    .type vmangle_test_call_and_snapshot, @function
vmangle_test_call_and_snapshot:
    push %rbx
    mov %rdi, %rbx
    cmpq $16, 56(%rbx)
    je 1f
    vzeroall
    cmpq $64, 56(%rbx)
    jne 2f
    vpxord %xmm16, %xmm16, %xmm16
    vpxord %xmm17, %xmm17, %xmm17
    vpxord %xmm18, %xmm18, %xmm18
    vpxord %xmm19, %xmm19, %xmm19
    vpxord %xmm20, %xmm20, %xmm20
    vpxord %xmm21, %xmm21, %xmm21
    vpxord %xmm22, %xmm22, %xmm22
    vpxord %xmm23, %xmm23, %xmm23
    vpxord %xmm24, %xmm24, %xmm24
    vpxord %xmm25, %xmm25, %xmm25
    vpxord %xmm26, %xmm26, %xmm26
    vpxord %xmm27, %xmm27, %xmm27
    vpxord %xmm28, %xmm28, %xmm28
    vpxord %xmm29, %xmm29, %xmm29
    vpxord %xmm30, %xmm30, %xmm30
    vpxord %xmm31, %xmm31, %xmm31
    jmp 2f
1:
    pxor %xmm0, %xmm0
    pxor %xmm1, %xmm1
    pxor %xmm2, %xmm2
    pxor %xmm3, %xmm3
    pxor %xmm4, %xmm4
    pxor %xmm5, %xmm5
    pxor %xmm6, %xmm6
    pxor %xmm7, %xmm7
    pxor %xmm8, %xmm8
    pxor %xmm9, %xmm9
    pxor %xmm10, %xmm10
    pxor %xmm11, %xmm11
    pxor %xmm12, %xmm12
    pxor %xmm13, %xmm13
    pxor %xmm14, %xmm14
    pxor %xmm15, %xmm15
2:
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r11d, %r11d
    mov 8(%rbx), %rdi
    mov 16(%rbx), %rsi
    mov 24(%rbx), %rdx
    mov 32(%rbx), %rcx
    mov 40(%rbx), %r8
    call *(%rbx)
    mov %rcx, 72(%rbx)
    mov %rdx, 80(%rbx)
    mov %rsi, 88(%rbx)
    mov %rdi, 96(%rbx)
    mov %r8, 104(%rbx)
    mov %r9, 112(%rbx)
    mov %r10, 120(%rbx)
    mov %r11, 128(%rbx)
    mov 64(%rbx), %rcx
    cmpq $16, 56(%rbx)
    je 3f
    cmpq $64, 56(%rbx)
    je 4f
    vmovdqu %ymm0, 0(%rcx)
    vmovdqu %ymm1, 32(%rcx)
    vmovdqu %ymm2, 64(%rcx)
    vmovdqu %ymm3, 96(%rcx)
    vmovdqu %ymm4, 128(%rcx)
    vmovdqu %ymm5, 160(%rcx)
    vmovdqu %ymm6, 192(%rcx)
    vmovdqu %ymm7, 224(%rcx)
    vmovdqu %ymm8, 256(%rcx)
    vmovdqu %ymm9, 288(%rcx)
    vmovdqu %ymm10, 320(%rcx)
    vmovdqu %ymm11, 352(%rcx)
    vmovdqu %ymm12, 384(%rcx)
    vmovdqu %ymm13, 416(%rcx)
    vmovdqu %ymm14, 448(%rcx)
    vmovdqu %ymm15, 480(%rcx)
    vzeroupper
    jmp 5f
3:
    movdqu %xmm0, 0(%rcx)
    movdqu %xmm1, 16(%rcx)
    movdqu %xmm2, 32(%rcx)
    movdqu %xmm3, 48(%rcx)
    movdqu %xmm4, 64(%rcx)
    movdqu %xmm5, 80(%rcx)
    movdqu %xmm6, 96(%rcx)
    movdqu %xmm7, 112(%rcx)
    movdqu %xmm8, 128(%rcx)
    movdqu %xmm9, 144(%rcx)
    movdqu %xmm10, 160(%rcx)
    movdqu %xmm11, 176(%rcx)
    movdqu %xmm12, 192(%rcx)
    movdqu %xmm13, 208(%rcx)
    movdqu %xmm14, 224(%rcx)
    movdqu %xmm15, 240(%rcx)
    jmp 5f
4:
    vmovdqu64 %zmm0, 0(%rcx)
    vmovdqu64 %zmm1, 64(%rcx)
    vmovdqu64 %zmm2, 128(%rcx)
    vmovdqu64 %zmm3, 192(%rcx)
    vmovdqu64 %zmm4, 256(%rcx)
    vmovdqu64 %zmm5, 320(%rcx)
    vmovdqu64 %zmm6, 384(%rcx)
    vmovdqu64 %zmm7, 448(%rcx)
    vmovdqu64 %zmm8, 512(%rcx)
    vmovdqu64 %zmm9, 576(%rcx)
    vmovdqu64 %zmm10, 640(%rcx)
    vmovdqu64 %zmm11, 704(%rcx)
    vmovdqu64 %zmm12, 768(%rcx)
    vmovdqu64 %zmm13, 832(%rcx)
    vmovdqu64 %zmm14, 896(%rcx)
    vmovdqu64 %zmm15, 960(%rcx)
    vmovdqu64 %zmm16, 1024(%rcx)
    vmovdqu64 %zmm17, 1088(%rcx)
    vmovdqu64 %zmm18, 1152(%rcx)
    vmovdqu64 %zmm19, 1216(%rcx)
    vmovdqu64 %zmm20, 1280(%rcx)
    vmovdqu64 %zmm21, 1344(%rcx)
    vmovdqu64 %zmm22, 1408(%rcx)
    vmovdqu64 %zmm23, 1472(%rcx)
    vmovdqu64 %zmm24, 1536(%rcx)
    vmovdqu64 %zmm25, 1600(%rcx)
    vmovdqu64 %zmm26, 1664(%rcx)
    vmovdqu64 %zmm27, 1728(%rcx)
    vmovdqu64 %zmm28, 1792(%rcx)
    vmovdqu64 %zmm29, 1856(%rcx)
    vmovdqu64 %zmm30, 1920(%rcx)
    vmovdqu64 %zmm31, 1984(%rcx)
    vzeroupper
5:
    mov %rax, 48(%rbx)
    pop %rbx
    ret
    .size vmangle_test_call_and_snapshot, .-vmangle_test_call_and_snapshot
)");
namespace {

template <typename T>
std::uintptr_t arg(T* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

// Bytes that no register may hold after a call, and what they are.
struct Secret {
    std::string what;
    std::vector<unsigned char> bytes;
};

class VectorRegisters : public ::testing::Test {
protected:
    void SetUp() override
    {
        const testutil::TestKeys keys = testutil::test_keys();
        table_.bytes.assign(keys.a.begin(), keys.a.end());
        table_.bytes.insert(table_.bytes.end(), keys.b.begin(), keys.b.end());
        // The widest registers that this processor and its kernel let a program use.
        __builtin_cpu_init();
        width_ = __builtin_cpu_supports("avx512f") ? 64 : __builtin_cpu_supports("avx") ? 32 : 16;
        // Loaded before any snapshot: each case sees its calls as every call after the first.
        char why[256];
        ASSERT_EQ(VMangleKeysReady(why, sizeof why), 0) << why;
    }

    // Calls `fn` with `args` and returns what it returned; `where` then names each register that holds
    // bytes of one of `secrets`: 8 consecutive ones in a vector register, or one of its 32-bit words
    // (any 4 consecutive bytes) in a general register. Empty when none does.
    template <typename F>
    std::uint64_t call(F* fn, std::vector<std::uintptr_t> args, const std::vector<const Secret*>& secrets,
                       std::string& where) const
    {
        unsigned char regs[32 * 64] = {};
        Call c{};
        c.fn = reinterpret_cast<std::uintptr_t>(fn);
        for (std::size_t i = 0; i < args.size(); ++i) c.arg[i] = args[i];
        c.width = width_;
        c.regs = regs;
        vmangle_test_call_and_snapshot(&c);
        where.clear();
        auto find = [&](const unsigned char* reg, std::size_t size, std::size_t window, const std::string& name) {
            for (std::size_t at = 0; at + window <= size; ++at)
                for (const Secret* s : secrets)
                    for (std::size_t k = 0; k + window <= s->bytes.size(); ++k)
                        if (std::memcmp(reg + at, s->bytes.data() + k, window) == 0) {
                            where += " " + name + " byte " + std::to_string(at) + " (" + s->what + ")";
                            return;
                        }
        };
        const std::size_t count = width_ == 64 ? 32 : 16;
        for (std::size_t r = 0; r < count; ++r)
            find(regs + r * width_, width_, 8, "vector register " + std::to_string(r));
        static const char* const kGprs[] = {"rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"};
        for (std::size_t r = 0; r < 8; ++r) {
            unsigned char bytes[8];
            std::memcpy(bytes, &c.gpr[r], 8);
            find(bytes, 8, 4, kGprs[r]);
        }
        return c.result;
    }

    Secret table_{"key table", {}};
    std::uint64_t width_ = 16;
};

TEST_F(VectorRegisters, KeyedFinishesLeaveNoKeyBytes)
{
    const struct {
        const char* name;
        void (*fn)(unsigned char*, MD5Context*);
    } finishes[] = {{"check_system_time", check_system_time}, {"list_mode_bits", list_mode_bits}};
    for (const auto& f : finishes) {
        // After no bytes the key block is copied into the buffer whole; after 3 or 60, in two parts.
        for (std::size_t len : {0, 3, 60}) {
            SCOPED_TRACE(::testing::Message() << f.name << " after " << len << " bytes");
            MD5Context ctx;
            QK_MD5Init(&ctx);
            const std::string msg(len, 'm');
            QK_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(msg.data()), static_cast<std::uint32_t>(len));
            unsigned char digest[16];
            std::string where;
            call(f.fn, {arg(digest), arg(&ctx)}, {&table_}, where);
            EXPECT_EQ(where, "");
        }
    }
}

TEST_F(VectorRegisters, ManglingLeavesNoSecretBytes)
{
    // Key strings of at most 55 bytes in all are laid out in two blocks at once; longer ones go through
    // the engine. Texts of 49 to 64 bytes use all four block keys; a text block of zeros would make the
    // mangled bytes the block key itself, so the longest text has no zero fill.
    const std::string long_key(100, 'k');
    const struct {
        const char* name;
        const char* first;
        const char* second;
    } keys[] = {{"short key strings", "server", "db"}, {"long key strings", long_key.c_str(), "db"}};
    const char* const texts[] = {"hunter2 and more", "a text of 49 bytes, so its last block key is used",
                                 "The 64 bytes of this text fill all four of the mangling's blocks"};
    for (const auto& k : keys) {
        for (const char* text : texts) {
            SCOPED_TRACE(::testing::Message() << k.name << ", a text of " << std::strlen(text) << " bytes");
            char mangled[129];
            std::string where;
            ASSERT_EQ(static_cast<int>(call(get_final_config,
                                            {arg(k.first), arg(k.second), arg(text), arg(mangled), sizeof mangled},
                                            {&table_}, where)),
                      2);
            EXPECT_EQ(where, "") << "get_final_config";
            // Each mangled byte is the block key's byte XOR the text's (zero past its end).
            Secret block_keys{"block keys", testutil::unhex(mangled)};
            const Secret plain{"text", {text, text + std::strlen(text)}};
            for (std::size_t i = 0; i < plain.bytes.size(); ++i) block_keys.bytes[i] ^= plain.bytes[i];
            EXPECT_EQ(static_cast<int>(call(get_final_config,
                                            {arg(k.first), arg(k.second), arg(text), arg(mangled), sizeof mangled},
                                            {&table_, &block_keys, &plain}, where)),
                      2);
            EXPECT_EQ(where, "") << "get_final_config";
            char out[65];
            EXPECT_EQ(static_cast<int>(call(return_first_file, {arg(k.first), arg(k.second), arg(mangled), arg(out)},
                                            {&table_, &block_keys, &plain}, where)),
                      0);
            EXPECT_EQ(where, "") << "return_first_file";
            EXPECT_STREQ(out, text);
        }
    }
}

TEST_F(VectorRegisters, KeyedFileCallsLeaveNoKeyBytes)
{
    testutil::TempFile file("[server]\nport = 8080\nname = a text of some length\n");
    unsigned char digest[16], found_digest[16];
    int found = 0;
    std::string where;
    EXPECT_EQ(static_cast<int>(call(MD5TextFileDigest, {arg(file.fp()), 1, arg(digest), arg(found_digest), arg(&found)},
                                    {&table_}, where)),
              0);
    EXPECT_EQ(where, "") << "MD5TextFileDigest";
    EXPECT_EQ(static_cast<int>(call(MD5AppendDigest, {arg(file.fp()), 1}, {&table_}, where)), 0);
    EXPECT_EQ(where, "") << "MD5AppendDigest";
    EXPECT_EQ(static_cast<int>(call(MD5VerifyDigest, {arg(file.fp()), 1}, {&table_}, where)), 0);
    EXPECT_EQ(where, "") << "MD5VerifyDigest";
}

}  // namespace

#else

TEST(VectorRegisters, ReadOnX86_64Only)
{
    GTEST_SKIP() << "the registers are read with x86-64 assembly";
}

#endif
