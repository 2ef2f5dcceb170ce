// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string_view>

namespace quellmar::test_support {

// Files that are neither regular files nor directories, which a reader must refuse without
// waiting on them.
enum class SpecialFile {
    fifo,             // a named pipe that nobody writes
    socket,           // a Unix socket, bound and then closed
    character_device, // a symbolic link to /dev/null: making a device node needs privileges
};

// Creates a file of that kind at `path`; throws when it cannot.
void make_special_file(const std::filesystem::path& path, SpecialFile kind);

// The kind's name as it appears in a test's name: "fifo", "socket", "character_device".
std::string_view special_file_name(SpecialFile kind);

} // namespace quellmar::test_support
