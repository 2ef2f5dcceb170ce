// SPDX-License-Identifier: MIT
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quellmar::platform {
namespace {

// Checks that display_path makes invalid UTF-8 showable, and that formatting a DisplayPath gives
// the same text.
TEST(DisplayPath, ShowsInvalidBytesAsReplacementCharacters) {
    // Each bad byte gets its own replacement character: \xC3 opens a two-byte sequence, but "."
    // cannot continue it.
    EXPECT_EQ(display_path("content/\xFF\xC3.qra"), "content/\uFFFD\uFFFD.qra");
    EXPECT_EQ(display_path("caf\xC3\xA9/a.qra"), "caf\xC3\xA9/a.qra");
}

TEST(DisplayPath, AsAFormatArgumentShowsWhatDisplayPathShows) {
    const std::string path = "content/\xFF\xC3.qra";
    EXPECT_EQ(fmt::format("[{}]", DisplayPath{path}), "[" + display_path(path) + "]");
    EXPECT_EQ(fmt::format("{}", DisplayPath{""}), "");
}

} // namespace
} // namespace quellmar::platform
