// SPDX-License-Identifier: Apache-2.0
// Shared start-up of the fuzz targets: the test key table for the keyed calls, and its bytes for the
// oracles. Included once by each target's source file.
#pragma once

#include "reference.h"

#include <cstdint>
#include <cstdlib>

namespace fuzz {

// The key blocks that the library loads from VMANGLE_KEY_FILE, read independently.
inline const testutil::TestKeys& keys()
{
    static const testutil::TestKeys k = testutil::test_keys();
    return k;
}

}  // namespace fuzz

// A key file named by the caller wins; otherwise the build tree's 0600 copy of the test keys.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("VMANGLE_KEY_FILE", VMANGLE_FUZZ_KEY_FILE, 0);
    fuzz::keys();
    return 0;
}
