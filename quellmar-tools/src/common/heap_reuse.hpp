// SPDX-License-Identifier: MIT
#pragma once

namespace quellmar::tools {

// A run builds large arrays and buffers and frees some of them before building the next.
// Keeping freed memory in the heap for reuse, instead of handing it back and faulting in fresh
// pages for the next one, saves a page fault for every 4 KiB (the buffers that want huge pages
// are mapped on their own either way). Under a limit on the address space the heap keeps less,
// and its threads share a few arenas instead of reserving 64 MiB each.
void keep_freed_memory_for_reuse();

} // namespace quellmar::tools
