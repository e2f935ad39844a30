// SPDX-License-Identifier: Apache-2.0
// A file replaced by a signed copy of its text: the copy made beside it, signed, given the file's
// owner, mode and attributes and renamed over it, never left behind. sign --replace makes the copy and
// installs it at once; edit lets the user's editor change a first copy, and installs a second that it
// makes of what the editor left.
#ifndef VMANGLE_TOOL_SIGNED_COPY_H
#define VMANGLE_TOOL_SIGNED_COPY_H

#include "unique_fd.h"

#include <cstddef>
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

// seen_now reads what the open file `fd` holds now, from its start, at most `limit` bytes; false with
// errno set on a read error.
bool seen_now(int fd, Seen& seen, unsigned long long limit = ~0ULL);

// Lines that hold a zero byte: the digest covers each line only up to its first one.
class ZeroByteLines {
public:
    // add takes the next piece of the file, `n` bytes at `p`, as read_pieces cuts it; a piece that is
    // not `text` (a digest line) only counts as a line.
    void add(const char* p, std::size_t n, bool text);
    // warn reports the lines found, when there are any, in one line for the file `name`.
    void warn(const char* name) const;

private:
    unsigned long long line_ = 1;
    unsigned long long found_ = 0;
    unsigned long long first_[8];
    bool in_line_ = false;  // this line's zero byte is counted
};

// scan_for_sign reads the open file `fd` from its start, in one pass for sign: it notes in `zeros` the
// lines of its text that hold a zero byte, and returns whether a piece of it starts as a digest line
// does, or could not be read to tell. After a read error `zeros` is left as it was: the error is left
// to the next reading.
bool scan_for_sign(int fd, ZeroByteLines& zeros);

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

// open_target opens the file `name` for its replacement, locked as sign locks it and waited for as
// `wait` says, and its directory; false after reporting why not.
bool open_target(const char* name, long wait, Target& t);

// new_target sets up the target of edit --create that does not exist yet: this user's, with the mode
// that the umask gives a new file, at most 0644, and an empty text; its directory is opened. False
// after reporting why it cannot be made.
bool new_target(const char* name, Target& t);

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

// kept_at names where the copy `tmp` in the directory of `t` is now, for a message: its path, or, when
// the directory was moved meanwhile, the directory's path as it is now, else a description.
std::string kept_at(const Target& t, const Temp& tmp);

// replace_signed gives the file `name` (a link is followed) a fresh digest line in place of all its
// digest lines, with the key table when `keyed`: a signed copy of its text is renamed over it, under
// the lock that sign takes, waited for as `wait` says. Returns an exit status, after reporting any
// failure; the file is then as it was. A file whose owner this process cannot give the copy is refused
// unless `force`, and one signed with --keyed as refuse_other_way says without `keyed` or `plain`.
int replace_signed(const char* name, long wait, bool keyed, bool plain, bool force);

}  // namespace tool

#endif
