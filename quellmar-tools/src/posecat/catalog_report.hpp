// SPDX-License-Identifier: MIT
#pragma once

#include "common/output_sink.hpp"
#include "quellmar/content/soul_emote.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>

namespace quellmar::tools {

// List mode: the header line, up to `limit` rows "token => pose => other_emote" in byte order
// of the tokens, and the truncation line when tokens remain. Visits only the rows it prints.
void write_catalog_listing(const content::SoulEmoteCatalog& catalog, std::uint64_t limit,
                           OutputSink& out);

// Token mode: the four lines of one token's resolution, or the error for an unknown token
// (written before anything is printed).
[[nodiscard]] tl::expected<void, platform::ErrorChain>
write_token_resolution(const content::SoulEmoteCatalog& catalog, std::string_view token,
                       OutputSink& out);

} // namespace quellmar::tools
