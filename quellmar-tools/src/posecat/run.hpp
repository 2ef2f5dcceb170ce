// SPDX-License-Identifier: MIT
#pragma once

#include "common/output_sink.hpp"
#include "posecat/cli.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <tl/expected.hpp>

namespace quellmar::tools {

// Mounts the path, builds the catalog and writes list mode or token mode to `out`. Every
// failure comes before the first line of output.
[[nodiscard]] tl::expected<void, platform::ErrorChain> run(const Cli& cli, OutputSink& out);

} // namespace quellmar::tools
