/* SPDX-License-Identifier: Apache-2.0 */
/* Stand-in for Solaris 10's <getopt.h>, from its getopt_long(3C) manual page: `name` is `char *`, so a
   table initialised with string literals is ill-formed C++. For compiling only, never for linking. */
#ifndef VMANGLE_STANDIN_GETOPT_H
#define VMANGLE_STANDIN_GETOPT_H

#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

struct option {
    char *name;
    int has_arg;
    int *flag;
    int val;
};

#define no_argument 0
#define required_argument 1
#define optional_argument 2

extern char *optarg;
extern int optind, opterr, optopt;

int getopt_long(int argc, char *const *argv, const char *shortopts, const struct option *longopts, int *indexptr);
int getopt_long_only(int argc, char *const *argv, const char *shortopts, const struct option *longopts, int *indexptr);
int getopt_clip(int argc, char *const *argv, const char *shortopts, const struct option *longopts, int *indexptr);

#ifdef __cplusplus
}
#endif

#endif
