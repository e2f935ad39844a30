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

/* The release of this header; VMangleVersion gives the library's, for a program to compare. */
#define VMANGLE_HEADER_VERSION "1.0.0"

/* ---- Sizes and results ---- */

/* Bytes of an MD5 digest. */
#define VMANGLE_DIGEST_BYTES 16
/* Characters of a digest line: the prefix "#VMD5_DIGEST=", 16 hex pairs with a blank or, after the
   last, a line feed; a buffer of VMANGLE_LINE_CHARS + 1 holds it with its terminator. */
#define VMANGLE_LINE_CHARS 61
/* Bytes of text that get_final_config mangles (the rest is ignored) and that return_first_file gives
   at most; `out` of return_first_file holds VMANGLE_TEXT_MAX + 1. */
#define VMANGLE_TEXT_MAX 64
/* Hex characters of a mangled string, the most that return_first_file takes; `out` of
   get_final_config holds VMANGLE_MANGLED_CHARS + 1 for all of it. */
#define VMANGLE_MANGLED_CHARS 128
/* Bytes of the key table: KEY_BLOCK_A, then KEY_BLOCK_B, 64 each. */
#define VMANGLE_KEY_TABLE_BYTES 128

/* What MD5VerifyDigest finds; -1 is a failure. */
#define VMANGLE_VERIFY_MATCH 0
#define VMANGLE_VERIFY_MISMATCH 1
#define VMANGLE_VERIFY_NO_DIGEST 2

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

/* Descriptor that failure reports are written to; -1 (the initial value) turns the channel off. A
   report is one line, "md5c.cpp.<site>: <function> failed: <value>", for each site that the functions
   below name. */
VMANGLE_API extern int MD5DebugFD;

/* `MD5DigestToLine` formats `digest` as the digest line (VMANGLE_LINE_CHARS characters) into `line`,
   writing exactly `size` bytes (cut and terminated when short, zero-filled when long). Returns `line`,
   or NULL without writing when `size` <= 0. */
VMANGLE_API char *MD5DigestToLine(const unsigned char digest[16], char *line, int size);

/* `MD5LineToDigest` parses the digest line `line` into `digest` and returns 0; on -1 `digest` is
   unchanged. Each value is read as strtol reads hex and must be followed by white space. A line that
   has the prefix but fails is reported: at 503 (value 0) when it ends before 16 values, each followed
   by white space, are read; at 507 with the character when a value is followed by another; at 511 with
   the value when one is outside 0 to 255. */
VMANGLE_API int MD5LineToDigest(const char *line, unsigned char digest[16]);

/* ---- File digest ---- */

/* `MD5TextFileDigest` rewinds `fp` and digests every piece that is not a digest line, plainly or, with
   `keyed` non-zero, under KEY_BLOCK_B. `*found` tells whether a digest line was seen; `found_digest`
   then holds the last one's values and is otherwise untouched. Returns 0; -1 after a read error (the
   outputs are filled as far as read) or, keyed, without a key table (no output written). Needs about
   38 KiB of stack (32 KiB of it a work buffer) and no heap. It reports nothing itself; the digest
   lines it parses report as MD5LineToDigest does. */
VMANGLE_API int MD5TextFileDigest(FILE *fp, int keyed, unsigned char digest[16], unsigned char found_digest[16],
                                  int *found);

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
   step's site: 586 keyed without a key table, 588 not a regular file or a failed seek or stat, 590 a
   failed read, 592 the file changed since it was read, 594 a failed write or one that would pass the
   file-size limit, 599 a failed flush, 603 the unfinished digest line. The digest lines it parses
   report as MD5LineToDigest does. On -1 `errno` is what the failing call set (EFBIG
   at the file-size limit); it is unspecified when the file was refused for having changed or for not
   being a regular file. The line is written with O_APPEND set for the write on the open file
   description of `fp`'s descriptor, which `fp` shares with every descriptor duplicated from it.
   It takes no lock and never waits for one, and a lock the caller holds on the file stays held: a
   caller that wants appends serialised with other writers holds its own lock on the file around the
   call (as the vmangle tool does, with an fcntl write lock on the whole file). */
VMANGLE_API int MD5AppendDigest(FILE *fp, int keyed);

/* `MD5VerifyDigest` checks `fp` against its last digest line, comparing in constant time:
   VMANGLE_VERIFY_MATCH when they match, VMANGLE_VERIFY_MISMATCH when they do not,
   VMANGLE_VERIFY_NO_DIGEST when the file has no digest line, -1 on a read error or, keyed, without a
   key table. Reports as MD5TextFileDigest. Needs about 38 KiB of stack. */
VMANGLE_NODISCARD VMANGLE_API int MD5VerifyDigest(FILE *fp, int keyed);

/* ---- Mangling ---- */

/* `get_final_config` mangles the first VMANGLE_TEXT_MAX bytes of `text` (up to its terminator) under
   the key strings `first` and `second` into VMANGLE_MANGLED_CHARS lower-case hex characters and a
   terminator in `out` (cut to `out_len` - 1 characters). Returns 2; -1 without a key table, with the
   empty string written when `out_len` >= 1. It reports nothing. */
VMANGLE_API int get_final_config(const char *first, const char *second, const char *text, char *out, size_t out_len);

/* `return_first_file` unmangles `hex`, an even number of at most VMANGLE_MANGLED_CHARS characters, into
   `out`, which must hold VMANGLE_TEXT_MAX + 1 bytes, and returns 0; on -1 (invalid or over-long hex, or
   no key table) `out` is unchanged. `hex` is read in pairs as strtol reads them: two hex digits of
   either case, or one digit d after white space (' ', '\t', '\n', '\v', '\f', '\r') or '+', which
   stands for d, or after '-', which stands for (256 - d) % 256. Every other pair is refused. It
   reports nothing. */
VMANGLE_API int return_first_file(const char *first, const char *second, const char *hex, char *out);

#ifdef __cplusplus
}
#endif

#endif
