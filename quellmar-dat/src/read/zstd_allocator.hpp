// SPDX-License-Identifier: MIT
#pragma once

// For ZSTD_customMem.
#define ZSTD_STATIC_LINKING_ONLY
#include <cstddef>
#include <new>
#include <zstd.h>

namespace quellmar::dat {

// zstd takes its memory from the same allocator as the rest of the program, so that running
// out of it inside zstd is seen, and can be tested, like any other allocation failure.
inline void* zstd_allocate(void*, std::size_t size) {
    return ::operator new(size, std::nothrow);
}
inline void zstd_release(void*, void* address) {
    ::operator delete(address);
}
inline constexpr ZSTD_customMem kZstdAllocator{zstd_allocate, zstd_release, nullptr};

} // namespace quellmar::dat
