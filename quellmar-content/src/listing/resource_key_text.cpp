// SPDX-License-Identifier: MIT
#include "quellmar/content/resource_key_text.hpp"

#include "quellmar/dat/resource_namespace.hpp"

#include <fmt/format.h>
#include <limits>

namespace quellmar::content {

namespace {

// Converts between resource keys and their text form, NAMESPACE:ID. Parsing splits the text at its
// last colon, has the namespace label validated and reads the id as hexadecimal or decimal.
// Failures come back as message strings rather than exceptions. Formatting writes the id as 0x and
// at least eight uppercase digits, which the id parser accepts again.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::uint32_t> parse_digits(std::string_view digits, unsigned base) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int digit = digit_value(c);
        // The base decides which digits count: 'a' is 10, taken in base 16 and refused in base 10.
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        // Checked after each digit, so that value fits 32 bits before the next multiplication and
        // the 64-bit product cannot wrap: 4294967295 passes, 4294967296 fails at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text) {
    std::optional<std::uint32_t> id;
    // Ten characters are the prefix and eight digits, so 0x000000001 is refused although its value
    // would fit. A bare "0x" takes the decimal branch and fails there at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        id = text.size() <= 10 ? parse_digits(text.substr(2), 16) : std::nullopt;
    else
        id = parse_digits(text, 10);
    if (!id)
        return tl::unexpected(fmt::format("invalid file id '{}': expected 0x and 1 to 8 "
                                          "hexadecimal digits, or a decimal number up to {}",
                                          text, std::numeric_limits<std::uint32_t>::max()));
    return *id;
}

tl::expected<OwnedResourceKey, std::string> parse_resource_key(std::string_view text) {
    // Any earlier colon stays in the label, for the namespace check to judge.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return tl::unexpected(std::string("expected NAMESPACE:ID, such as eor/portal:0x0E000007"));
    const std::string_view label = text.substr(0, colon);
    if (auto valid = dat::ResourceNamespace::new_(label); !valid)
        return tl::unexpected(valid.error().text());
    auto id = parse_file_id(text.substr(colon + 1));
    if (!id)
        return tl::unexpected(std::move(id.error()));
    return OwnedResourceKey{std::string(label), *id};
}

std::string format_resource_key(std::string_view namespace_, std::uint32_t file_id) {
    return fmt::format("{}:0x{:08X}", namespace_, file_id);
}

std::vector<dat::ResourceKey> key_views(std::span<const OwnedResourceKey> keys) {
    std::vector<dat::ResourceKey> views;
    views.reserve(keys.size());
    for (const auto& key : keys)
        views.push_back(key.key());
    return views;
}

} // namespace quellmar::content
