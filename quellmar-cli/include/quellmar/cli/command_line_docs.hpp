// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/cli/command_line.hpp"
#include "quellmar/cli/command_line_verbs.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quellmar::cli {

// Manual pages and shell completions written from the same descriptions that the parser and
// the help screens use, so that they list exactly the arguments that the command accepts.

enum class Shell { bash, zsh, fish };

// A section of prose after the generated ones, such as "EXIT STATUS": paragraphs separated by
// blank lines, each line of a paragraph starting with "  " taken as it stands.
struct ManSection {
    std::string title;
    std::string text;
};

// What a manual page adds to the description: the program's installed name and its prose.
struct ManPageText {
    std::string program;
    std::vector<ManSection> sections = {};
    // The DESCRIPTION's prose, in the sections' syntax; without it, the command's about line.
    std::string description = {};
};

// roff for man(1), section 1: NAME, SYNOPSIS, DESCRIPTION, ARGUMENTS and OPTIONS, then the
// given sections.
[[nodiscard]] std::string man_page(const CommandDescription& command, const ManPageText& text);
// The same for a command of verbs: its OPTIONS, then COMMANDS with one subsection per verb
// (usage, arguments and options, as its help screen shows them), then the given sections.
[[nodiscard]] std::string man_page(const VerbCommandDescription& command, const ManPageText& text);

// A completion script for `program`: for bash a function registered with `complete -F`, for
// zsh an autoloadable #compdef file, for fish `complete` lines. Options complete by name;
// values and positional arguments of kind `path` complete as file names.
[[nodiscard]] std::string completion_script(const CommandDescription& command,
                                            std::string_view program, Shell shell);
// The same for a command of verbs: the first word completes as a verb (or `help`), the
// words after it as that verb's arguments.
[[nodiscard]] std::string completion_script(const VerbCommandDescription& command,
                                            std::string_view program, Shell shell);

} // namespace quellmar::cli
