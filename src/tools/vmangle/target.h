// SPDX-License-Identifier: Apache-2.0
// The file that a signed copy of its text replaces, held under sign's lock with its directory.
#ifndef VMANGLE_TOOL_TARGET_H
#define VMANGLE_TOOL_TARGET_H

#include "shared/unique_fd.h"
#include "text_scan.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>

namespace tool {

// The file being replaced, held under sign's lock from the start to the end, and its directory, held
// open so that every name the tool makes, reads, renames or removes is one in that same directory.
struct Target {
    const char* name = nullptr;  // as given, for messages
    std::string dir_path;        // its directory, as realpath gives it: a link is edited through
    std::string base;            // its name in that directory
    vmangle::UniqueFd dir{-1};
    struct stat dir_st;
    FILE* fp = nullptr;  // closing it drops the lock
    bool fresh = false;  // edit --create: no file yet, none locked; the new one is linked in
    struct stat st;
    Seen whole;  // all its bytes, when it was copied
    Seen text;   // its text, without its digest lines
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target();
};

// open_target opens the file `name` for its replacement, locked as sign locks it and waited for as
// `wait` says, and its directory; false after reporting why not.
bool open_target(const char* name, long wait, Target& t);

// new_target sets up the target of edit --create that does not exist yet: this user's, with the mode
// that the umask gives a new file, at most 0644, and an empty text; its directory is opened. False
// after reporting why it cannot be made.
bool new_target(const char* name, Target& t);

// same_file tells whether `a` and `b` describe the same file.
bool same_file(const struct stat& a, const struct stat& b);

// dir_moved tells whether the directory's path of `t` no longer leads to the directory held open.
bool dir_moved(const Target& t);

}  // namespace tool

#endif
