// SPDX-License-Identifier: Apache-2.0
// The register state the kernel saves on a context switch, for the code that picks vector paths on
// x86-64 with GCC or Clang.
#ifndef VMANGLE_LIB_SAVED_REGISTERS_H
#define VMANGLE_LIB_SAVED_REGISTERS_H

#include <cpuid.h>

namespace vmangle {

// XCR0's low word, given the ECX of CPUID leaf 1: 0 unless the processor has XGETBV and the kernel
// enabled it (OSXSAVE). Volatile: the compiler would otherwise hoist the instruction above the test
// that it exists, and it faults on a processor without it.
inline unsigned saved_register_state(unsigned cpuid1_ecx)
{
    if ((cpuid1_ecx & bit_OSXSAVE) == 0) return 0;
    unsigned xcr0, xcr0_high;
    __asm__ __volatile__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    return xcr0;
}

}  // namespace vmangle

#endif  // VMANGLE_LIB_SAVED_REGISTERS_H
