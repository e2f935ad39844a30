// SPDX-License-Identifier: Apache-2.0
// The digest pass told what it meets, and the append on a descriptor: the internal interface through
// which the vmangle tool learns from the library's one read of a file what --warn names and sign
// warns of, and signs a file without a stream. Exported for the tool of the same release alone; not
// part of the public header.
#ifndef VMANGLE_SHARED_FILE_PASS_H
#define VMANGLE_SHARED_FILE_PASS_H

#include "vmangle.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the pass tells of a line. */
enum vmangle_note {
    VMANGLE_NOTE_NOT_A_DIGEST_LINE = 1, /* a piece starts as a digest line does but is not one */
    VMANGLE_NOTE_ZERO_BYTE = 2          /* the text holds a zero byte (told once a line) */
};

/* Who is told: `note(arg, what, line)` for each, in the order of the lines, numbered from 1. */
struct vmangle_notes {
    void (*note)(void *arg, enum vmangle_note what, unsigned long long line);
    void *arg;
};

/* `vmangle_internal_verify_noting` is MD5VerifyDigest, telling `notes` what its pass meets. */
VMANGLE_API int vmangle_internal_verify_noting(FILE *fp, int keyed, const struct vmangle_notes *notes);

/* `vmangle_internal_append_fd` is MD5AppendDigest on the open file `fd`, read from its first byte
   whatever its offset and written only in append mode (switched on for the write if it is not on), and
   tells `notes` what its pass meets, an unfinished last line judged with the line feed the append adds.
   With `unless_signed`, a file that holds a digest line is left as it is and 1 returned, for the caller
   to judge how it was signed. */
VMANGLE_API int vmangle_internal_append_fd(int fd, int keyed, int unless_signed, const struct vmangle_notes *notes);

#ifdef __cplusplus
}
#endif

#endif
