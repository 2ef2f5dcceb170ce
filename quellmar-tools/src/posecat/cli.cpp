// SPDX-License-Identifier: MIT
#include "posecat/cli.hpp"

#include "common/color_option.hpp"
#include "version.hpp"

namespace quellmar::tools {

// The ids "path", "token" and "limit" are the keys that parse_cli() looks values up by, so
// renaming one here means renaming it there. The default of `limit` is given as text, is read like
// a typed value, and should agree with the initial value of Cli::limit.
cli::CommandDescription posecat_command() {
    return {
        .name = "quellmar-tools",
        .version = kVersion,
        .about = "Inspect the resolved soul-emote catalog from mounted QRA content",
        .positional = {.id = "path",
                       .value_name = "PATH",
                       .help = "QRA directory or single QRA archive to inspect"},
        .options = {{.id = "token",
                     .value_name = "TOKEN",
                     .help = "Optional soul-emote token to resolve directly, such as wave",
                     .kind = cli::ValueKind::text,
                     .default_value = std::nullopt},
                    {.id = "limit",
                     .value_name = "LIMIT",
                     .help = "Limit the number of rows printed for full catalog output",
                     .kind = cli::ValueKind::unsigned_integer,
                     .default_value = "50"},
                    color_option("POSECAT_LOG_STYLE")},
    };
}

// The lambda runs only when parsing succeeded; help, version and usage exits pass through map()
// untouched. `token` has no default and stays an optional, since its absence is what selects the
// listing.
tl::expected<Cli, cli::CommandLineExit> parse_cli(std::span<const std::string> args) {
    return cli::parse_command_line(posecat_command(), args)
        .map([](const cli::ParsedArguments& arguments) {
            // The parser guarantees a path, and a limit through its default.
            return Cli{.path = std::filesystem::path(*arguments.value("path")),
                       .token = arguments.value("token"),
                       .limit = *arguments.unsigned_value("limit"),
                       .color = arguments.value("color")};
        });
}

} // namespace quellmar::tools
