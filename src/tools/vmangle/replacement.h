// SPDX-License-Identifier: Apache-2.0
// A signed copy installed in place of a file: signed, given the file's owner, mode and attributes,
// renamed over it, with bytes that another program wrote meanwhile kept, and its directory synced.
#ifndef VMANGLE_TOOL_REPLACEMENT_H
#define VMANGLE_TOOL_REPLACEMENT_H

#include "signed_copy.h"

namespace tool {

// owner_can_be_kept tells whether the new file can take the old one's owner and group, tried on the
// copy `fd` before the editor runs, so that a refusal comes before the work; a refusal is reported.
// The copy stays this user's, for the editor.
bool owner_can_be_kept(const Target& t, int fd, bool force);

// What replace_with_signed did: nothing, the replacement, or the replacement with a fault that it
// reported (bytes that another program wrote meanwhile, kept as it says; a directory not synced).
enum class Replaced { no, yes, with_fault };

// replace_with_signed appends a fresh digest line to the copy, makes it durable, gives it the old
// file's owner, mode and attributes, as far as `force` lets it go, and renames it over the old file,
// so that a reader sees one or the other, whole; only through the copy's descriptor, and only when
// the copy's name still holds that copy alone. Failures are reported against the file the user named:
// the copy is the caller's to mention, when it keeps it.
Replaced replace_with_signed(Target& t, Temp& tmp, bool keyed, bool force);

// replace_signed gives the file `name` (a link is followed) a fresh digest line in place of all its
// digest lines, with the key table when `keyed`: a signed copy of its text is renamed over it, under
// the lock that sign takes, waited for as `wait` says. Returns an exit status, after reporting any
// failure; the file is then as it was. A file whose owner this process cannot give the copy is refused
// unless `force`, and one signed with --keyed as refuse_other_way says without `keyed` or `plain`.
int replace_signed(const char* name, long wait, bool keyed, bool plain, bool force);

}  // namespace tool

#endif
