// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/cli/command_line.hpp"

#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quellmar::cli {

// One verb of a command, `qra ls ...`: its name and its own arguments. The verb's `about`
// is its help text in the command's list of verbs and the first line of its help screen.
// A verb with verbs of its own, `qra table dump ...`, is a group: its arguments are those of
// the verb that follows it, and only its `about` is used.
struct Verb {
    std::string name;
    CommandDescription command;
    std::vector<Verb> verbs = {};

    bool is_group() const { return !verbs.empty(); }
};

// A command whose first argument names a verb: `qra --help` lists the verbs, `qra help VERB`
// and `qra VERB --help` show one verb, and each verb is parsed as a command of its own.
struct VerbCommandDescription {
    std::string name;
    std::string version;
    std::string about;
    std::vector<Verb> verbs;
};

struct ParsedVerb {
    std::string verb; // the verbs of a group after the group's name, as in "table dump"
    ParsedArguments arguments;
};

// `args[0]` is the name under which the program was started. A missing or unknown verb is a
// usage error, the latter with a tip naming a verb of a similar name.
[[nodiscard]] tl::expected<ParsedVerb, CommandLineExit>
parse_verb_command_line(const VerbCommandDescription& command, std::span<const std::string> args);

// Every verb that takes arguments, with its name as typed after the command ("ls", "table
// dump"), in the order listed: the verbs of a group in place of the group.
[[nodiscard]] std::vector<std::pair<std::string, const Verb*>>
leaf_verbs(const VerbCommandDescription& command);

// A group as a command of verbs of its own, named and versioned like `command`.
[[nodiscard]] VerbCommandDescription group_command(const VerbCommandDescription& command,
                                                   const Verb& group);

// The help screen that lists the verbs.
[[nodiscard]] std::string verb_list_help_text(const VerbCommandDescription& command,
                                              std::string_view usage_name);

} // namespace quellmar::cli
