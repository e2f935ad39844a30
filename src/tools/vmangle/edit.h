// SPDX-License-Identifier: Apache-2.0
// The edit command.
#ifndef VMANGLE_TOOL_EDIT_H
#define VMANGLE_TOOL_EDIT_H

#include "options.h"

namespace tool {

int run_edit(const Command& cmd, const Options& opt, int argc, char** argv);

}  // namespace tool

#endif
