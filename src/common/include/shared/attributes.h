// SPDX-License-Identifier: Apache-2.0
// Compiler-specific attributes, each spelled once here, empty for compilers that lack it.
#ifndef VMANGLE_SHARED_ATTRIBUTES_H
#define VMANGLE_SHARED_ATTRIBUTES_H

#if defined(__GNUC__) || defined(__clang__)
// Keeps a static object that nothing refers to, such as a what-string, in the object file at -O2.
#define VMANGLE_USED __attribute__((used))
// Checks the arguments of a function taking a printf format at `format_index` and its values from
// `first_value`.
#define VMANGLE_PRINTF(format_index, first_value) __attribute__((format(printf, format_index, first_value)))
#else
#define VMANGLE_USED
#define VMANGLE_PRINTF(format_index, first_value)
#endif

#endif
