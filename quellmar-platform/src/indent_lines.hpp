// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace quellmar::platform {

// Appends `text` to `out`, starting every line after the first with `indent`. Empty lines are
// indented too, so that each line of a nested text visibly belongs to it. Control characters
// other than the line breaks are written escaped (append_escaped_controls): a report or a log
// record quotes paths and values from outside, which must not reach the terminal raw.
void append_with_later_lines_indented(std::string& out, std::string_view text,
                                      std::string_view indent);

} // namespace quellmar::platform
