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

namespace quellmar::platform {

// How a value is checked at the moment the parser takes it.
enum class ValueKind {
    path,             // any bytes the system accepts, but not empty
    text,             // valid UTF-8, possibly empty
    unsigned_integer, // decimal digits after at most one "+", fitting in 64 bits
};

struct PositionalArgument {
    std::string id;
    std::string value_name;
    std::string help;
};

// A long option that takes exactly one value, as `--{id} <VALUE>` or `--{id}=<VALUE>`.
struct ValuedOption {
    std::string id;
    std::string value_name;
    std::string help;
    ValueKind kind = ValueKind::text;
    // Goes through the same checks as a value that the user gives.
    std::optional<std::string> default_value;
};

// A command with one required positional argument and long options that take one value
// each; -h/--help and -V/--version are always there.
struct CommandDescription {
    std::string name;
    std::string version;
    std::string about;
    PositionalArgument positional;
    std::vector<ValuedOption> options;
};

// The values of a successful parse, by argument id: the bytes as given, or the default text.
class ParsedArguments {
public:
    explicit ParsedArguments(std::map<std::string, std::string, std::less<>> values)
        : values_(std::move(values)) {}

    std::optional<std::string> value(std::string_view id) const;
    // The number held by an argument of kind `unsigned_integer`.
    std::optional<std::uint64_t> unsigned_value(std::string_view id) const;

private:
    std::map<std::string, std::string, std::less<>> values_;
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

// The last path component of `args[0]`, or the command name when there is none or it is not
// valid UTF-8.
std::string usage_name(const CommandDescription& command, std::span<const std::string> args);

std::string help_text(const CommandDescription& command, std::string_view usage_name);
std::string version_text(const CommandDescription& command);

} // namespace quellmar::platform
