#pragma once

#include <filesystem>
#include <string>

namespace quellmar::platform {

// The form in which a path appears in messages and log records: its bytes as given (never
// made absolute or canonical), read as UTF-8 with each invalid sequence shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

} // namespace quellmar::platform
