/* SPDX-License-Identifier: Apache-2.0 */
/* libVmangle: MD5 engine, keyed finalisations, digest lines and string mangling (C ABI). */
#ifndef VMANGLE_H
#define VMANGLE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__) || defined(__clang__)
#define VMANGLE_API __attribute__((visibility("default")))
#elif defined(__SUNPRO_C) || defined(__SUNPRO_CC)
#define VMANGLE_API __global
#else
#define VMANGLE_API
#endif

/* Marks the results of the functions new in this library. The established ones stay unmarked: their
   callers ignore those results, and GNU C cannot silence warn_unused_result with a cast. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define VMANGLE_NODISCARD [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define VMANGLE_NODISCARD __attribute__((warn_unused_result))
#else
#define VMANGLE_NODISCARD
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The state of one running MD5 computation; 88 bytes without gaps. Callers allocate it, as a rule on
   the stack. `count` is the number of message bits, low word first; only the first (count[0] / 8) % 64
   bytes of `buffer` are valid. */
typedef struct MD5Context {
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
} MD5Context;

/* ---- MD5 engine ---- */

/* `QK_MD5Init` starts a computation in `context`. */
VMANGLE_API void QK_MD5Init(MD5Context *context);

/* `QK_MD5Update` feeds the `inputLen` bytes at `input`; whole blocks are compressed where they lie. */
VMANGLE_API void QK_MD5Update(MD5Context *context, const unsigned char *input, uint32_t inputLen);

/* `QK_MD5Final` writes the 16-byte digest and zeroes all 88 bytes of `context`. */
VMANGLE_API void QK_MD5Final(unsigned char digest[16], MD5Context *context);

/* ---- Keyed finalisation ---- */

/* `check_system_time` feeds the 64 bytes of KEY_BLOCK_B, then finishes like `QK_MD5Final`. It cannot
   report a failure: without a usable key table it writes the reason to standard error and aborts. */
VMANGLE_API void check_system_time(unsigned char digest[16], MD5Context *context);

/* `list_mode_bits` is `check_system_time` with KEY_BLOCK_A. */
VMANGLE_API void list_mode_bits(unsigned char digest[16], MD5Context *context);

/* ---- Key table ---- */

/* `VMangleKeysReady` loads the key table once per process (from $VMANGLE_KEY_FILE, else the built-in
   default path) and returns 0 when it is in place. On -1, when `why` is not null and `why_len` > 0, it
   writes a one-line reason, terminated and cut to `why_len`, that never shows a key byte. */
VMANGLE_NODISCARD VMANGLE_API int VMangleKeysReady(char *why, size_t why_len);

/* `VMangleKeyFile` gives this library's built-in key-file path, the one it reads when
   $VMANGLE_KEY_FILE is unset or empty, or ignored in a set-id process. */
VMANGLE_API const char *VMangleKeyFile(void);

/* `VMangleVersion` gives this library's release, such as "1.0.0". */
VMANGLE_API const char *VMangleVersion(void);

/* ---- Digest lines and debug channel ---- */

/* Descriptor that failure reports are written to; -1 (the initial value) turns the channel off. */
VMANGLE_API extern int MD5DebugFD;

/* `MD5DigestToLine` formats `digest` as the 61-character digest line into `line`, writing exactly
   `size` bytes (cut and terminated when short, zero-filled when long). Returns `line`, or NULL without
   writing when `size` <= 0. */
VMANGLE_API char *MD5DigestToLine(const unsigned char digest[16], char *line, int size);

/* `MD5LineToDigest` parses the digest line `line` into `digest` and returns 0; on -1 `digest` is
   unchanged. */
VMANGLE_API int MD5LineToDigest(const char *line, unsigned char digest[16]);

/* ---- File digest ---- */

/* `MD5TextFileDigest` rewinds `fp` and digests every piece that is not a digest line, plainly or, with
   `keyed` non-zero, under KEY_BLOCK_B. `*found` tells whether a digest line was seen; `found_digest`
   then holds the last one's values and is otherwise untouched. Returns 0; -1 after a read error (the
   outputs are filled as far as read) or, keyed, without a key table (no output written). Needs about
   38 KiB of stack (32 KiB of it a work buffer) and no heap. */
VMANGLE_API int MD5TextFileDigest(FILE *fp, int keyed, unsigned char digest[16],
                                  unsigned char found_digest[16], int *found);

/* `MD5AppendDigest` appends a fresh digest line to `fp` (open for update), first ending an unfinished
   last line. Returns 0 when the line landed right after the text that it digested; else -1. It leaves
   the file as it was when another writer changed the file's end while it was being read, or when the
   line would pass the process's file-size limit. It never overwrites, cuts or removes a byte: what a
   write that failed partway (a full disk) put in stays, and so does a line that landed after bytes
   another writer appended just before it (glued to that writer's line, when unfinished); both are
   reported on the debug channel, since no cut can be told from one that takes a line appended
   meanwhile with it. A process that keeps SIGXFSZ's default action is killed when another writer
   grows the file past the limit between the check and the write. Needs about 38 KiB of stack.
   It also leaves the file as it was while the file ends inside a piece (before its line feed or its
   1023rd byte) that starts with "#VMD5_DIGEST=": most likely a digest line that a failed write cut
   short, which the append would otherwise end and sign as text, so that the file verified with the
   broken line in it. `errno` is then EBADMSG: remove that last line, or end it with a line feed where
   it is text, and append again.
   A failure is reported once: at 601 when bytes of the line stayed in the file, else at the failing
   step's site (603 for the unfinished digest line). On -1 `errno` is what the failing call set (EFBIG
   at the file-size limit); it is unspecified when the file was refused for having changed or for not
   being a regular file. The line is written with O_APPEND set for the write on the open file
   description of `fp`'s descriptor, which `fp` shares with every descriptor duplicated from it.
   It takes no lock and never waits for one, and a lock the caller holds on the file stays held: a
   caller that wants appends serialised with other writers holds its own lock on the file around the
   call (as the vmangle tool does, with an fcntl write lock on the whole file). */
VMANGLE_API int MD5AppendDigest(FILE *fp, int keyed);

/* `MD5VerifyDigest` checks `fp` against its last digest line, comparing in constant time: 0 when they
   match, 1 when they do not, 2 when the file has no digest line, -1 on a read error or, keyed, without a
   key table. Needs about 38 KiB of stack. */
VMANGLE_NODISCARD VMANGLE_API int MD5VerifyDigest(FILE *fp, int keyed);

/* ---- Mangling ---- */

/* `get_final_config` mangles the first 64 bytes of `text` under the key strings `first` and `second`
   into 128 lower-case hex characters and a terminator in `out` (cut to `out_len` - 1 characters).
   Returns 2; -1 without a key table, with the empty string written when `out_len` >= 1. */
VMANGLE_API int get_final_config(const char *first, const char *second, const char *text, char *out,
                                 size_t out_len);

/* `return_first_file` unmangles `hex` (at most 128 hex digits) into `out`, which must hold 65 bytes, and
   returns 0; on -1 (invalid or over-long hex, or no key table) `out` is unchanged. */
VMANGLE_API int return_first_file(const char *first, const char *second, const char *hex, char *out);

#ifdef __cplusplus
}
#endif

#endif
