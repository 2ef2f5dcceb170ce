// SPDX-License-Identifier: MIT
#include "posecat/catalog_report.hpp"

#include <algorithm>

namespace quellmar::tools {

namespace {

constexpr std::string_view kMissing = "<missing>";

std::string_view or_missing(const std::optional<std::string_view>& text) {
    return text ? *text : kMissing;
}

} // namespace

void write_catalog_listing(const content::SoulEmoteCatalog& catalog, std::uint64_t limit,
                           OutputSink& out) {
    const std::uint64_t token_count = catalog.tokens.size();
    out.print("loaded {} soul emote tokens and {} poses\n", token_count, catalog.poses.size());
    const std::uint64_t rows = std::min(limit, token_count);
    auto token = catalog.tokens.begin();
    for (std::uint64_t row = 0; row < rows; ++row, ++token) {
        const content::SoulEmoteToken entry = *token;
        const auto resolved = catalog.resolve(entry.token);
        out.print_compiled(FMT_COMPILE("{} => {} => {}\n"), entry.token, entry.pose,
                           resolved ? or_missing(resolved->other_emote) : kMissing);
    }
    if (token_count > limit)
        out.print("... truncated {} additional tokens; rerun with --limit to see more\n",
                  token_count - limit);
}

tl::expected<void, platform::ErrorChain>
write_token_resolution(const content::SoulEmoteCatalog& catalog, std::string_view token,
                       OutputSink& out) {
    const auto resolved = catalog.resolve(token);
    if (!resolved)
        return tl::unexpected(
            platform::ErrorChain::msg(fmt::format("unknown soul emote token: {}", token)));
    out.print("token: {}\n", resolved->token);
    out.print("pose: {}\n", resolved->pose);
    out.print("my_emote: {}\n", or_missing(resolved->my_emote));
    out.print("other_emote: {}\n", or_missing(resolved->other_emote));
    return {};
}

} // namespace quellmar::tools
