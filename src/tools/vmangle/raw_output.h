// SPDX-License-Identifier: Apache-2.0
// Bytes written out past stdio, so that no copy lingers in a buffer.
#ifndef VMANGLE_TOOL_RAW_OUTPUT_H
#define VMANGLE_TOOL_RAW_OUTPUT_H

#include <cstddef>

namespace tool {

// write_all writes `len` bytes of `data` to `fd` past stdio, so that no copy lingers in a buffer; false
// with errno set on a write error.
bool write_all(int fd, const void* data, std::size_t len);

}  // namespace tool

#endif
