// SPDX-License-Identifier: Apache-2.0
// The sign, verify and digest commands on text files.
#ifndef VMANGLE_TOOL_FILE_COMMANDS_H
#define VMANGLE_TOOL_FILE_COMMANDS_H

#include "options.h"

#include <cstdio>

namespace tool {

// open_locked opens the regular file `name` for update and waits for an advisory write lock on the
// whole of it, which holds until any descriptor of the file is closed; a held lock is waited for at
// most `wait` seconds, -1 for as long as it takes. A file that an edit replaced before the lock was had
// is let go for the one that replaced it. Returns the stream, or nullptr after reporting why not.
FILE* open_locked(const char* name, long wait);

// signed_the_other_way tells whether `fp`, which failed its check with `keyed`, matches its last digest
// line checked the other way: signed with or without --keyed rather than changed since. The keyed check
// needs the key table and is not tried without it; only a regular file is read a second time.
bool signed_the_other_way(FILE* fp, bool keyed);

// ignore_file_size_signal makes a write past the file-size limit fail with EFBIG instead of killing
// the process, so that a half-written digest line is undone.
void ignore_file_size_signal();

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv);
int run_verify(const Command& cmd, const Options& opt, int argc, char** argv);
int run_digest(const Command& cmd, const Options& opt, int argc, char** argv);

}  // namespace tool

#endif
