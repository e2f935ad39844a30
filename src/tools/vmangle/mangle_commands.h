// SPDX-License-Identifier: Apache-2.0
// The mangle and unmangle commands.
#ifndef VMANGLE_TOOL_MANGLE_COMMANDS_H
#define VMANGLE_TOOL_MANGLE_COMMANDS_H

#include "options.h"

namespace tool {

int run_mangle(const Command& cmd, const Options& opt, int argc, char** argv);
int run_unmangle(const Command& cmd, const Options& opt, int argc, char** argv);

}  // namespace tool

#endif
