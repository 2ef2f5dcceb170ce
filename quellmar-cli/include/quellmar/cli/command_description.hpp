// SPDX-License-Identifier: MIT
#pragma once

// What a command accepts: its options and positional arguments, which the parser, the help
// screen and the documentation all read.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

} // namespace quellmar::cli
