// SPDX-License-Identifier: MIT
#include "quellmar/test_support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace quellmar::test_support {

// mkdtemp picks the unique name and creates the directory in one step, so path_ is set only once
// the directory exists; a failure throws with errno.
TempDir::TempDir() {
    // The buffer must be writable because mkdtemp replaces the six trailing X characters in place.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quellmar-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Passing an error_code selects the overload that reports filesystem errors through it instead
    // of throwing, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative_path,
                                     std::span<const std::uint8_t> contents) const {
    const std::filesystem::path file = path_ / relative_path;
    // Lets a nested name such as "a/b.txt" work without the caller creating "a" first.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
    // A failed open leaves the stream in a failed state, so this one test after the write covers
    // both opening and writing.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    // Lists one level only, subfolders included by name. Iteration order is unspecified, so the
    // sorted set gives tests a stable value to compare.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace quellmar::test_support
