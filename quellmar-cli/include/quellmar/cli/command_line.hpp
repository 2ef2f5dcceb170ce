// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/cli/command_description.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quellmar::cli {

// The values of a successful parse, by argument id: the bytes as given, or the default text.
class ParsedArguments {
public:
    using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

    explicit ParsedArguments(Values values) : values_(std::move(values)) {}

    // The first value given.
    std::optional<std::string> value(std::string_view id) const;
    // Every value given, in order: of a repeatable option or a positional argument that
    // takes many.
    std::vector<std::string> values(std::string_view id) const;
    // Whether a flag was given.
    bool flag(std::string_view id) const { return values_.contains(id); }
    // The number held by an argument of kind `unsigned_integer`.
    std::optional<std::uint64_t> unsigned_value(std::string_view id) const;

private:
    Values values_;
};

enum class OutputStream { standard_output, standard_error };

// What the parser answers instead of arguments: the help screen, the version line or a usage
// error. The caller writes `text` to `stream` and ends the process with `exit_status`.
struct CommandLineExit {
    OutputStream stream = OutputStream::standard_error;
    std::string text;
    int exit_status = 2;

    friend bool operator==(const CommandLineExit&, const CommandLineExit&) = default;
};

// `args[0]` is the name under which the program was started. Arguments are read left to
// right and the first help or version request or usage error met ends the parse; a missing
// positional argument is noticed only at the end.
[[nodiscard]] tl::expected<ParsedArguments, CommandLineExit>
parse_command_line(const CommandDescription& command, std::span<const std::string> args);

// The same for `arguments` alone (no program name), with the usage name given, such as
// "qra ls" for a verb of a command.
[[nodiscard]] tl::expected<ParsedArguments, CommandLineExit>
parse_command_line_as(const CommandDescription& command, std::string usage_name,
                      std::span<const std::string> arguments);

// The last path component of `args[0]`, or the command name when there is none or it is not
// valid UTF-8.
std::string usage_name(const CommandDescription& command, std::span<const std::string> args);

std::string help_text(const CommandDescription& command, std::string_view usage_name);
std::string version_text(const CommandDescription& command);

} // namespace quellmar::cli
