// SPDX-License-Identifier: MIT
#include "qra/text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::tools {
namespace {

// A name cannot forge a line of output or hide one with an escape sequence; anything else,
// UTF-8 included, stays as it is.
TEST(EscapedText, WritesEveryControlCharacterAsAnEscape) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"content/a.qra", "content/a.qra"},
        {"a\nchecked 0 archives", "a\\x0Achecked 0 archives"},
        {"\x1B[2Kgone", "\\x1B[2Kgone"},
        {"tab\there", "tab\\x09here"},
        {"del\x7F", "del\\x7F"},
        {"c1 \xC2\x9B"
         "31m",
         "c1 \\u{009B}31m"},
        {"caf\xC3\xA9 \xC2\xA0 nbsp", "caf\xC3\xA9 \xC2\xA0 nbsp"},
        {"back\\slash", "back\\slash"},
        {"ends in \xC2", "ends in \xC2"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(escaped_text(text), shown) << text;
}

} // namespace
} // namespace quellmar::tools
