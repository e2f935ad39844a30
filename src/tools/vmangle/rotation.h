// SPDX-License-Identifier: Apache-2.0
// Key rotation: files signed under an old key table signed again under the new one, and mangled values
// mangled again, the old table loaded beside the process's.
#ifndef VMANGLE_TOOL_ROTATION_H
#define VMANGLE_TOOL_ROTATION_H

#include "options.h"

#include <functional>

namespace tool {

// rotate_files is sign --replace --keyed --from-key-file=OLD on each name that `next` gives, until it
// gives nullptr: a FILE whose last digest line verifies under OLD is replaced by a copy signed under the
// process's key table, as replace_signed replaces it; one that verifies under that table already is left
// as it is; any other is refused and left untouched. Lists each FILE and ends with a summary; returns
// kExitError when any FILE could not be handled, else kExitFailed when any was refused, else kExitOk.
int rotate_files(const Command& cmd, const Options& opt, const std::function<const char*()>& next);

// run_remangle is `vmangle remangle`: mangled values unmangled under OLD and mangled under the process's
// key table, with the same key strings.
int run_remangle(const Command& cmd, const Options& opt, int argc, char** argv);

}  // namespace tool

#endif
