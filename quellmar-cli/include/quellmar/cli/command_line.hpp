// SPDX-License-Identifier: MIT
#pragma once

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

// How a value is checked at the moment the parser takes it.
enum class ValueKind {
    path,             // any bytes the system accepts, but not empty
    text,             // valid UTF-8, possibly empty
    unsigned_integer, // decimal digits after at most one "+", fitting in 64 bits
    flag,             // no value: the option is given or not (`--all`)
};

// A further check of a value after those of its kind: the reason when the value is refused,
// shown as "invalid value '{}' for '{}': {reason}".
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct PositionalArgument {
    std::string id;
    std::string value_name;
    std::string help;
    ValueKind kind = ValueKind::path;
    // Takes every positional value from here on, at least one (shown as <VALUE>...); only the
    // last positional argument may.
    bool many = false;
    ValueCheck check{};
};

// A long option that takes exactly one value, as `--{id} <VALUE>` or `--{id}=<VALUE>`, or no
// value at all when its kind is `flag`.
struct ValuedOption {
    std::string id;
    std::string value_name;
    std::string help;
    ValueKind kind = ValueKind::text;
    // Goes through the same checks as a value that the user gives.
    std::optional<std::string> default_value;
    bool repeatable = false;             // may be given more than once; every value is kept
    std::optional<char> short_name = {}; // also `-{c} <VALUE>` or `-{c}<VALUE>`
    ValueCheck check{};
    bool required = false; // a usage error when not given; shown in the usage line
    std::vector<std::string> conflicts_with = {}; // ids of options that may not be given with it
    // The values that shell completion offers; `check` is what accepts or refuses a value.
    std::vector<std::string> choices = {};
};

// A command with required positional arguments and options; -h/--help and -V/--version are
// always there.
struct CommandDescription {
    std::string name = {}; // a verb's are its command's
    std::string version = {};
    std::string about = {};
    PositionalArgument positional;
    std::vector<ValuedOption> options;
    std::vector<PositionalArgument> more_positionals = {}; // after `positional`, in order
    // Prose after the options: on the help screen as it stands, in the manual page in the
    // syntax of a ManSection's text (paragraphs separated by blank lines, each line that
    // starts with "  " taken as it stands).
    std::string details = {};
};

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
