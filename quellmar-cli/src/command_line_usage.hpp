// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/cli/command_description.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quellmar::cli {

// "Usage: {name} [OPTIONS] <VALUE>", shared by the help screen and the usage errors.
std::string usage_line(const CommandDescription& command, std::string_view usage_name);

// How an argument is named in messages: "<PATH>", "--limit <LIMIT>".
std::string positional_display(const PositionalArgument& positional);
std::string option_display(const ValuedOption& option);

// One line of a help section: a label and its help text.
struct HelpEntry {
    std::string label;
    std::string help;
};

// "{heading}:" and one line per entry: labels padded to the widest one of the section, then
// two spaces and the help text.
void append_section(std::string& out, std::string_view heading,
                    const std::vector<HelpEntry>& entries);

} // namespace quellmar::cli
