// SPDX-License-Identifier: Apache-2.0
// The edit command, and the signed copy renamed over a file that it shares with sign --replace.
#ifndef VMANGLE_TOOL_EDIT_H
#define VMANGLE_TOOL_EDIT_H

#include "options.h"

namespace tool {

int run_edit(const Command& cmd, const Options& opt, int argc, char** argv);

// replace_signed gives the file `name` (a link is followed) a fresh digest line in place of all its
// digest lines: a signed copy of its text is renamed over it, under the lock that sign takes. Returns
// an exit status, after reporting any failure; the file is then as it was. A file whose owner this
// process cannot give the copy is refused unless `force`.
int replace_signed(const char* name, bool keyed, bool force);

}  // namespace tool

#endif
