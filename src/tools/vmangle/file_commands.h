// SPDX-License-Identifier: Apache-2.0
// The sign, verify and digest commands on text files.
#ifndef VMANGLE_TOOL_FILE_COMMANDS_H
#define VMANGLE_TOOL_FILE_COMMANDS_H

#include "options.h"

namespace tool {

int run_sign(const Command& cmd, const Options& opt, int argc, char** argv);
int run_verify(const Command& cmd, const Options& opt, int argc, char** argv);
int run_digest(const Command& cmd, const Options& opt, int argc, char** argv);

// start_listing readies standard output for a listing of files, fully buffered unless it is a terminal,
// and tells whether it is one.
bool start_listing();

// print_listed prints the line of a listing for the file `name`: "NAME: TEXT", the name escaped as the
// terminal needs, with -z ended by a zero byte and unescaped, or with --json a JSON object whose
// "status" is `json` and, when `why` is not null, "error" is `why`.
void print_listed(const Options& opt, bool terminal, const char* name, const char* text, const char* json,
                  const char* why);

}  // namespace tool

#endif
