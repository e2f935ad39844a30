// SPDX-License-Identifier: Apache-2.0
// The keygen and keycheck commands on key files.
#ifndef VMANGLE_TOOL_KEY_COMMANDS_H
#define VMANGLE_TOOL_KEY_COMMANDS_H

#include "options.h"

namespace tool {

int run_keygen(const Command& cmd, const Options& opt, int argc, char** argv);
int run_keycheck(const Command& cmd, const Options& opt, int argc, char** argv);

}  // namespace tool

#endif
