// SPDX-License-Identifier: MIT
#include "quellmar/platform/path_component.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string_view>

namespace quellmar::platform {
namespace {

// Feeds a table of paths to last_path_component and compares each result with the expected name,
// or with no value where the path names no file. One parameterized test body serves all rows, and
// PrintTo makes a failing row show its name instead of its raw members. When a name is returned,
// the body also checks where the view points.
struct ComponentCase {
    const char* name;
    std::string_view path;
    std::optional<std::string_view> last; // empty: the path names no file
};

void PrintTo(const ComponentCase& c, std::ostream* out) {
    *out << c.name;
}

class LastPathComponent : public testing::TestWithParam<ComponentCase> {};

TEST_P(LastPathComponent, IsAViewOfTheFinalNameInThePath) {
    const ComponentCase& c = GetParam();
    const std::optional<std::string_view> last = last_path_component(c.path);
    EXPECT_EQ(last, c.last);
    if (last) {
        // Equal text would not show that the view refers to the caller's bytes, so its bounds are
        // compared with the path's. For "content/x//" the view of "x" spans offsets 8 to 9 of 11
        // bytes.
        EXPECT_GE(last->data(), c.path.data());
        EXPECT_LE(last->data() + last->size(), c.path.data() + c.path.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LastPathComponent,
    testing::Values(ComponentCase{"bare_name", "a.qra", "a.qra"},
                    ComponentCase{"after_the_last_separator", "content/x/a.qra", "a.qra"},
                    ComponentCase{"absolute", "/opt/at", "at"},
                    ComponentCase{"trailing_separators_are_set_aside", "content/x//", "x"},
                    ComponentCase{"trailing_dots_are_set_aside", "/opt/at/./.", "at"},
                    ComponentCase{"leading_dot_is_no_name", "./at", "at"},
                    ComponentCase{"dot_inside_a_name_counts", "a/.qra", ".qra"},
                    ComponentCase{"parent_names_no_file", "a/..", std::nullopt},
                    ComponentCase{"parent_after_a_dot_names_no_file", "a/../.", std::nullopt},
                    ComponentCase{"current_directory", ".", std::nullopt},
                    ComponentCase{"root", "/", std::nullopt},
                    ComponentCase{"only_separators", "//", std::nullopt},
                    ComponentCase{"empty", "", std::nullopt},
                    ComponentCase{"bytes_are_kept_as_they_are", "d/\xFF\xC3", "\xFF\xC3"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform
