// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// Whether what a program writes to a terminal may carry colour and redraw a line, by the
// conventions that command-line tools share: a choice of auto, always or never (from an option
// such as --color or a variable such as QRA_LOG_STYLE), NO_COLOR and TERM=dumb.
namespace quellmar::platform {

// The choice given (auto, always or never, in any case; any other text, the empty one
// included, means auto) and the environment's say. always and never decide alone; auto colours
// a stream that is a terminal, unless NO_COLOR is set and not empty or TERM is "dumb".
[[nodiscard]] bool colour_wanted(std::string_view choice, bool on_terminal,
                                 std::string_view no_color, std::string_view term);

// The same with NO_COLOR and TERM from this process's environment.
[[nodiscard]] bool colour_wanted(std::string_view choice, bool on_terminal);

// Whether TERM says that the terminal takes no control sequence ("dumb"): no colour, and no
// line redrawn in place.
[[nodiscard]] bool dumb_terminal();

} // namespace quellmar::platform
