// SPDX-License-Identifier: MIT
#pragma once

// A key as text ("eor/portal:0x0E000007") and back: for a program that takes keys from users or
// shows them.

#include "quellmar/dat/resource_source.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::content {

// A key that owns its namespace label.
struct OwnedResourceKey {
    std::string namespace_;
    std::uint32_t file_id = 0;

    [[nodiscard]] dat::ResourceKey key() const { return {namespace_, file_id}; }
};

// The keys as lookups take them, borrowing the namespaces of `keys`.
[[nodiscard]] std::vector<dat::ResourceKey> key_views(std::span<const OwnedResourceKey> keys);

// A key as messages write it, "eor/portal:0x0E000007": the label, a colon and the id. The id
// may be given as 0x (or 0X) and 1 to 8 hexadecimal digits in any case, or in decimal. The
// label must pass the namespace rules. On failure, the reason in words.
[[nodiscard]] tl::expected<OwnedResourceKey, std::string> parse_resource_key(std::string_view text);

// A file id alone, in the forms that parse_resource_key accepts.
[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_file_id(std::string_view text);

// "eor/portal:0x0E000007".
[[nodiscard]] std::string format_resource_key(std::string_view namespace_, std::uint32_t file_id);

} // namespace quellmar::content
