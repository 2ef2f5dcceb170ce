// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// One line of transient status at the foot of the terminal on standard error, such as a
// progress line that is redrawn in place. Whatever else the program writes to that terminal
// (log records, reports, output to a standard output that is the same terminal) steps around
// it: the line is cleared, the text written, and the line drawn again after, so that the two
// never share a line. The program has one such line; every call may come from any thread.
namespace quellmar::tools::status_line {

// Draws `text` (one line, no line feed) in place of what the line showed, cut to what fits in
// the terminal's width.
void show(std::string_view text);

// Clears the line; nothing shows until the next show().
void clear();

// Clears the line for good: show() draws nothing from now on. For the end of a program, whose
// last words must stand alone even while a thread that draws the line still runs.
void retire();

// While one of these lives, the line is cleared and nothing redraws it; it comes back when
// the gap ends. An uncontended lock when no line is shown; gaps do not nest.
class Gap {
public:
    Gap();
    ~Gap();
    Gap(const Gap&) = delete;
    Gap& operator=(const Gap&) = delete;
};

} // namespace quellmar::tools::status_line
