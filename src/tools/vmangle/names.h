// SPDX-License-Identifier: Apache-2.0
// The files a command works on: its operands, then the names of a --files-from list.
#ifndef VMANGLE_TOOL_NAMES_H
#define VMANGLE_TOOL_NAMES_H

#include "options.h"

#include <cstddef>
#include <string>
#include <vector>

#include <unistd.h>

namespace tool {

// The operands, then the names of the --files-from list, read as they are asked for, so that a list of
// any length takes no more memory than one name.
class Names {
public:
    Names() = default;
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    ~Names();

    // open takes the operands and opens the list `files_from` ("-" for standard input, nullptr for
    // none), its names ended by a zero byte when `null`, for `cmd`; kExitOk, or kExitError after a
    // reported usage error or a list that cannot be opened.
    int open(const Command& cmd, const char* files_from, bool null, int argc, char** argv);

    // next returns the next name, or nullptr at the end of the names or after a read error of the list.
    // A name the list cannot give (one too long or holding a zero byte) is reported and passed over, as
    // an empty name is. The name lasts until the next call.
    const char* next();

    // on_stdin tells whether the list is read from standard input, which then holds no file to read.
    bool on_stdin() const { return fd_ == STDIN_FILENO; }

    // failed tells whether the list held a name that was passed over or could not be read to its end.
    bool failed() const { return failed_ || bad_name_ || empty_name_; }

    // A fault of the list, reported at once or, after defer_reports, kept until take_reports.
    struct Report {
        const char* what;
        int err;
    };
    // defer_reports keeps the faults of the list, so that files checked ahead of their turn do not
    // move them: each is printed where it stands among the files.
    void defer_reports() { defer_ = true; }
    // take_reports moves the faults met since the last call to the end of `to`.
    void take_reports(std::vector<Report>& to);
    void print(const std::vector<Report>& reports) const;

private:
    bool read_name(const char** bad);
    bool fill();
    void report(const char* what, int err);

    char** argv_ = nullptr;
    int argc_ = 0;
    int argi_ = 0;
    const char* list_ = nullptr;
    int fd_ = -1;
    char end_ = '\n';
    std::vector<char> buf_;  // what was read of the list: [pos_, len_) is still to be taken
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool ended_ = false;  // the list's end was read
    std::string name_;
    bool bad_name_ = false;    // each reported and left out
    bool empty_name_ = false;  // reported once and left out
    bool failed_ = false;      // a read error ended the list
    bool defer_ = false;
    std::vector<Report> reports_;
};

}  // namespace tool

#endif
