// SPDX-License-Identifier: Apache-2.0
// The sign, verify and digest commands on text files.
#ifndef VMANGLE_TOOL_FILE_COMMANDS_H
#define VMANGLE_TOOL_FILE_COMMANDS_H

#include "options.h"

namespace tool {

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv);
int run_verify(const Command& cmd, const Options& opt, int argc, char** argv);
int run_digest(const Command& cmd, const Options& opt, int argc, char** argv);

}  // namespace tool

#endif
