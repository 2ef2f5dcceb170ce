// SPDX-License-Identifier: MIT
#include "quellmar/platform/terminal_style.hpp"

#include "ascii_case.hpp"

#include <cstdlib>

namespace quellmar::platform {
namespace {

// getenv() gives null for an unset variable, which a string_view must not be built from. Unset and
// empty look the same to callers.
std::string_view env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

} // namespace

// An explicit choice beats everything else. For any other choice, a non-empty NO_COLOR, even "0",
// turns colour off, and so does TERM=dumb.
bool colour_wanted(std::string_view choice, bool on_terminal, std::string_view no_color,
                   std::string_view term) {
    if (equals_ignoring_ascii_case(choice, "always"))
        return true;
    if (equals_ignoring_ascii_case(choice, "never"))
        return false;
    return on_terminal && no_color.empty() && term != "dumb";
}

bool colour_wanted(std::string_view choice, bool on_terminal) {
    return colour_wanted(choice, on_terminal, env_or_empty("NO_COLOR"), env_or_empty("TERM"));
}

bool dumb_terminal() {
    return env_or_empty("TERM") == "dumb";
}

} // namespace quellmar::platform
