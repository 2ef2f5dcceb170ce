// SPDX-License-Identifier: MIT
#include "common/heap_reuse.hpp"

#include <malloc.h>

namespace quellmar::tools {

void keep_freed_memory_for_reuse() {
    constexpr int kLargest = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, kLargest);
    mallopt(M_TRIM_THRESHOLD, 2 * kLargest);
}

} // namespace quellmar::tools
