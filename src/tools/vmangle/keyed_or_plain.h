// SPDX-License-Identifier: Apache-2.0
// Whether a file is signed with --keyed or without, as its digest line shows.
#ifndef VMANGLE_TOOL_KEYED_OR_PLAIN_H
#define VMANGLE_TOOL_KEYED_OR_PLAIN_H

#include <cstdio>

namespace tool {

// signed_the_other_way tells whether `fp`, which failed its check with `keyed`, matches its last digest
// line checked the other way: signed with or without --keyed rather than changed since. The keyed check
// needs the key table and is not tried without it; only a regular file is read a second time.
bool signed_the_other_way(FILE* fp, bool keyed);

// refuse_other_way reports and returns kExitFailed when the open file `fp`, to be signed plainly, is
// signed with --keyed and neither `keyed` (--keyed) nor `plain` (--plain) was given: it would silently
// lose its key. Returns kExitOk otherwise, kExitError after a read error. `not_done` says what is then
// not done.
int refuse_other_way(FILE* fp, const char* name, bool keyed, bool plain, const char* not_done);
// The same for a file that the caller has scanned already: `may_be_signed` tells whether a piece of it
// starts as a digest line does, or the scan could not tell; without one it is not signed at all.
int refuse_other_way(FILE* fp, const char* name, bool keyed, bool plain, const char* not_done, bool may_be_signed);

// refuse_edit judges the open file `fp` before edit copies it, checked with the key table when `keyed`.
// One that fails its check is not the text that was signed, and is refused unless `force`; one signed
// the other way is intact, and refused as refuse_other_way refuses it. Returns kExitOk when it may be
// edited, else the exit status after reporting why not.
int refuse_edit(FILE* fp, const char* name, bool keyed, bool plain, bool force);

}  // namespace tool

#endif
