// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/cli/command_line.hpp"

#include <string_view>

namespace quellmar::tools {

// --color WHEN of both tools: auto, always or never, which beats NO_COLOR, TERM and the
// program's style variable (`style_variable`, named in the help).
[[nodiscard]] cli::ValuedOption color_option(std::string_view style_variable);

// Gives the log records the colour that --color chose, when it was given.
void apply_color_option(const std::optional<std::string>& color);

} // namespace quellmar::tools
