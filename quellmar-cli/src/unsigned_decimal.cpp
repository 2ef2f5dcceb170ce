// SPDX-License-Identifier: MIT
#include "unsigned_decimal.hpp"

#include <limits>

namespace quellmar::cli {

// Rejects empty text and a lone sign first, so that each gets its own reason, then drops one
// leading "+" and adds up the digits. A "-" is never dropped, so "-5" fails in the loop as an
// invalid digit.
tl::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text) {
    if (text.empty()) {
        return tl::make_unexpected(std::string("cannot parse integer from empty string"));
    }
    if (text == "+" || text == "-") {
        return tl::make_unexpected(std::string("invalid digit found in string"));
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return tl::make_unexpected(std::string("invalid digit found in string"));
        }
        // Keep looking for a bad digit after an overflow: that reason comes first.
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a 5 still fits and gives the maximum, but a 6 does not.
        if (too_large || number > (max - digit) / 10) {
            too_large = true;
        } else {
            number = number * 10 + digit;
        }
    }
    if (too_large) {
        return tl::make_unexpected(std::string("number too large to fit in target type"));
    }
    return number;
}

} // namespace quellmar::cli
