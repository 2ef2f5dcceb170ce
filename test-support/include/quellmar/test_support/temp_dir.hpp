// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quellmar::test_support {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object is destroyed.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Writes a file (creating parent directories) and returns its path.
    std::filesystem::path write(std::string_view relative_path,
                                std::span<const std::uint8_t> contents) const;

private:
    std::filesystem::path path_;
};

} // namespace quellmar::test_support
