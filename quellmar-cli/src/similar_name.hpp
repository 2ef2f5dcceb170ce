// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quellmar::cli {

// The candidate most like `typed` by Jaro similarity, when any is more than 0.7 alike; of
// equally good candidates the last one wins. Both sides are compared character by character
// and must be valid UTF-8.
std::optional<std::string_view> most_similar_name(std::string_view typed,
                                                  std::span<const std::string_view> candidates);

} // namespace quellmar::cli
