// SPDX-License-Identifier: Apache-2.0
// The ACL and extended attributes of a file, carried over to the new file that replaces it.
#ifndef VMANGLE_TOOL_FILE_ATTRIBUTES_H
#define VMANGLE_TOOL_FILE_ATTRIBUTES_H

#include <sys/types.h>

namespace tool {

// keep_attributes gives the new file `to` the ACL and the extended attributes of the file `from`
// (named `name` in messages). One that cannot be kept is refused, with a message, and false returned,
// unless `force`: it is then reported and left out. `*group_bits` receives the group permission bits
// that the new file may have without granting the owning group more than the old file did: all of
// them while the ACL is kept (the mode's group bits are its mask), else the group's own entry under
// the mask, or none when that is unknown.
bool keep_attributes(const char* name, int from, int to, bool force, mode_t* group_bits);

}  // namespace tool

#endif  // VMANGLE_TOOL_FILE_ATTRIBUTES_H
