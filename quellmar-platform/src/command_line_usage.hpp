#pragma once

#include "quellmar/platform/command_line.hpp"

#include <string>
#include <string_view>

namespace quellmar::platform {

// "Usage: {name} [OPTIONS] <VALUE>", shared by the help screen and the usage errors.
std::string usage_line(const CommandDescription& command, std::string_view usage_name);

// How an argument is named in messages: "<PATH>", "--limit <LIMIT>".
std::string positional_display(const PositionalArgument& positional);
std::string option_display(const ValuedOption& option);

} // namespace quellmar::platform
