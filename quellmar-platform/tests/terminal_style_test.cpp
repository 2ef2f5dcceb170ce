// SPDX-License-Identifier: MIT
#include "quellmar/platform/terminal_style.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace quellmar::platform {
namespace {

// Checks as a table how colour_wanted answers from a choice word, from whether the output is a
// terminal, and from the two strings no_color and term. Each row holds the four inputs and the
// answer expected of them. One parameterized test passes a row to the function and compares, so a
// new rule needs only a new row.
struct ColourCase {
    const char* name;
    std::string_view choice;
    bool on_terminal;
    std::string_view no_color;
    std::string_view term;
    bool coloured;
};

class ColourWanted : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourWanted, FollowsTheChoiceThenNoColorAndTerm) {
    const ColourCase& c = GetParam();
    EXPECT_EQ(colour_wanted(c.choice, c.on_terminal, c.no_color, c.term), c.coloured);
}

// An explicit "always" or "never" wins over the rest: "always" off a terminal, with no_color "1"
// and term "dumb", still gives true. Otherwise a no_color that is not empty turns colour off, even
// as "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, ColourWanted,
    testing::Values(ColourCase{"AutoOnTerminal", "auto", true, "", "xterm", true},
                    ColourCase{"AutoOffTerminal", "auto", false, "", "xterm", false},
                    ColourCase{"EmptyIsAuto", "", true, "", "", true},
                    ColourCase{"NoColorSet", "auto", true, "1", "xterm", false},
                    ColourCase{"NoColorAnyValue", "", true, "0", "", false},
                    ColourCase{"DumbTerminal", "auto", true, "", "dumb", false},
                    ColourCase{"AlwaysBeatsNoColorAndDumb", "always", false, "1", "dumb", true},
                    ColourCase{"NeverOnTerminal", "never", true, "", "xterm", false},
                    ColourCase{"ChoiceIgnoresCase", "NEVER", true, "", "", false},
                    ColourCase{"OtherChoiceIsAuto", "sometimes", true, "", "", true}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform
