// SPDX-License-Identifier: Apache-2.0
// The edit command, and the signed copy renamed over a file that it shares with sign --replace.
#ifndef VMANGLE_TOOL_EDIT_H
#define VMANGLE_TOOL_EDIT_H

#include "options.h"

#include <cstdio>

namespace tool {

int run_edit(const Command& cmd, const Options& opt, int argc, char** argv);

// replace_signed gives the file `name` (a link is followed) a fresh digest line in place of all its
// digest lines: a signed copy of its text is renamed over it, under the lock that sign takes, waited
// for as `opt.wait` says. Returns an exit status, after reporting any failure; the file is then as it
// was. A file whose owner this process cannot give the copy is refused unless `opt.force`, and one
// signed with --keyed as refuse_other_way says.
int replace_signed(const char* name, const Options& opt);

// refuse_other_way reports and returns kExitFailed when the open file `fp`, to be signed plainly, is
// signed with --keyed and neither --keyed nor --plain was given: it would silently lose its key.
// Returns kExitOk otherwise, kExitError after a read error. `not_done` says what is then not done.
int refuse_other_way(FILE* fp, const char* name, const Options& opt, const char* not_done);

}  // namespace tool

#endif
