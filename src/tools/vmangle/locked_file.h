// SPDX-License-Identifier: Apache-2.0
// A text file opened for update under the lock that sign and edit take, and why an append to it failed.
#ifndef VMANGLE_TOOL_LOCKED_FILE_H
#define VMANGLE_TOOL_LOCKED_FILE_H

#include <cstdio>

namespace tool {

// open_locked_fd opens the regular file `name` for update in append mode and waits for an advisory
// write lock on the whole of it, which holds until any descriptor of the file is closed; a held lock is
// waited for at most `wait` seconds, -1 for as long as it takes. A file that an edit replaced before
// the lock was had is let go for the one that replaced it. Returns the descriptor, or -1 after
// reporting why not.
int open_locked_fd(const char* name, long wait);

// open_locked is open_locked_fd with a stream: nullptr after reporting why not.
FILE* open_locked(const char* name, long wait);

// lock_at_once takes the lock that open_locked waits for on the open file `fd` when no other process
// holds it; false with errno set otherwise.
bool lock_at_once(int fd);

// append_error reports that MD5AppendDigest failed on `name` with errno `err`; for a file that ends in a
// digest line cut short, with how to repair it.
void append_error(const char* name, int err);

// ignore_file_size_signal makes a write past the file-size limit fail with EFBIG instead of killing
// the process, so that the failure is reported and the file left as the library left it.
void ignore_file_size_signal();

}  // namespace tool

#endif
