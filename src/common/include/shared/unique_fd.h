// SPDX-License-Identifier: Apache-2.0
// A descriptor owner: the descriptor is closed on every way out of the scope that opened it.
#ifndef VMANGLE_SHARED_UNIQUE_FD_H
#define VMANGLE_SHARED_UNIQUE_FD_H

#include <unistd.h>

namespace vmangle {

class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }

    // Closes the descriptor now, when it is open, and owns `fd` instead.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Gives the descriptor up to a new owner, a stream that fdopen made of it.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace vmangle

#endif  // VMANGLE_SHARED_UNIQUE_FD_H
