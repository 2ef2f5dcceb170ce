// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>

namespace quellmar::test_support {

// Writes the file's pages back and drops them from the page cache, so that the next read of
// it waits for the device. False where the kernel keeps them anyway (a file on tmpfs): a test
// of cold reads is then skipped.
[[nodiscard]] bool evict_from_page_cache(const std::filesystem::path& path);

// Whether every page holding the `length` bytes at `offset` is in the page cache.
[[nodiscard]] bool in_page_cache(const std::filesystem::path& path, std::uint64_t offset,
                                 std::uint64_t length);

} // namespace quellmar::test_support
