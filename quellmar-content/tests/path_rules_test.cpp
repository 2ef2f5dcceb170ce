// SPDX-License-Identifier: MIT
#include "mount/path_rules.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>

namespace quellmar::content::path_rules {
namespace {

struct ExtensionCase {
    const char* name;
    std::string path;
    // No extension and an empty one are different results: content/portal gives nullopt, while
    // "x." gives an empty string.
    std::optional<std::string> extension;
    std::string with_qra;
};

class PathExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(PathExtension, FindsAndReplacesTheExtensionOfTheFinalName) {
    const auto& c = GetParam();
    const auto found = extension(c.path);
    // Presence is compared first and ends the test on a mismatch, since both optionals are
    // dereferenced below.
    ASSERT_EQ(found.has_value(), c.extension.has_value());
    if (found) {
        EXPECT_EQ(*found, *c.extension);
    }
    EXPECT_EQ(with_extension(c.path, "qra"), c.with_qra);
}

// The extension is what follows the last dot of the final name, so x.tar.qra stays as it is and
// the dot in a.b/c does not count. A leading dot belongs to the name, which turns .qra into
// .qra.qra. A trailing separator is dropped before the extension is added, and a path without a
// final name, such as a/.. or /, comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathExtension,
    testing::Values(ExtensionCase{"plain", "content/a.qra", "qra", "content/a.qra"},
                    ExtensionCase{"last_dot_wins", "x.tar.qra", "qra", "x.tar.qra"},
                    ExtensionCase{"case_matters", "x.QRA", "QRA", "x.qra"},
                    ExtensionCase{"other_extension", "x.dat", "dat", "x.qra"},
                    ExtensionCase{"none", "content/portal", std::nullopt, "content/portal.qra"},
                    ExtensionCase{"leading_dot_only", ".qra", std::nullopt, ".qra.qra"},
                    ExtensionCase{"trailing_dot_is_empty", "x.", "", "x.qra"},
                    ExtensionCase{"dot_in_directory_only", "a.b/c", std::nullopt, "a.b/c.qra"},
                    ExtensionCase{"trailing_separator", "content/portal/", std::nullopt,
                                  "content/portal.qra"},
                    ExtensionCase{"parent_has_no_name", "a/..", std::nullopt, "a/.."},
                    ExtensionCase{"root_has_no_name", "/", std::nullopt, "/"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::content::path_rules
