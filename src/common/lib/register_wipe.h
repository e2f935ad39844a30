// SPDX-License-Identifier: Apache-2.0
// The wipe of the registers after a keyed computation: every vector register the processor has and the
// kernel saves, found with cpuid, and the general registers a callee may change.
#ifndef VMANGLE_LIB_REGISTER_WIPE_H
#define VMANGLE_LIB_REGISTER_WIPE_H

// The registers are cleared with inline assembly written for GCC and Clang on x86-64; a build by another
// compiler (Developer Studio) or for another processor leaves them as the computation left them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VMANGLE_WIPE_VECTOR_REGISTERS 1
#include "saved_registers.h"
#else
#define VMANGLE_WIPE_VECTOR_REGISTERS 0
#endif

namespace vmangle {
// File-local, as they were in the one source that includes this header: the compiler keeps the wipe a
// call of its own after the computation, not code spread into it.
namespace {

#if VMANGLE_WIPE_VECTOR_REGISTERS
enum VectorRegisters { kUnknown, kSse, kAvx, kAvx512 };

// Which vector registers the processor has and the kernel saves: the sixteen of SSE; their upper halves
// with AVX; with AVX-512 also their upper quarters and sixteen more. Threads that race to find out
// store the same value.
VectorRegisters vector_registers()
{
    static int known = kUnknown;
    int kind = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (kind != kUnknown) return static_cast<VectorRegisters>(kind);
    kind = kSse;
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AVX) != 0) {
        unsigned xcr0 = saved_register_state(ecx);
        if ((xcr0 & 0x06) == 0x06) {
            kind = kAvx;
            if (__get_cpuid_max(0, nullptr) >= 7) {
                __cpuid_count(7, 0, eax, ebx, ecx, edx);
                if ((ebx & bit_AVX512F) != 0 && (xcr0 & 0xe6) == 0xe6) kind = kAvx512;
            }
        }
    }
    __atomic_store_n(&known, kind, __ATOMIC_RELAXED);
    return static_cast<VectorRegisters>(kind);
}

#define VMANGLE_XMM_CLOBBERS                                                                                   \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15"
// The compiler keeps nothing in the sixteen registers that AVX-512 adds unless it targets AVX-512
// itself, and only then may they be named as clobbered.
#if defined(__AVX512F__)
#define VMANGLE_HIGH_XMM_CLOBBERS                                                                               \
    "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", \
        "xmm28", "xmm29", "xmm30", "xmm31"
#else
#define VMANGLE_HIGH_XMM_CLOBBERS
#endif
#endif

// Zeroes every vector register and every general register that a callee may change, but the result's.
// Key bytes pass through them (the copies into a block, the C library's memcpy, the words of a block
// key as it is applied), and what a keyed call leaves there goes into the next signal frame, context
// switch or core dump of the caller's thread, or onto its stack with a lazy-binding resolver. Keeping
// key bytes out of them is not in the library's hands: the compiler and the C library choose the
// registers of every copy. Built by another compiler than GCC or Clang (Developer Studio), or for
// another processor than x86-64, it does nothing.
void wipe_registers()
{
#if VMANGLE_WIPE_VECTOR_REGISTERS
    // rax is left alone: the caller's result goes there after this.
    __asm__ __volatile__(
        "xor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%esi, %%esi\n\txor %%edi, %%edi\n\t"
        "xor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\txor %%r11d, %%r11d"
        :
        :
        : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
    const VectorRegisters kind = vector_registers();
    if (kind == kSse) {
        __asm__ __volatile__(
            "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
            "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
            "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
            "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
            :
            :
            : VMANGLE_XMM_CLOBBERS);
        return;
    }
    // Unlike pxor, the VEX form also clears the upper halves (and, with AVX-512, quarters).
    __asm__ __volatile__(
        "vpxor %%xmm0, %%xmm0, %%xmm0\n\tvpxor %%xmm1, %%xmm1, %%xmm1\n\tvpxor %%xmm2, %%xmm2, %%xmm2\n\t"
        "vpxor %%xmm3, %%xmm3, %%xmm3\n\tvpxor %%xmm4, %%xmm4, %%xmm4\n\tvpxor %%xmm5, %%xmm5, %%xmm5\n\t"
        "vpxor %%xmm6, %%xmm6, %%xmm6\n\tvpxor %%xmm7, %%xmm7, %%xmm7\n\tvpxor %%xmm8, %%xmm8, %%xmm8\n\t"
        "vpxor %%xmm9, %%xmm9, %%xmm9\n\tvpxor %%xmm10, %%xmm10, %%xmm10\n\tvpxor %%xmm11, %%xmm11, %%xmm11\n\t"
        "vpxor %%xmm12, %%xmm12, %%xmm12\n\tvpxor %%xmm13, %%xmm13, %%xmm13\n\tvpxor %%xmm14, %%xmm14, %%xmm14\n\t"
        "vpxor %%xmm15, %%xmm15, %%xmm15"
        :
        :
        : VMANGLE_XMM_CLOBBERS);
    // The C library's AVX-512 memcpy copies through these.
    if (kind == kAvx512)
        __asm__ __volatile__(
            "vpxord %%xmm16, %%xmm16, %%xmm16\n\tvpxord %%xmm17, %%xmm17, %%xmm17\n\t"
            "vpxord %%xmm18, %%xmm18, %%xmm18\n\tvpxord %%xmm19, %%xmm19, %%xmm19\n\t"
            "vpxord %%xmm20, %%xmm20, %%xmm20\n\tvpxord %%xmm21, %%xmm21, %%xmm21\n\t"
            "vpxord %%xmm22, %%xmm22, %%xmm22\n\tvpxord %%xmm23, %%xmm23, %%xmm23\n\t"
            "vpxord %%xmm24, %%xmm24, %%xmm24\n\tvpxord %%xmm25, %%xmm25, %%xmm25\n\t"
            "vpxord %%xmm26, %%xmm26, %%xmm26\n\tvpxord %%xmm27, %%xmm27, %%xmm27\n\t"
            "vpxord %%xmm28, %%xmm28, %%xmm28\n\tvpxord %%xmm29, %%xmm29, %%xmm29\n\t"
            "vpxord %%xmm30, %%xmm30, %%xmm30\n\tvpxord %%xmm31, %%xmm31, %%xmm31"
            :
            :
            : VMANGLE_HIGH_XMM_CLOBBERS);
#endif
}

}  // namespace
}  // namespace vmangle

#endif  // VMANGLE_LIB_REGISTER_WIPE_H
