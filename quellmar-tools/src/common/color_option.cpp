// SPDX-License-Identifier: MIT
#include "common/color_option.hpp"

#include "quellmar/platform/logging.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

// What --color takes: what the check accepts and what completion offers.
const std::vector<std::string> kColorValues = {"auto", "always", "never"};

// The match is exact and case-sensitive, so "Always" and an empty text are refused. No value means
// accepted; otherwise the returned text is the complaint.
std::optional<std::string> color_problem(std::string_view text) {
    if (std::find(kColorValues.begin(), kColorValues.end(), text) != kColorValues.end())
        return std::nullopt;
    // A value added to kColorValues must also be added by hand here and in the help text below;
    // neither is built from the list.
    return std::string("expected 'auto', 'always' or 'never'");
}

} // namespace

cli::ValuedOption color_option(std::string_view style_variable) {
    // With no default value, a run without --color can be told from --color auto, and
    // apply_color_option then leaves the style from the environment alone.
    return {.id = "color",
            .value_name = "WHEN",
            .help = fmt::format("When to colour the log records: auto, always or never; "
                                "beats NO_COLOR and {}",
                                style_variable),
            .kind = cli::ValueKind::text,
            .default_value = std::nullopt,
            .check = color_problem,
            .choices = kColorValues};
}

void apply_color_option(const std::optional<std::string>& color) {
    if (color)
        platform::logging::set_style(*color);
}

} // namespace quellmar::tools
