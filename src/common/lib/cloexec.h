// SPDX-License-Identifier: Apache-2.0
// Descriptors with the close-on-exec flag set: open(2) through O_CLOEXEC where the C library has it.
#ifndef VMANGLE_LIB_CLOEXEC_H
#define VMANGLE_LIB_CLOEXEC_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace vmangle {

// Marks the open `fd` close-on-exec; false with errno set when it cannot.
inline bool set_cloexec(int fd) noexcept
{
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A descriptor that a program started later by this process never inherits. Without O_CLOEXEC a
// fork and exec in another thread between the open and the fcntl still can: a window, not a leak of
// every descriptor.
inline int open_cloexec(const char* path, int flags, mode_t mode = 0) noexcept
{
#if VMANGLE_HAVE_O_CLOEXEC
    return ::open(path, flags | O_CLOEXEC, mode);
#else
    int fd = ::open(path, flags, mode);
    if (fd >= 0 && !set_cloexec(fd)) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
#endif
}

}  // namespace vmangle

#endif
