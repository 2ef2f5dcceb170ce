// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quellmar::cli {

// Reads a decimal number of at most 64 bits: one leading "+" is allowed, then only ASCII
// digits (leading zeros included). The error is the reason shown to the user.
[[nodiscard]] tl::expected<std::uint64_t, std::string>
parse_unsigned_decimal(std::string_view text);

} // namespace quellmar::cli
