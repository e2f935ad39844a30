// SPDX-License-Identifier: Apache-2.0
// The key table as the commands need it.
#ifndef VMANGLE_TOOL_KEYS_H
#define VMANGLE_TOOL_KEYS_H

namespace tool {

// keys_ready tells whether the key table is loaded; if not, its reason is reported once.
bool keys_ready();

}  // namespace tool

#endif
