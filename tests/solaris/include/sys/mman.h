/* SPDX-License-Identifier: Apache-2.0 */
/* Stand-in for Solaris 10's <sys/mman.h> as C++ built without _POSIX_C_SOURCE > 2 or _XPG4_2 sees it
   (Developer Studio defines neither): the memory calls take and give caddr_t, a char *, to which a
   void * does not convert in C++. The flag values are Solaris's. For compiling only. */
#ifndef VMANGLE_STANDIN_SYS_MMAN_H
#define VMANGLE_STANDIN_SYS_MMAN_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_NONE 0x0

#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_FIXED 0x10
#define MAP_NORESERVE 0x40
#define MAP_ANON 0x100

#define MAP_FAILED ((void *)-1)

#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4

extern caddr_t mmap(caddr_t, size_t, int, int, int, off_t);
extern int munmap(caddr_t, size_t);
extern int mprotect(caddr_t, size_t, int);
extern int madvise(caddr_t, size_t, int);
extern int mlock(caddr_t, size_t);
extern int munlock(caddr_t, size_t);

#ifdef __cplusplus
}
#endif

#endif
