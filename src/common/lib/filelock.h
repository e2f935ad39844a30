// SPDX-License-Identifier: Apache-2.0
// The advisory write lock on a whole file that every writer of digest lines takes.
#ifndef VMANGLE_LIB_FILELOCK_H
#define VMANGLE_LIB_FILELOCK_H

#include <fcntl.h>

#include <cerrno>

namespace vmangle {

// Sets a lock of `type` (F_WRLCK, or F_UNLCK to release it) on the whole of the open file `fd`, however
// long it grows; with `wait`, waits while another process holds one, and a caught signal does not end
// the wait. 0, or -1 with errno set.
inline int lock_whole_file(int fd, short type, bool wait) noexcept
{
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file
    int r;
    while ((r = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lk)) != 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace vmangle

#endif  // VMANGLE_LIB_FILELOCK_H
