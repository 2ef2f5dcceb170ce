// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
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

// What a test reads back: the bytes of a file as text ("" when it cannot be read), and the
// names in a folder.
std::string file_text(const std::filesystem::path& path);
std::set<std::string> names_in(const std::filesystem::path& folder);

} // namespace quellmar::test_support
