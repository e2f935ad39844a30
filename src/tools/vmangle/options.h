// SPDX-License-Identifier: Apache-2.0
// The commands' description and the parsing of their options.
#ifndef VMANGLE_TOOL_OPTIONS_H
#define VMANGLE_TOOL_OPTIONS_H

#include <string>
#include <vector>

#include <getopt.h>

namespace tool {

struct Options {
    bool keyed = false;
    bool quiet = false;
    bool status = false;
    bool truncate = false;
    bool allow_empty = false;
    bool keep_cr = false;
    bool force = false;
    bool replace = false;
    bool plain = false;                // re-sign without the key table a file signed with it
    const char* files_from = nullptr;  // a list of names, "-" for standard input
    bool null = false;                 // the list's names end with a zero byte, not a line feed
    bool ignore_missing = false;
    bool warn = false;    // name the lines that start as digest lines do but are not
    bool strict = false;  // such a line fails its file
    bool zero = false;    // output lines end with a zero byte; names unescaped
    bool json = false;
    long jobs = 1;                        // files checked at once; 0: one per online processor
    const char* key_file = nullptr;       // the key table's file, over $VMANGLE_KEY_FILE
    const char* from_key_file = nullptr;  // the old key table's file, rotated from
    const char* expect = nullptr;         // remangle: the text that the first value must unmangle to
    long wait = -1;                       // seconds to wait for a held lock; -1: as long as it takes
    bool create = false;                  // edit: make FILE when it does not exist
    const char* check = nullptr;          // edit: the command that must accept the copy
};

struct Command {
    const char* name;
    bool secret;  // holds the key table or a secret text even without --keyed
    const char* synopsis;
    const char* description;
    // One line per option, besides --help, as "  -k, --keyed  WHAT" or "      --wait=SECONDS  WHAT"
    // and lines that go on from it indented further: the options the command takes are those it lists.
    const char* options;
    int (*run)(const Command& cmd, const Options& opt, int argc, char** argv);
};

// long_option makes an entry of getopt_long's table. Some C libraries declare its name `char *`, which a
// string literal does not convert to in C++; getopt_long only reads it.
constexpr option long_option(const char* name, int has_arg, int val)
{
    return {const_cast<char*>(name), has_arg, nullptr, val};
}

// usage_error reports `what` is wrong with the use of `cmd` and returns the exit code for it.
int usage_error(const Command& cmd, const char* what);

// refused_option returns the spelling of the option getopt_long just refused, a letter or a long option
// as written, fit for a message.
std::string refused_option(char** argv);

// parse_options parses the options of `cmd` in `argv` (its name at argv[0]) into `opt` and gathers the
// operands into `operands`. Options may follow operands; every word after "--" is an operand. Returns
// 1, 0 when help was asked for, or -1 after a reported usage error.
int parse_options(const Command& cmd, int argc, char** argv, Options& opt, std::vector<char*>& operands);

// Long option values lie above any character, so that an argument given to a long option is reported by
// its full spelling; the command's options follow these two.
constexpr int kLongHelp = 256;
constexpr int kLongVersion = 257;

}  // namespace tool

#endif
