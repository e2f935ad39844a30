// SPDX-License-Identifier: Apache-2.0
// The files a command works on: its operands, then the names of a --files-from list, with the list's
// faults reported where they stand among the files.
#include "names.h"

#include "messages.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

namespace tool {
namespace {

// The longest name a list may hold: longer ones cannot be opened anyway.
#ifdef PATH_MAX
constexpr std::size_t kNameMax = PATH_MAX;
#else
constexpr std::size_t kNameMax = 4096;
#endif

// What one read of the list asks for: a pipe or a terminal gives what it has, and names are taken as
// they come.
constexpr std::size_t kReadSize = 1 << 16;

}  // namespace

Names::~Names()
{
    if (fd_ >= 0 && fd_ != STDIN_FILENO) ::close(fd_);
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
    fd_ = std::strcmp(list_, "-") == 0 ? STDIN_FILENO : ::open(list_, O_RDONLY);
    if (fd_ < 0) {
        file_error(list_, "cannot open the list of names", errno);
        return kExitError;
    }
    return kExitOk;
}

const char* Names::next()
{
    if (argi_ < argc_) return argv_[argi_++];
    while (fd_ >= 0 && !failed_) {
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
// kept, so that the next name starts there and memory stays bounded. The list is read in large
// reads of its own and cut at each end of a name: stdio would take the stream's lock for every byte
// once threads exist, and for every call in any case.
bool Names::read_name(const char** bad)
{
    name_.clear();
    bool any = false;
    for (;;) {
        if (pos_ == len_ && !fill()) return !failed_ && any;  // a last name may lack its end
        const char* p = buf_.data() + pos_;
        const auto* e = static_cast<const char*>(std::memchr(p, end_, len_ - pos_));
        const std::size_t n = e ? static_cast<std::size_t>(e - p) : len_ - pos_;
        pos_ += e ? n + 1 : n;
        any = any || n > 0;
        if (!*bad && n > 0) {
            // Which fault comes first in the name: a zero byte up to where it would be too long.
            const std::size_t room = kNameMax - name_.size();
            if (std::memchr(p, '\0', n < room + 1 ? n : room + 1))
                *bad = "the list of names holds a zero byte; lists from find -print0 need --null";
            else if (n > room)
                *bad = "the list of names holds a name too long to open";
            else
                name_.append(p, n);
        }
        if (e) return true;
    }
}

// fill reads the next bytes of the list; false at its end or after a reported read error.
bool Names::fill()
{
    if (ended_) return false;
    if (buf_.empty()) buf_.resize(kReadSize);
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            ended_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        report("cannot read the list of names", errno);
        failed_ = true;
        return false;
    }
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
