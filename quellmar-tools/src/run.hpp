#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "output_sink.hpp"
#include "quellmar/platform/error_chain.hpp"

namespace quellmar::tools {

// What a run needs from the command line.
struct RunRequest {
    std::filesystem::path path;
    std::optional<std::string> token;
    std::uint64_t limit = 50;
};

// Mounts the path, builds the catalog and writes list mode or token mode to `out`. Every
// failure comes before the first line of output.
tl::expected<void, platform::ErrorChain> run(const RunRequest& request, OutputSink& out);

} // namespace quellmar::tools
