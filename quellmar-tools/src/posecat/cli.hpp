// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/cli/command_line.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace quellmar::tools {

// The parsed command line of posecat.
struct Cli {
    std::filesystem::path path;
    // Absent: list the catalog; present: resolve this one token.
    std::optional<std::string> token;
    std::uint64_t limit = 50;
    // --color's choice for the log records, if given
    std::optional<std::string> color;
};

// The arguments and options of posecat: what the parser accepts, and what the help screen, the
// manual page and the shell completions show.
[[nodiscard]] cli::CommandDescription posecat_command();

// `args` are the process arguments as given, `args[0]` the name under which the program was
// started. Help, version and usage errors come back as the text for `main` to print and the
// status to exit with.
[[nodiscard]] tl::expected<Cli, cli::CommandLineExit> parse_cli(std::span<const std::string> args);

} // namespace quellmar::tools
