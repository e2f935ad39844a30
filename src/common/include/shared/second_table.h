// SPDX-License-Identifier: Apache-2.0
// A key table of its own beside the process's: the internal interface through which the vmangle tool
// reads what was made under an old table while it makes the new under the process's. Exported for the
// tool of the same release alone; not part of the public header.
#ifndef VMANGLE_SHARED_SECOND_TABLE_H
#define VMANGLE_SHARED_SECOND_TABLE_H

#include "vmangle.h"

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vmangle_table;

/* `vmangle_internal_table_load` loads the key table of the key file `path`, checked and held as the
   process's table is; nullptr with a one-line reason in `why` (terminated, cut to `why_len`) when it
   cannot. The table is the caller's, to give back to vmangle_internal_table_free. */
VMANGLE_API const struct vmangle_table *vmangle_internal_table_load(const char *path, char *why, size_t why_len);

/* `vmangle_internal_table_free` wipes and releases `table`; nullptr is ignored. */
VMANGLE_API void vmangle_internal_table_free(const struct vmangle_table *table);

/* `vmangle_internal_table_file_digest` is MD5TextFileDigest keyed under `table`. */
VMANGLE_API int vmangle_internal_table_file_digest(const struct vmangle_table *table, FILE *fp,
                                                   unsigned char digest[16], unsigned char found_digest[16],
                                                   int *found);

/* `vmangle_internal_table_unmangle` is return_first_file under `table`. */
VMANGLE_API int vmangle_internal_table_unmangle(const struct vmangle_table *table, const char *first,
                                                const char *second, const char *hex, char *out);

#ifdef __cplusplus
}
#endif

#endif
