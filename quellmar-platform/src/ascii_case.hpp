// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <string_view>

namespace quellmar::platform {

// Whether two texts are equal when ASCII letters are compared without regard to case.
inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace quellmar::platform
