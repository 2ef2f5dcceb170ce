// SPDX-License-Identifier: MIT
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quellmar::content {
namespace {

// Feeds a table of texts to parse_resource_key and checks either the parsed key or the exact error
// message. An empty namespace_ in a case selects the refusal branch, which is free for that use
// because an empty label is itself refused. A key that parses goes on to format_resource_key, so
// the same cases also fix the spelling that accepted forms come back to.
struct KeyCase {
    const char* name;
    std::string text;
    std::string namespace_; // empty: refused with `error`
    std::uint32_t file_id = 0;
    std::string error = "";
};

class KeyText : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyText, ParsesAsMessagesWriteIt) {
    const KeyCase& c = GetParam();
    const auto key = parse_resource_key(c.text);
    if (c.namespace_.empty()) {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);
        return;
    }
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->namespace_, c.namespace_);
    EXPECT_EQ(key->file_id, c.file_id);
    // Compares with the canonical form, not with the input text: 234881031 comes back as
    // 0x0E000007, with eight uppercase digits.
    EXPECT_EQ(format_resource_key(key->namespace_, key->file_id),
              fmt::format("{}:0x{:08X}", c.namespace_, c.file_id));
}

// Shared ending of the messages for a refused id; a std::string, so that a literal can be joined
// to it with +.
const std::string kBadId = "expected 0x and 1 to 8 hexadecimal digits, or a decimal number up "
                           "to 4294967295";

// 4294967295 fills 32 bits and one more is refused; nine hex digits are refused although their
// value is only 1; the long label has 33 bytes, one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyText,
    testing::Values(
        KeyCase{"hex_as_messages_write_it", "eor/portal:0x0E000007", "eor/portal", 0x0E000007},
        KeyCase{"hex_any_case", "eor/portal:0Xe000007", "eor/portal", 0x0E000007},
        KeyCase{"decimal", "eor/portal:234881031", "eor/portal", 0x0E000007},
        KeyCase{"largest_decimal", "n:4294967295", "n", 0xFFFFFFFF},
        KeyCase{"label_with_colon_splits_at_last", "a:b:0x1", "a:b", 1},
        KeyCase{"decimal_too_large", "n:4294967296", "", 0,
                "invalid file id '4294967296': " + kBadId},
        KeyCase{"nine_hex_digits", "n:0x000000001", "", 0,
                "invalid file id '0x000000001': " + kBadId},
        KeyCase{"bare_0x", "n:0x", "", 0, "invalid file id '0x': " + kBadId},
        KeyCase{"empty_id", "n:", "", 0, "invalid file id '': " + kBadId},
        KeyCase{"signed", "n:+1", "", 0, "invalid file id '+1': " + kBadId},
        KeyCase{"no_colon", "eor/portal", "", 0,
                "expected NAMESPACE:ID, such as eor/portal:0x0E000007"},
        KeyCase{"empty_label", ":0x1", "", 0, "Invalid namespace: namespace label cannot be empty"},
        KeyCase{"label_too_long", "abcdefghijklmnopqrstuvwxyz0123456:1", "", 0,
                "Invalid namespace: namespace label 'abcdefghijklmnopqrstuvwxyz0123456' exceeds "
                "32 bytes"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::content
