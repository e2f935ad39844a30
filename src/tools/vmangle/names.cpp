// SPDX-License-Identifier: Apache-2.0
// The files a command works on: its operands, then the names of a --files-from list, with the list's
// faults reported where they stand among the files.
#include "names.h"

#include "messages.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace tool {
namespace {

// The longest name a list may hold: longer ones cannot be opened anyway.
#ifdef PATH_MAX
constexpr std::size_t kNameMax = PATH_MAX;
#else
constexpr std::size_t kNameMax = 4096;
#endif

}  // namespace

Names::~Names()
{
    if (fp_ && fp_ != stdin) std::fclose(fp_);
}

int Names::open(const Command& cmd, const char* files_from, bool null, int argc, char** argv)
{
    if (null && !files_from) return usage_error(cmd, "--null applies to the list of --files-from");
    if (argc < 1 && !files_from) return usage_error(cmd, "expected at least one FILE");
    argv_ = argv;
    argc_ = argc;
    if (!files_from) return kExitOk;
    list_ = files_from;
    end_ = null ? '\0' : '\n';
    fp_ = std::strcmp(list_, "-") == 0 ? stdin : std::fopen(list_, "r");
    if (!fp_) {
        file_error(list_, "cannot open the list of names", errno);
        return kExitError;
    }
    return kExitOk;
}

const char* Names::next()
{
    if (argi_ < argc_) return argv_[argi_++];
    while (fp_ && !failed_) {
        const char* bad = nullptr;
        if (!read_name(&bad)) return nullptr;
        if (bad) {
            report(bad, 0);
            bad_name_ = true;
        } else if (!name_.empty()) {
            return name_.c_str();
        } else if (!empty_name_) {
            report("the list of names holds an empty name", 0);
            empty_name_ = true;
        }
    }
    return nullptr;
}

void Names::take_reports(std::vector<Report>& to)
{
    to.insert(to.end(), reports_.begin(), reports_.end());
    reports_.clear();
}

void Names::print(const std::vector<Report>& reports) const
{
    if (reports.empty()) return;
    std::fflush(stdout);  // after the lines of the files before
    for (const Report& r : reports) file_error(list_, r.what, r.err);
}

// read_name reads the next name of the list into name_, or sets `*bad` to why it cannot; false at the
// end of the list or after a reported read error. The rest of a bad name is read to its end but not
// kept, so that the next name starts there and memory stays bounded. Only the thread that reads the
// names touches the list's stream, so it reads without the stream's lock: once threads exist the C
// library would otherwise take it for every byte.
bool Names::read_name(const char** bad)
{
    name_.clear();
    bool any = false;
    int c;
    while ((c = getc_unlocked(fp_)) != EOF && c != end_) {
        any = true;
        if (*bad) continue;
        if (c == '\0')
            *bad = "the list of names holds a zero byte; lists from find -print0 need --null";
        else if (name_.size() == kNameMax)
            *bad = "the list of names holds a name too long to open";
        else
            name_ += static_cast<char>(c);
    }
    if (c == EOF && std::ferror(fp_)) {
        report("cannot read the list of names", errno);
        failed_ = true;
        return false;
    }
    return c != EOF || any;  // a last name may lack its end
}

void Names::report(const char* what, int err)
{
    if (defer_) {
        reports_.push_back({what, err});
        return;
    }
    std::fflush(stdout);  // after the lines of the files before
    file_error(list_, what, err);
}

}  // namespace tool
