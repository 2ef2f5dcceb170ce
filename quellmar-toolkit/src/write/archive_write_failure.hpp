// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/error.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/path_display.hpp"

#include <filesystem>
#include <fmt/format.h>

namespace quellmar::toolkit {

// The failure of writing the archive `out`: a refused target ("refusing to write {out}: ...")
// as the whole message, anything else as "failed to write {out}" caused by the error.
[[nodiscard]] inline platform::ErrorChain archive_write_failure(const std::filesystem::path& out,
                                                                const dat::DatError& error) {
    if (error.kind() == dat::DatErrorKind::Refused)
        return platform::ErrorChain::msg(error.message());
    return platform::ErrorChain::from_links(
        fmt::format("failed to write {}", platform::display_path(out)), {error.text()});
}

} // namespace quellmar::toolkit
