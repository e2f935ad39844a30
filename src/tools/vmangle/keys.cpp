// SPDX-License-Identifier: Apache-2.0
// The key table as the commands need it: loaded, or why not said once.
#include "keys.h"

#include "messages.h"
#include "vmangle.h"

namespace tool {

bool keys_ready()
{
    char why[512];
    if (VMangleKeysReady(why, sizeof why) == 0) return true;
    error("%s", why);
    return false;
}

}  // namespace tool
