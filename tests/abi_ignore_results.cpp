// SPDX-License-Identifier: Apache-2.0
// The C program of abi_ignore_results.c built as C++, where the header marks results its own way: C++
// callers that ignore the results of the established functions must build with -Wall -Werror too.
#include "abi_ignore_results.c"
