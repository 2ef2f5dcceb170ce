// SPDX-License-Identifier: MIT
#include "posecat/catalog_report.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace quellmar::tools {

namespace {

// Stands for an absent emote in both modes, and in a listing also for a pose that was not found.
constexpr std::string_view kMissing = "<missing>";

// The result views the characters that `text` refers to, so it must not outlive them.
std::string_view or_missing(const std::optional<std::string_view>& text) {
    return text ? *text : kMissing;
}

} // namespace

void write_catalog_listing(const content::SoulEmoteCatalog& catalog, std::uint64_t limit,
                           OutputSink& out) {
    const std::uint64_t token_count = catalog.tokens.size();
    out.print("loaded {} soul emote tokens and {} poses\n", token_count, catalog.poses.size());
    // A limit of 0 leaves no rows: only the header and, if there are tokens, the truncation line
    // are printed.
    const std::uint64_t rows = std::min(limit, token_count);
    // The token's entry is at hand, so resolving it is looking up its pose; the poses of a
    // batch of rows are looked up side by side.
    constexpr std::size_t kBatch = 64;
    // The arrays are reused from batch to batch, and only their first `batch` slots belong to the
    // current one.
    std::array<content::SoulEmoteToken, kBatch> entries;
    std::array<std::string_view, kBatch> pose_names;
    std::array<std::optional<content::SoulEmotePose>, kBatch> poses;
    // With 150 rows, `first` takes 0, 64 and 128, and the batches hold 64, 64 and 22 rows.
    for (std::uint64_t first = 0; first < rows; first += kBatch) {
        const auto batch = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, rows - first));
        for (std::size_t i = 0; i < batch; ++i) {
            entries[i] = catalog.tokens.at(static_cast<std::size_t>(first) + i);
            pose_names[i] = entries[i].pose;
        }
        // Results are matched to rows by index: poses[i] answers pose_names[i]. Nothing clears
        // `poses` between batches, so the rows below rely on each slot passed here being written,
        // also for a name without a pose.
        catalog.poses.find_each({pose_names.data(), batch}, {poses.data(), batch});
        for (std::size_t i = 0; i < batch; ++i)
            out.print_compiled(FMT_COMPILE("{} => {} => {}\n"), entries[i].token, entries[i].pose,
                               poses[i] ? poses[i]->other_emote : kMissing);
    }
    // The test also keeps the unsigned subtraction from wrapping: 120 tokens with a limit of 50
    // report 70 more, while 50 tokens print no such line.
    if (token_count > limit)
        out.print("... truncated {} additional tokens; rerun with --limit to see more\n",
                  token_count - limit);
}

// An unknown token is an error, whereas a known token that lacks an emote still succeeds and shows
// the placeholder on that line.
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
