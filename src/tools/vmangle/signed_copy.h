// SPDX-License-Identifier: Apache-2.0
// A file replaced by a signed copy of its text: the copy made beside it, signed, given the file's
// owner, mode and attributes and renamed over it, never left behind. sign --replace makes the copy and
// installs it at once; edit lets the user's editor change it in between.
#ifndef VMANGLE_TOOL_SIGNED_COPY_H
#define VMANGLE_TOOL_SIGNED_COPY_H

#include "options.h"
#include "unique_fd.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace tool {

// The length and MD5 of the bytes a pass saw: enough to tell a file that changed from one that did not.
struct Seen {
    unsigned long long length;
    unsigned char digest[16];
};

bool same(const Seen& a, const Seen& b);

// seen_now reads what the open file `fd` holds now, from its start; false with errno set on a read error.
bool seen_now(int fd, Seen& seen);

// The file being replaced, held under sign's lock from the start to the end.
struct Target {
    const char* name = nullptr;  // as given, for messages
    std::string path;            // the file itself: a link is edited through to its target
    FILE* fp = nullptr;          // closing it drops the lock
    bool fresh = false;          // edit --create: no file yet, none locked; the new one is linked in
    struct stat st;
    Seen whole;  // all its bytes, when it was copied
    Seen text;   // its text, without its digest lines
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target();
};

// While it lives, a signal that would end the tool removes the copy first, ends the child that
// fork_child started when one runs, and then ends the tool as it would have. Made before the copy,
// and outlives it.
class EndingCaught {
public:
    EndingCaught();
    EndingCaught(const EndingCaught&) = delete;
    EndingCaught& operator=(const EndingCaught&) = delete;
    ~EndingCaught();

    // fork_child forks as fork does. The child starts with the signal dispositions and the mask that
    // the tool was started with, SIGXFSZ's among them; until child_ended, the child is ended with the
    // tool.
    pid_t fork_child();
    void child_ended();
};

// A private file beside the target, so that the rename stays on one file system; removed unless kept.
struct Temp {
    std::string path;
    vmangle::UniqueFd fd{-1};
    bool keep = false;
    Temp() = default;
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp();
    // forget takes the copy from the handler's care, removing it first when `remove`; `path` is empty
    // afterwards unless it stays for the user.
    void forget(bool remove);
};

// open_target opens the file `name` for its replacement, locked as sign locks it and waited for as
// `wait` says; false after reporting why not.
bool open_target(const char* name, long wait, Target& t);

// new_target sets up the target of edit --create that does not exist yet: this user's, with the mode
// that the umask gives a new file, at most 0644, and an empty text. False after reporting why it
// cannot be made.
bool new_target(const char* name, Target& t);

// make_temp creates the copy beside `t`, mode 0600; false after reporting why not.
bool make_temp(const Target& t, Temp& tmp);

// copy_text copies the text of `t`, every piece that is not a digest line, to the copy, and notes what
// it saw; false after reporting why not.
bool copy_text(Target& t, const Temp& tmp);

// owner_can_be_kept tells whether the new file can take the old one's owner and group, tried on the
// copy `fd` before the editor runs, so that a refusal comes before the work; a refusal is reported.
// The copy stays this user's, for the editor.
bool owner_can_be_kept(const Target& t, int fd, bool force);

// replace_with_signed appends a fresh digest line to the copy, makes it durable, gives it the old
// file's owner, mode and attributes, as far as `force` lets it go, and renames it over the old file,
// so that a reader sees one or the other, whole. Failures are reported against the file the user
// named: the copy is the caller's to mention, when it keeps it.
bool replace_with_signed(Target& t, Temp& tmp, bool keyed, bool force);

// replace_signed gives the file `name` (a link is followed) a fresh digest line in place of all its
// digest lines: a signed copy of its text is renamed over it, under the lock that sign takes, waited
// for as `opt.wait` says. Returns an exit status, after reporting any failure; the file is then as it
// was. A file whose owner this process cannot give the copy is refused unless `opt.force`, and one
// signed with --keyed as refuse_other_way says.
int replace_signed(const char* name, const Options& opt);

}  // namespace tool

#endif
