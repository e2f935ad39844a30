// SPDX-License-Identifier: Apache-2.0
// Keeping the key table and secret texts out of core dumps.
#include "no_dump.h"

#include <sys/resource.h>

#if VMANGLE_HAVE_PRCTL
#include <sys/prctl.h>
#endif

namespace tool {

void forbid_core_dumps()
{
#if VMANGLE_HAVE_PRCTL
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    // Only the soft limit: lowering it cannot fail, and the hard limit is the administrator's.
    struct rlimit lim;
    if (::getrlimit(RLIMIT_CORE, &lim) == 0) {
        lim.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &lim);
    }
}

}  // namespace tool
