// SPDX-License-Identifier: MIT
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>

namespace quellmar::dat {
namespace {

// Checks the two ways to make a ResourceNamespace, new_ from a label and from_bytes from a
// fixed-size field, then how the results compare and print. Each table row pairs an input with the
// error it must give, or none. The fields are built by field, which copies text into a zeroed
// array, so the rest is padding, and drops what does not fit.
ResourceNamespace::Bytes field(std::string_view content) {
    ResourceNamespace::Bytes bytes{};
    for (std::size_t i = 0; i < content.size() && i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(content[i]);
    return bytes;
}

struct NewCase {
    const char* name;
    std::string label;
    std::optional<std::string> error; // empty: accepted
};

class NamespaceNew : public testing::TestWithParam<NewCase> {};

TEST_P(NamespaceNew, ValidatesTheLabel) {
    auto ns = ResourceNamespace::new_(GetParam().label);
    if (!GetParam().error) {
        ASSERT_TRUE(ns) << ns.error().text();
        EXPECT_EQ(ns->as_str(), GetParam().label);
    } else {
        ASSERT_FALSE(ns);
        EXPECT_EQ(ns.error().kind(), DatErrorKind::InvalidNamespace);
        // Rows leave out this prefix, which the refusals of new_ and from_bytes share.
        EXPECT_EQ(ns.error().text(), "Invalid namespace: " + *GetParam().error);
        EXPECT_FALSE(ns.error().cause_text());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Labels, NamespaceNew,
    testing::Values(
        NewCase{"one_byte", "a", std::nullopt},
        NewCase{"thirty_two_bytes", std::string(32, 'x'), std::nullopt},
        NewCase{"thirty_three_bytes", "abcdefghijklmnopqrstuvwxyz0123456",
                "namespace label 'abcdefghijklmnopqrstuvwxyz0123456' exceeds 32 bytes"},
        NewCase{"thirty_two_characters_thirty_three_bytes", std::string(31, 'a') + "\xC3\xA9",
                "namespace label '" + std::string(31, 'a') + "\xC3\xA9' exceeds 32 bytes"},
        NewCase{"empty", "", "namespace label cannot be empty"},
        NewCase{"nul", std::string("eor\0x", 5),
                "namespace label '" + std::string("eor\0x", 5) + "' contains a NUL byte"}),
    test_support::CaseName());

struct BytesCase {
    const char* name;
    ResourceNamespace::Bytes bytes;
    std::optional<std::string> error;
};

class NamespaceFromBytes : public testing::TestWithParam<BytesCase> {};

// Accepted rows show only that the field is taken; the tests at the end compare the resulting
// labels.
TEST_P(NamespaceFromBytes, ValidatesTheField) {
    auto ns = ResourceNamespace::from_bytes(GetParam().bytes);
    if (!GetParam().error) {
        ASSERT_TRUE(ns) << ns.error().text();
    } else {
        ASSERT_FALSE(ns);
        EXPECT_EQ(ns.error().text(), "Invalid namespace: " + *GetParam().error);
    }
}

const std::string kZeroFill = "namespace bytes must be zero-padded without embedded trailing data";

// The label ends at the first zero, and only zeros may follow. That rule comes before the one on
// empty labels: "\0q" is reported for its trailing data, while an all-zero field is empty. The
// padding is not decoded either, so a lone 0xC3 is an incomplete sequence, not one broken by a
// zero.
INSTANTIATE_TEST_SUITE_P(
    Fields, NamespaceFromBytes,
    testing::Values(
        BytesCase{"label", field("eor/portal"), std::nullopt},
        BytesCase{"full_width", field(std::string(32, 'z')), std::nullopt},
        BytesCase{"all_zero", field(""), "namespace label cannot be empty"},
        BytesCase{"zero_then_data", field(std::string("\0q", 2)), kZeroFill},
        BytesCase{"data_after_terminator", field(std::string("ab\0c", 4)), kZeroFill},
        BytesCase{
            "invalid_byte", field("\xFF"),
            "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        BytesCase{
            "incomplete_sequence", field("\xC3"),
            "namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 0"}),
    test_support::CaseName());

// With all 32 bytes in use there is no zero to stop at, so the field's width must end the label.
TEST(ResourceNamespace, FullWidthLabelHasNoTerminator) {
    auto ns = ResourceNamespace::from_bytes(field(std::string(32, 'z'))).value();
    EXPECT_EQ(ns.as_str(), std::string(32, 'z'));
}

TEST(ResourceNamespace, NewAndFromBytesAgreeAndOrderBytewise) {
    auto made = ResourceNamespace::new_("eor/portal").value();
    auto read = ResourceNamespace::from_bytes(field("eor/portal")).value();
    EXPECT_EQ(made, read);
    EXPECT_LT(ResourceNamespace::new_("eor").value(), made);
    EXPECT_LT(made, ResourceNamespace::new_("eos").value());
    EXPECT_LT(ResourceNamespace::new_("Z").value(), ResourceNamespace::new_("a").value());
    EXPECT_LT(ResourceNamespace::new_("z").value(), ResourceNamespace::new_("\xC3\xA9").value());
    EXPECT_EQ(fmt::format("{}", made), "eor/portal");
}

} // namespace
} // namespace quellmar::dat
