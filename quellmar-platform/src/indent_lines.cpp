// SPDX-License-Identifier: MIT
#include "indent_lines.hpp"

#include "quellmar/platform/utf8.hpp"

namespace quellmar::platform {

// Copies the text line by line, escaping each piece on its own so that the line breaks stay real,
// and writes the indent after each break.
void append_with_later_lines_indented(std::string& out, std::string_view text,
                                      std::string_view indent) {
    std::size_t line_start = 0;
    for (std::size_t line_end = text.find('\n'); line_end != std::string_view::npos;
         line_end = text.find('\n', line_start)) {
        append_escaped_controls(out, text.substr(line_start, line_end - line_start));
        out += '\n';
        out += indent;
        line_start = line_end + 1;
    }
    // The rest after the last break; when the text ends in a break this is empty, which leaves a
    // bare indent.
    append_escaped_controls(out, text.substr(line_start));
}

} // namespace quellmar::platform
