// SPDX-License-Identifier: Apache-2.0
// Keeping the key table and secret texts out of core dumps.
#ifndef VMANGLE_TOOL_NO_DUMP_H
#define VMANGLE_TOOL_NO_DUMP_H

namespace tool {

// forbid_core_dumps makes sure that a crash or a signal from now on leaves no core file: the core size
// limit drops to 0 and, where the system allows, the process becomes non-dumpable (which also keeps
// debuggers of the same user out and covers a core handler that ignores the size limit).
void forbid_core_dumps();

}  // namespace tool

#endif
