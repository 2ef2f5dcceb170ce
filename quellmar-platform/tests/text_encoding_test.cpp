// SPDX-License-Identifier: MIT
#include "quellmar/platform/text_encoding.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>

namespace quellmar::platform {
namespace {

// Tests conversion to and from UTF-8 for Windows-1252, UTF-16 in both byte orders and UTF-8
// itself. Tables of raw bytes drive decode_text, and single tests cover the forms that write into
// or append to a caller's string. The claim of decodes_to_itself is held against the real
// decoding, and encoded text is decoded again to show that nothing was lost. bytes_of lends a
// string's bytes without copying them, so the string must live until the call that reads the span
// has returned.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A row whose bytes include NUL has to spell them with the s suffix: a plain "h\0i\0" would end at
// its first NUL and leave just "h" in the std::string.
struct DecodeCase {
    const char* name;
    TextEncoding encoding;
    std::string input;    // raw bytes
    std::string expected; // UTF-8
};

class DecodeText : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeText, YieldsTheWhatwgDecoding) {
    EXPECT_EQ(decode_text(GetParam().encoding, bytes_of(GetParam().input)), GetParam().expected);
}

using std::string_literals::operator""s;

// The five bytes 81, 8D, 8F, 90 and 9D have no printable character, yet they must become the
// control characters of the same number and not U+FFFD. The encoding test further down relies on
// this to get each byte back.
INSTANTIATE_TEST_SUITE_P(
    Windows1252, DecodeText,
    testing::Values(
        DecodeCase{"ascii_is_copied", TextEncoding::Windows1252, "You wave.", "You wave."},
        DecodeCase{"nul_is_kept", TextEncoding::Windows1252, "a\0b"s, "a\0b"s},
        DecodeCase{"empty", TextEncoding::Windows1252, "", ""},
        DecodeCase{"curly_quotes", TextEncoding::Windows1252, "\x93hi\x94", "\u201Chi\u201D"},
        DecodeCase{"latin1_letter", TextEncoding::Windows1252, "\xE9", "\u00E9"},
        DecodeCase{"euro_sign", TextEncoding::Windows1252, "\x80", "\u20AC"},
        DecodeCase{"unassigned_bytes_are_c1_controls", TextEncoding::Windows1252,
                   "\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
        DecodeCase{"whole_high_row", TextEncoding::Windows1252,
                   "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F"
                   "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F",
                   "\u20AC\u0081\u201A\u0192\u201E\u2026\u2020\u2021"
                   "\u02C6\u2030\u0160\u2039\u0152\u008D\u017D\u008F"
                   "\u0090\u2018\u2019\u201C\u201D\u2022\u2013\u2014"
                   "\u02DC\u2122\u0161\u203A\u0153\u009D\u017E\u0178"},
        DecodeCase{"nbsp_and_y_diaeresis", TextEncoding::Windows1252, "\xA0\xFF", "\u00A0\u00FF"},
        DecodeCase{"non_ascii_after_a_long_ascii_run", TextEncoding::Windows1252,
                   "The quick brown fox\x85 jumps", "The quick brown fox\u2026 jumps"}),
    test_support::CaseName());

// U+1F600 is the pair D83D DE00, so its little-endian bytes are 3D D8 00 DE. A lead surrogate
// without its trail costs one U+FFFD, and the unit after it is decoded afresh: D83D D83D DE00
// gives U+FFFD and then the whole character. A lead surrogate followed by a single odd byte at the
// end counts as one error, not two.
INSTANTIATE_TEST_SUITE_P(
    Utf16, DecodeText,
    testing::Values(
        DecodeCase{"le_ascii", TextEncoding::Utf16Le, "h\0i\0"s, "hi"},
        DecodeCase{"be_ascii", TextEncoding::Utf16Be, "\0h\0i"s, "hi"},
        DecodeCase{"le_bmp", TextEncoding::Utf16Le, "\xAC\x20", "\u20AC"},
        DecodeCase{"le_surrogate_pair", TextEncoding::Utf16Le, "\x3D\xD8\x00\xDE"s, "\U0001F600"},
        DecodeCase{"be_surrogate_pair", TextEncoding::Utf16Be, "\xD8\x3D\xDE\x00"s, "\U0001F600"},
        DecodeCase{"final_odd_byte", TextEncoding::Utf16Le, "h", "\uFFFD"},
        DecodeCase{"odd_byte_after_a_character", TextEncoding::Utf16Le, "h\0i"s, "h\uFFFD"},
        DecodeCase{"lone_trail_surrogate", TextEncoding::Utf16Le, "\x00\xDCh\0"s, "\uFFFDh"},
        DecodeCase{"lead_surrogate_at_end", TextEncoding::Utf16Le, "h\0\x3D\xD8"s, "h\uFFFD"},
        DecodeCase{"lead_surrogate_then_character_keeps_it", TextEncoding::Utf16Le, "\x3D\xD8h\0"s,
                   "\uFFFDh"},
        DecodeCase{"lead_surrogate_twice", TextEncoding::Utf16Be, "\xD8\x3D\xD8\x3D\xDE\x00"s,
                   "\uFFFD\U0001F600"},
        DecodeCase{"lead_surrogate_and_odd_byte_are_one_error", TextEncoding::Utf16Le, "\x3D\xD8h"s,
                   "\uFFFD"},
        DecodeCase{"empty", TextEncoding::Utf16Be, "", ""}),
    test_support::CaseName());

// Some literals are split because a hex escape takes in every hex digit after it: "\xFFb" would be
// one escape, not a byte and a letter. The bytes E2 82 begin a valid three-byte sequence, so
// cutting it short gives one U+FFFD for both.
INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodeText,
    testing::Values(DecodeCase{"valid_is_copied", TextEncoding::Utf8, "caf\xC3\xA9", "caf\u00E9"},
                    DecodeCase{"invalid_byte", TextEncoding::Utf8,
                               "a\xFF"
                               "b",
                               "a\uFFFD"
                               "b"},
                    DecodeCase{"truncated_sequence", TextEncoding::Utf8, "\xE2\x82", "\uFFFD"},
                    DecodeCase{"inner_byte_order_mark_is_text", TextEncoding::Utf8,
                               "\xEF\xBB\xBF"
                               "a",
                               "\uFEFF"
                               "a"}),
    test_support::CaseName());

TEST(DecodeWindows1252, MapsEveryByteToOneCharacterAndIsIdentityOutsideTheHighRow) {
    for (unsigned value = 0; value < 256; ++value) {
        const std::string byte(1, static_cast<char>(value));
        const std::string decoded = decode_text(TextEncoding::Windows1252, bytes_of(byte));
        EXPECT_FALSE(find_utf8_error(decoded)) << value;
        // Outside 80 to 9F the code point equals the byte, so E9 must give U+00E9, the bytes C3
        // A9. Within that row only valid UTF-8 is asked for here; the exact characters are listed
        // in whole_high_row.
        if (value < 0x80 || value >= 0xA0) {
            std::string expected;
            append_utf8(expected, static_cast<char32_t>(value));
            EXPECT_EQ(decoded, expected) << value;
        }
    }
}

TEST(DecodeTextInto, WritesAtTheFrontAndReportsTheLength) {
    // The filler shows where writing stopped. Three bytes 80 become three euro signs of three
    // bytes each, 9 in all, and since out is compared whole, a '#' left behind them would fail the
    // test.
    std::string out(max_decoded_size(3), '#');
    const std::size_t written =
        decode_text_into(TextEncoding::Windows1252, bytes_of("\x80\x80\x80"), out);
    EXPECT_EQ(written, 9u);
    EXPECT_EQ(out, "\u20AC\u20AC\u20AC");
}

TEST(AppendDecodedText, KeepsWhatTheBufferHeld) {
    std::string out = "say: ";
    // The length is given because the literal starts with a NUL; without it the string would be
    // empty.
    append_decoded_text(TextEncoding::Utf16Be, bytes_of(std::string("\0h\0i", 4)), out);
    EXPECT_EQ(out, "say: hi");
}

struct ItselfCase {
    const char* name;
    TextEncoding encoding;
    std::string input; // raw bytes
    bool itself;
};

class DecodesToItself : public testing::TestWithParam<ItselfCase> {};

// The claim must agree with the decoder, whatever the answer.
TEST_P(DecodesToItself, AgreesWithTheDecoder) {
    const auto& param = GetParam();
    EXPECT_EQ(decodes_to_itself(param.encoding, bytes_of(param.input)), param.itself);
    // Decodes in full and compares with the input, so a wrong expectation in a row fails here even
    // if decodes_to_itself agrees with it.
    EXPECT_EQ(decode_text(param.encoding, bytes_of(param.input)) == param.input, param.itself);
}

// Windows-1252 text comes out unchanged only when it is all ASCII, as a byte from 80 up becomes
// two or three bytes of UTF-8. UTF-8 comes out unchanged when it is well formed, and empty input
// does so in either kind of encoding.
INSTANTIATE_TEST_SUITE_P(
    EveryEncoding, DecodesToItself,
    testing::Values(
        ItselfCase{"ascii_windows_1252", TextEncoding::Windows1252, "You wave, all 16+.", true},
        ItselfCase{"high_byte_after_eight_ascii", TextEncoding::Windows1252, "abcdefghé", false},
        ItselfCase{"high_byte_first", TextEncoding::Windows1252, "hi", false},
        ItselfCase{"empty_windows_1252", TextEncoding::Windows1252, "", true},
        ItselfCase{"well_formed_utf8", TextEncoding::Utf8, "caf\u00E9 \U0001F600", true},
        ItselfCase{"malformed_utf8", TextEncoding::Utf8, "caf\xC3", false},
        ItselfCase{"utf16", TextEncoding::Utf16Le, "h\0i\0"s, false},
        ItselfCase{"empty_utf16", TextEncoding::Utf16Be, "", true}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform

namespace quellmar::platform {
namespace {

TEST(EncodeText, Windows1252EveryByteReadsBackAsItself) {
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        // Declared inside the loop because append_encoded_text adds to what the string holds; a
        // shared one would gather the bytes of earlier rounds.
        std::string encoded;
        ASSERT_TRUE(append_encoded_text(TextEncoding::Windows1252,
                                        decode_text(TextEncoding::Windows1252, bytes_of(byte)),
                                        encoded));
        EXPECT_EQ(encoded, byte) << b;
    }
}

struct EncodeCase {
    const char* name;
    TextEncoding encoding;
    std::string text;                   // UTF-8
    std::optional<std::string> encoded; // empty: not encodable
};

class EncodeText : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeText, IsTheInverseOfDecoding) {
    std::string out = "kept";
    const bool encoded = append_encoded_text(GetParam().encoding, GetParam().text, out);
    ASSERT_EQ(encoded, GetParam().encoded.has_value());
    EXPECT_EQ(out, "kept" + GetParam().encoded.value_or(""));
    if (encoded) {
        // Skips the four bytes of "kept". The temporary from substr lives until the whole
        // expression ends, so the span over it stays valid during decoding.
        EXPECT_EQ(decode_text(GetParam().encoding, bytes_of(out.substr(4))), GetParam().text);
    }
}

using std::string_literals::operator""s;

// Malformed UTF-8 is refused here, whereas decoding replaces it with U+FFFD; a replaced character
// could not be turned back into the same text.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeText,
    testing::Values(
        EncodeCase{"windows1252_quotes", TextEncoding::Windows1252, "\u201Chi\u201D", "\x93hi\x94"},
        EncodeCase{"windows1252_lacks_the_character", TextEncoding::Windows1252, "a\u4E16",
                   std::nullopt},
        EncodeCase{"le_surrogate_pair", TextEncoding::Utf16Le, "\U0001F600", "\x3D\xD8\x00\xDE"s},
        EncodeCase{"be_ascii", TextEncoding::Utf16Be, "hi", "\0h\0i"s},
        EncodeCase{"utf8_is_copied", TextEncoding::Utf8, "\u00E9t\u00E9", "\u00E9t\u00E9"},
        EncodeCase{"malformed_utf8_is_refused", TextEncoding::Utf16Le, "a\xC3", std::nullopt}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform
