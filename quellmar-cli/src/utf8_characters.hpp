// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>
#include <vector>

namespace quellmar::cli {

// Splits valid UTF-8 text into its characters, each as the bytes that encode it.
std::vector<std::string_view> utf8_characters(std::string_view text);

} // namespace quellmar::cli
