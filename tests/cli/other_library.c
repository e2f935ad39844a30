/* SPDX-License-Identifier: Apache-2.0 */
/* Stands in, preloaded, for another install's libVmangle: another release with another key file. */
#include <vmangle.h>

const char *VMangleKeyFile(void)
{
    return "/elsewhere/etc/vmangle/keyblocks";
}

const char *VMangleVersion(void)
{
    return "0.9.0";
}
