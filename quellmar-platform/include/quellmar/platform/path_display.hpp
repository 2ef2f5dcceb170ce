// SPDX-License-Identifier: MIT
#pragma once

// How a path is shown in reports: for a program whose messages name paths as the libraries' do.

#include "quellmar/platform/utf8.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace quellmar::platform {

// The form in which a path appears in messages and log records: its bytes as given (never
// made absolute or canonical), read as UTF-8 with each invalid sequence shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// A path as a format argument, shown as display_path shows it. Its text is made only when
// the message is formatted, so that a log record nobody reads costs nothing.
struct DisplayPath {
    std::string_view native;
};

} // namespace quellmar::platform

template <>
struct fmt::formatter<quellmar::platform::DisplayPath> : fmt::formatter<std::string_view> {
    auto format(const quellmar::platform::DisplayPath& path, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            quellmar::platform::decode_utf8_lossy(path.native), ctx);
    }
};
