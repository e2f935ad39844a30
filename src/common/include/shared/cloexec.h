// SPDX-License-Identifier: Apache-2.0
// Descriptors with the close-on-exec flag set: open(2) through O_CLOEXEC where the C library has it.
#ifndef VMANGLE_SHARED_CLOEXEC_H
#define VMANGLE_SHARED_CLOEXEC_H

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

// open_cloexec and openat_cloexec without O_CLOEXEC: marks the descriptor `fd` just opened, or closes
// it; -1 with errno set when it is not open then.
inline int cloexec_or_close(int fd) noexcept
{
    if (fd >= 0 && !set_cloexec(fd)) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A descriptor that a program started later by this process never inherits. Without O_CLOEXEC a
// fork and exec in another thread between the open and the fcntl still can: a window, not a leak of
// every descriptor.
inline int open_cloexec(const char* path, int flags, mode_t mode = 0) noexcept
{
#if VMANGLE_HAVE_O_CLOEXEC
    return ::open(path, flags | O_CLOEXEC, mode);
#else
    return cloexec_or_close(::open(path, flags, mode));
#endif
}

// The same for the name `name` in the open directory `dir`.
inline int openat_cloexec(int dir, const char* name, int flags, mode_t mode = 0) noexcept
{
#if VMANGLE_HAVE_O_CLOEXEC
    return ::openat(dir, name, flags | O_CLOEXEC, mode);
#else
    return cloexec_or_close(::openat(dir, name, flags, mode));
#endif
}

}  // namespace vmangle

#endif
