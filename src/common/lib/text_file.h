// SPDX-License-Identifier: Apache-2.0
// The file half of the file digest: the read pass over the pieces of a text file, and the guarded append.
#ifndef VMANGLE_LIB_TEXT_FILE_H
#define VMANGLE_LIB_TEXT_FILE_H

#include "piece_rule.h"
#include "vmangle.h"

#include <sys/types.h>

#include <cstdio>

namespace vmangle {

// How much of the file a digest pass read, and the last byte of it (-1 when it read none); whether the
// file ended inside a piece (before its line feed or its kPieceMax-th byte) that starts as a digest line
// does: most likely a digest line that a failed write cut short.
struct Extent {
    off_t length = 0;
    int last = -1;
    bool open_digest_line = false;
};

// What a step of the append did: nothing failed, or the step that failed with what its call returned
// and the errno it set (0 where no call failed: the file was seen to change).
struct Outcome {
    enum Step { kDone, kSeek, kRead, kChanged, kWrite, kFlush, kKept, kOpenLine } step = kDone;
    int value = 0;
    int error = 0;
};

// Feeds the pieces of `fp` that are not digest lines to `ctx`, from its first byte to the end of the file
// or a read error; `*found` and `found_digest` as MD5TextFileDigest gives them. With `end_line`, a file
// whose last byte is not a line feed is digested as if one followed it, as it will once the digest line
// is appended. 0, or -1 after a read error: the digest then covers the complete pieces before it.
int digest_text(FILE* fp, bool end_line, MD5Context* ctx, unsigned char found_digest[16], int* found,
                Extent* seen);

// Whether `fp` can take a digest line: a regular file, or a stream without a descriptor that can seek
// to its end. Settled before anything is read, so that a device is not drained.
Outcome check_appendable(FILE* fp);

// Appends `text` where the digest pass saw the file end, when the file still ends there with the same
// last byte. kKept when bytes of `text` stayed in the file although the append failed.
Outcome append_at_end(FILE* fp, const Extent& seen, const char* text);

}  // namespace vmangle

#endif  // VMANGLE_LIB_TEXT_FILE_H
