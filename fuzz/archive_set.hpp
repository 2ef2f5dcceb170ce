// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quellmar::fuzz {

// Several archives in one fuzzer input, one after another with this line between them. The
// seeds write it; mutations mostly leave it whole, and when they break it two archives merge.
inline constexpr std::string_view kArchiveSeparator = "\n~next archive~\n";

// The archives of an input, in order; an input without a separator is one archive. At most
// `limit` archives: the rest of the input belongs to the last.
inline std::vector<std::span<const std::uint8_t>>
split_archives(std::span<const std::uint8_t> input, std::size_t limit) {
    const auto* separator = reinterpret_cast<const std::uint8_t*>(kArchiveSeparator.data());
    std::vector<std::span<const std::uint8_t>> archives;
    auto rest = input;
    while (archives.size() + 1 < limit) {
        const auto found =
            std::search(rest.begin(), rest.end(), separator, separator + kArchiveSeparator.size());
        if (found == rest.end())
            break;
        const auto length = static_cast<std::size_t>(found - rest.begin());
        archives.push_back(rest.first(length));
        rest = rest.subspan(length + kArchiveSeparator.size());
    }
    archives.push_back(rest);
    return archives;
}

} // namespace quellmar::fuzz
