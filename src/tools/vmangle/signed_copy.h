// SPDX-License-Identifier: Apache-2.0
// The copies made beside a file that a signed copy of its text replaces, never left behind. sign
// --replace makes the copy and installs it at once; edit lets the user's editor change a first copy,
// and installs a second that it makes of what the editor left.
#ifndef VMANGLE_TOOL_SIGNED_COPY_H
#define VMANGLE_TOOL_SIGNED_COPY_H

#include "shared/unique_fd.h"
#include "signals.h"
#include "target.h"
#include "text_scan.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace tool {

// While it lives, a signal that would end the tool removes the copies first, ends the child that
// fork_child started when one runs, and then ends the tool as it would have. Made before the copies,
// and outlives them.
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

// While it lives, the signals that EndingCaught catches wait, so that its handler never sees the copies
// half changed.
class EndingHeld {
public:
    EndingHeld();

private:
    SignalsBlocked blocked_;
};

// A private file that the tool made in the target's directory, so that the rename stays on one file
// system; removed unless kept. At most two at once: the editor's and the signed one, or after the
// rename the old file's bytes saved beside it.
struct Temp {
    int dir = -1;      // the target's, not owned
    std::string name;  // in that directory
    std::string path;  // the directory's path and the name, for the editor and messages
    vmangle::UniqueFd fd{-1};
    bool keep = false;
    ZeroByteLines zeros;  // in the text written to it
    Temp() = default;
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp();
    // forget takes the copy from the handler's care, removing it first when `remove`; `name` is empty
    // afterwards unless it stays for the user.
    void forget(bool remove);
};

// make_temp creates a new copy in the directory of `t`, mode 0600, never one that exists; false after
// reporting why not.
bool make_temp(const Target& t, Temp& tmp);

// copy_text copies the text of `t`, every piece that is not a digest line, to the copy, and notes what
// it saw; false after reporting why not.
bool copy_text(Target& t, Temp& tmp);

// open_edited opens for reading what lies at the name of the copy `edited` now: a regular file of this
// user's with no other name, which the editor may have put there in place of the copy. Returns the
// descriptor, or -1 after reporting, for the file of `t`, that it is not there.
int open_edited(const Target& t, const Temp& edited);

// copy_edited copies the text of the edited copy open as `fd`, which it closes, without its digest lines,
// to a new copy `fresh` that the tool makes and holds; `read` is what it read, `text` what it wrote.
// False after reporting why not.
bool copy_edited(const Target& t, int fd, Temp& fresh, Seen& read, Seen& text);

// kept_at names where the copy `tmp` in the directory of `t` is now, for a message: its path, or, when
// the directory was moved meanwhile, the directory's path as it is now, else a description.
std::string kept_at(const Target& t, const Temp& tmp);

}  // namespace tool

#endif
