// SPDX-License-Identifier: Apache-2.0
// A wipe of secret bytes that the optimiser cannot drop as a dead store.
#ifndef VMANGLE_SHARED_WIPE_H
#define VMANGLE_SHARED_WIPE_H

#include <cstddef>
#include <cstring>

namespace vmangle {

inline void wipe(void* p, std::size_t n) noexcept
{
#if defined(__GNUC__) || defined(__clang__)
    // A plain memset, then a barrier that claims to read the bytes: as cheap as memset, never elided.
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    auto* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
#endif
}

}  // namespace vmangle

#endif
