// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/file_type/chat_pose_table_writer.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/toolkit/chat_pose_table_text.hpp"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quellmar::toolkit {

namespace {

using platform::TextEncoding;
using test_support::ChatPoseTableBuilder;
using Bytes = std::vector<std::uint8_t>;

// The result is dereferenced without a check, so the bytes must form a readable table. The view
// reads from its own copy of them.
dat::StoredChatPoseTable stored(const Bytes& bytes) {
    return std::move(*dat::StoredChatPoseTable::read(platform::ByteBuffer::copy_of(bytes)));
}

// A failed dump makes value() throw, which ends the test with a failure.
std::string dump(const Bytes& bytes) {
    return chat_pose_table_text(stored(bytes)).value();
}

// A failed build records its message and returns no bytes, so the caller goes on to its own
// comparison. The id is the one that the expected dumps show in their header; a table under
// another id would not compare equal.
Bytes build(std::string_view text) {
    auto built = chat_pose_table_from_text(text, 0x0E000007);
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    return built ? *built : Bytes{};
}

// Texts that a table may hold: the characters of the text form itself, controls, the
// characters windows-1252 holds above ASCII, and some that only UTF-8 and UTF-16 can store.
class RandomTable {
public:
    // The engine gives the same numbers for a seed everywhere, but the standard leaves the
    // distribution's algorithm open, so a seed's table can differ between standard libraries.
    explicit RandomTable(std::uint32_t seed) : random_(seed) {}

    // `ignored` and `emote_ignored` after the counts, as ChatPoseTableBuilder writes them.
    Bytes make(std::size_t tokens, std::size_t poses, std::uint8_t fill, std::uint16_t ignored = 0,
               std::uint16_t emote_ignored = 0) {
        ChatPoseTableBuilder builder{
            .fill = fill, .ignored = ignored, .emote_ignored = emote_ignored};
        std::vector<std::string> pose_names;
        // Poses come first so that the tokens below can draw on their names.
        for (std::size_t i = 0; i < poses; ++i) {
            // About one pose in eight repeats an earlier name.
            const std::string name =
                !pose_names.empty() && pick(8) == 0 ? pose_names[pick(pose_names.size())] : text();
            pose_names.push_back(name);
            // A repeated name is encoded anew each time, so two entries with the same text may
            // hold different bytes. Duplicates therefore have to be recognised by text.
            builder.poses.push_back({stored(name), stored(text()), stored(text())});
        }
        std::vector<std::string> token_names;
        for (std::size_t i = 0; i < tokens; ++i) {
            const std::string token = !token_names.empty() && pick(8) == 0
                                          ? token_names[pick(token_names.size())]
                                          : text();
            token_names.push_back(token);
            // Three tokens in four name a pose of the table, when it has one; the rest get a text
            // of their own, which may match no pose entry.
            const std::string pose =
                !pose_names.empty() && pick(4) != 0 ? pose_names[pick(pose_names.size())] : text();
            builder.tokens.emplace_back(stored(token), stored(pose));
        }
        return builder.build();
    }

private:
    // The range includes both ends, so pick(8) gives 0 to 7. n must be at least 1, because 0 - 1
    // wraps to the largest size; this is why callers test for an empty list before they pick from
    // it.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    std::string text() {
        static const std::vector<std::string> kPieces = {
            "a",      "Wave",   " ",      "{name}", "\t",         "\n",     "\r",
            "\\",     "#",      "-",      "\x01",   "\x7F",       "\u00E9", "\u201C",
            "\u20AC", "\u0081", "\u4E7E", "\u2665", "\U0001F600", "\uFFFD"};
        // One text in five is forced to length 0 and the others draw 0 to 11 pieces, so about 27
        // in 100 have no pieces. Empty strings are thus common, and they also repeat as keys.
        const std::size_t length = pick(5) == 0 ? 0 : pick(12);
        // A leading - or # is special in the text form: a lone - marks an absent column and #
        // opens a comment line. With length 0 the text is exactly that one character, which the
        // dump must keep apart from the mark.
        std::string out = pick(10) == 0 ? "-" : pick(10) == 0 ? "#" : "";
        for (std::size_t i = 0; i < length; ++i)
            out += kPieces[pick(kPieces.size())];
        return out;
    }

    // In a random encoding, or in windows-1252 alone when it can hold the text.
    std::string stored(const std::string& text) {
        static const std::vector<std::optional<TextEncoding>> kChoices = {
            std::nullopt, TextEncoding::Windows1252, TextEncoding::Utf8, TextEncoding::Utf16Le,
            TextEncoding::Utf16Be};
        for (;;) {
            if (auto bytes = dat::encode_chat_text(text, kChoices[pick(kChoices.size())]))
                return *bytes;
        }
    }

    std::mt19937 random_;
};

// Bytes equal, or different only where a fill byte lies.
void expect_equal_but_fill(const Bytes& rebuilt, const Bytes& original) {
    // The sizes must match before the loop indexes both arrays. A failed ASSERT leaves only this
    // helper, so the calling test still runs its later checks.
    ASSERT_EQ(rebuilt.size(), original.size());
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
        if (rebuilt[i] != original[i]) {
            // The text form carries no fill, so a rebuilt table has zeros there: 0xAB against 0
            // passes, 0xAB against 0x41 fails.
            ASSERT_EQ(rebuilt[i], 0) << "at " << i;
        }
    }
}

// The parameter is the seed of RandomTable.
class ChatPoseTableTextRoundTrip : public testing::TestWithParam<std::uint32_t> {};

TEST_P(ChatPoseTableTextRoundTrip, DumpBuildDumpIsIdenticalAndRebuildsTheBytes) {
    RandomTable random(GetParam());
    const Bytes original = random.make(200, 150, 0);
    const std::string text = dump(original);
    const Bytes rebuilt = build(text);
    // Equal bytes show that the text loses nothing, including entry order, replaced entries and
    // the encoding of each string.
    EXPECT_EQ(rebuilt, original);
    EXPECT_EQ(dump(rebuilt), text);
}

// The bytes after each count mean nothing to the client, but an unedited dump builds them
// again as they were.
TEST_P(ChatPoseTableTextRoundTrip, TheBytesAfterTheCountsComeBackAsTheyWere) {
    RandomTable random(GetParam());
    // The product wraps in 32 bits and the cast keeps the low 16, so each seed gets its own value:
    // seed 1 gives 0x9E37, and seed 2 gives 0x13C6E, cut to 0x3C6E.
    const auto tail = static_cast<std::uint16_t>(GetParam() * 0x9E37);
    // The pairs set both fields, then only the second, then only the first, so a swap of the two
    // would show. The generator runs on between rounds, so each round has a new table.
    for (const auto& [ignored, emote_ignored] :
         {std::pair<std::uint16_t, std::uint16_t>{0x0080, 0x0080}, {0, tail}, {tail, 0}}) {
        SCOPED_TRACE(testing::Message() << ignored << " " << emote_ignored);
        const Bytes original = random.make(30, 20, 0, ignored, emote_ignored);
        const std::string text = dump(original);
        EXPECT_EQ(build(text), original);
        EXPECT_EQ(dump(build(text)), text);
    }
}

TEST_P(ChatPoseTableTextRoundTrip, NonZeroFillIsTheOnlyDifference) {
    RandomTable random(GetParam());
    const Bytes original = random.make(60, 40, 0xAB, 0x1234, 0x0080);
    const std::string text = dump(original);
    const Bytes rebuilt = build(text);
    expect_equal_but_fill(rebuilt, original);
    // The byte check accepts any zero in the rebuilt table, so ignored bytes lost to zero would
    // pass it. This comparison catches that, because the dump's header lists them.
    EXPECT_EQ(dump(rebuilt), text);
}

// The stored view keeps what the decoder keeps: for each key, its last entry's value.
TEST_P(ChatPoseTableTextRoundTrip, StoredViewWinnersAreTheDecodedMaps) {
    RandomTable random(GetParam());
    const Bytes bytes = random.make(100, 80, 0);
    const auto view = stored(bytes);
    platform::BinaryReader reader(bytes);
    const auto table = dat::ChatPoseTable::read(reader).value();
    std::map<std::string, std::string> tokens;
    // Entries marked as replaced are skipped, which leaves the last entry of each token. Their
    // text is copied into an ordered map so that it compares directly with the decoder's result.
    for (const auto& entry : view.chat_pose_hash) {
        if (!entry.replaced_by)
            tokens[std::string(entry.token.text)] = entry.pose.text;
    }
    std::map<std::string, std::pair<std::string, std::string>> poses;
    for (const auto& entry : view.chat_emote_hash) {
        if (!entry.replaced_by)
            poses[std::string(entry.pose.text)] = {std::string(entry.my_emote.text),
                                                   std::string(entry.other_emote.text)};
    }
    std::map<std::string, std::string> decoded_tokens;
    for (const auto& [token, pose] : table.chat_pose_hash)
        decoded_tokens[std::string(token)] = pose;
    std::map<std::string, std::pair<std::string, std::string>> decoded_poses;
    for (const auto& [pose, data] : table.chat_emote_hash)
        decoded_poses[std::string(pose)] = {std::string(data.my_emote),
                                            std::string(data.other_emote)};
    EXPECT_EQ(tokens, decoded_tokens);
    EXPECT_EQ(poses, decoded_poses);
    // Without a duplicate no entry would be replaced, and the comparisons above would not exercise
    // the last-entry rule.
    EXPECT_LT(tokens.size(), view.chat_pose_hash.size()); // the generator made duplicates
}

// Each of the four parameterised tests runs once per seed.
INSTANTIATE_TEST_SUITE_P(FixedSeeds, ChatPoseTableTextRoundTrip,
                         testing::Values(1u, 2u, 3u, 17u, 4242u, 90001u));

TEST(ChatPoseTableTextRoundTrip, TheLargestTableRoundTrips) {
    RandomTable random(7);
    // 0xFFFF is the most entries that a map may have; one more token is refused, as the last test
    // of this file shows.
    const Bytes original = random.make(0xFFFF, 0xFFFF, 0);
    const std::string text = dump(original);
    const Bytes rebuilt = build(text);
    EXPECT_EQ(rebuilt, original);
    EXPECT_EQ(dump(rebuilt), text);
}

TEST(ChatPoseTableText, EveryStringLengthModuloFourLaysOutAsTheDecoderReadsIt) {
    std::string text;
    // Each round adds a token line and a pose line. The digit keeps the tokens distinct and makes
    // them 1 to 9 bytes long, while my_emote has 0 to 8, so every remainder modulo four occurs in
    // both. Round 5 gives the token aaaaa5. The pose P is defined nine times, and each definition
    // stays an entry of its own.
    for (int length = 0; length < 9; ++length)
        text += std::string(static_cast<std::size_t>(length), 'a') + std::to_string(length) +
                "\tP\n-\tP\t" + std::string(static_cast<std::size_t>(length), 'b') + "\t\n";
    const Bytes bytes = build(text);
    const auto view = stored(bytes);
    ASSERT_EQ(view.chat_pose_hash.size(), 9u);
    EXPECT_EQ(view.chat_pose_hash[5].token.text, "aaaaa5");
    EXPECT_EQ(view.chat_emote_hash[8].my_emote.text, "bbbbbbbb");
    // The reader must stop exactly at the last byte, so padding that is missing or in excess after
    // any string would show here.
    EXPECT_EQ(view.end, bytes.size());
}

TEST(ChatPoseTableText, DumpShowsEncodingsEscapesAndReplacedEntries) {
    // The second token mixes encodings within one entry, and the third repeats the first. The
    // first pose holds a tab, a byte shown as an escape and a lone -, while the second stores all
    // three strings as UTF-8 with a mark.
    const ChatPoseTableBuilder builder{
        .tokens = {{"wave", "Wave"},
                   {test_support::utf16_with_bom(u"h\u00E9"), "Wave"},
                   {"wave", "Bow"}},
        .poses = {{"Wave", "You\twave.\x81", "-"},
                  {test_support::utf8_with_bom("Bow"), test_support::utf8_with_bom("\u2665"),
                   test_support::utf8_with_bom("#")}}};
    // The offsets follow from eight bytes before the first entry and strings padded to four: wave
    // and Wave take 2 + 4 + 2 bytes each, so entry 0 spans 0x8 to 0x18. Entry 1 is also 16 bytes,
    // with a 6-byte UTF-16 token, which puts entry 2 at 0x28. The encoding is the fifth column, so
    // a token line that needs it fills the emote columns with -. The # stays unescaped because it
    // does not begin the line.
    EXPECT_EQ(dump(builder.build()),
              "# chat pose table 0x0E000007: 3 tokens, 2 poses\n"
              "# token\tpose\tmy_emote\tother_emote\tencoding\n"
              "# chat_pose_hash[0] at 0x8 is replaced by chat_pose_hash[2] at 0x28\n"
              "wave\tWave\n"
              "h\u00E9\tWave\t-\t-\tutf16le,cp1252\n"
              "wave\tBow\n"
              "-\tWave\tYou\\twave.\\u{0081}\t\\-\n"
              "-\tBow\t\u2665\t#\tutf8bom\n");
}

// The header keeps the two bytes after each count, and an edited text builds with them.
TEST(ChatPoseTableText, TheHeaderGivesTheBytesAfterTheCounts) {
    // The header prints the bytes in stored order, low byte first: 0x0080 reads 80 00 and 0xAB01
    // reads 01 AB.
    const ChatPoseTableBuilder builder{.tokens = {{"wave", "Wave"}},
                                       .poses = {{"Wave", "You wave.", "{name} waves."}},
                                       .ignored = 0x0080,
                                       .emote_ignored = 0xAB01};
    const std::string text = dump(builder.build());
    EXPECT_EQ(text, "# chat pose table 0x0E000007: 1 tokens, 1 poses\n"
                    "# bytes after the counts: chat_pose_hash 80 00, chat_emote_hash 01 AB\n"
                    "# token\tpose\tmy_emote\tother_emote\tencoding\n"
                    "wave\tWave\n"
                    "-\tWave\tYou wave.\t{name} waves.\n");
    ChatPoseTableBuilder edited = builder;
    edited.tokens.emplace_back("hi", "Wave");
    // The new token line follows a pose line, yet the result equals a table with the token added
    // to its own map. Only the order within each map counts.
    EXPECT_EQ(build(text + "hi\tWave\n"), edited.build());
    // Anywhere in the text, in either case, with a carriage return.
    EXPECT_EQ(build("wave\tWave\r\n# bytes after the counts: chat_pose_hash 80 00, "
                    "chat_emote_hash 01 ab\r\n-\tWave\tYou wave.\t{name} waves.\n"),
              builder.build());
}

TEST(ChatPoseTableText, TheSampleFormAddsTokensAndDefinesPoses) {
    // A four-column line adds a token and defines its pose at once; a two-column line adds only a
    // token. A comment, a blank line and a carriage return leave no trace in the table.
    const Bytes bytes = build("# comment\n"
                              "wave\tWave\tYou wave.\t{name} waves.\n"
                              "hi\tWave\r\n"
                              "\n"
                              "caf\u00E9\tCafe\tYou sip.\t{name} sips.\tutf16be\n"
                              "\u2665\tHeart\n");
    // A single name in the encoding column covers all four strings of its line. Without that
    // column each string is decided alone: the heart needs UTF-8, while Heart beside it stays
    // plain.
    const ChatPoseTableBuilder expected{
        .tokens = {{"wave", "Wave"},
                   {"hi", "Wave"},
                   {test_support::utf16_with_bom(u"caf\u00E9", true),
                    test_support::utf16_with_bom(u"Cafe", true)},
                   {test_support::utf8_with_bom("\u2665"), "Heart"}},
        .poses = {{"Wave", "You wave.", "{name} waves."},
                  {test_support::utf16_with_bom(u"Cafe", true),
                   test_support::utf16_with_bom(u"You sip.", true),
                   test_support::utf16_with_bom(u"{name} sips.", true)}}};
    EXPECT_EQ(bytes, expected.build());
}

// An editor's byte-order mark at the very start is dropped, before a comment line or an entry;
// anywhere else it is a character of the text.
TEST(ChatPoseTableText, AByteOrderMarkAtTheStartIsNoPartOfTheFirstLine) {
    const std::string lines = "wave\tWave\tYou wave.\t{name} waves.\nhi\tWave\n";
    const Bytes plain = build(lines);
    EXPECT_EQ(build("\xEF\xBB\xBF" + lines), plain);
    EXPECT_EQ(build("\xEF\xBB\xBF# a comment\n" + lines), plain);
    // The mark before hi is kept as a character, which windows-1252 cannot hold, so the token is
    // stored as UTF-8: the encoding's own mark, then the character, then hi.
    const ChatPoseTableBuilder inside{
        .tokens = {{"wave", "Wave"}, {test_support::utf8_with_bom("\xEF\xBB\xBFhi"), "Wave"}},
        .poses = {{"Wave", "You wave.", "{name} waves."}}};
    EXPECT_EQ(build("\xEF\xBB\xBFwave\tWave\tYou wave.\t{name} waves.\n\xEF\xBB\xBFhi\tWave\n"),
              inside.build());
}

// The message is compared whole, so a case fixes the line number as well as the wording.
struct BuildErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

class ChatPoseTableBuildError : public testing::TestWithParam<BuildErrorCase> {};

TEST_P(ChatPoseTableBuildError, NamesTheLine) {
    auto built = chat_pose_table_from_text(GetParam().text, 0x0E000007);
    // This must stop the test on a successful build, because error() may be read only when there
    // is no value.
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatPoseTableBuildError,
    testing::Values(
        BuildErrorCase{"three_columns", "# x\nwave\tWave\tYou wave.\n",
                       "line 2: expected 2, 4 or 5 tab-separated columns, found 3"},
        BuildErrorCase{"not_representable", "wave\t\u4E7E\t\t\tcp1252\n",
                       "line 1: the pose cannot be stored as cp1252: windows-1252 cannot "
                       "represent it"},
        BuildErrorCase{"plain_bytes_would_read_as_utf8", "\u00EF\u00BB\u00BFa\tP\t-\t-\tcp1252\n",
                       "line 1: the token cannot be stored as cp1252: its plain bytes begin "
                       "with a byte-order mark"},
        BuildErrorCase{"too_long", "-\tP\t" + std::string(32767, 'x') + "\t\tutf16le\n",
                       "line 1: the my_emote cannot be stored as utf16le: it needs more than "
                       "65,535 bytes"},
        BuildErrorCase{"unknown_encoding", "a\tb\t-\t-\tlatin1\n",
                       "line 1: unknown encoding 'latin1' (expected cp1252, utf8bom, utf16le or "
                       "utf16be)"},
        BuildErrorCase{"encodings_per_string_miscounted", "a\tb\t-\t-\tcp1252,cp1252,cp1252\n",
                       "line 1: the encoding column names 3 encodings for 2 strings"},
        BuildErrorCase{"unknown_escape", "a\\q\tb\n", "line 1: unknown escape \\q in the token"},
        BuildErrorCase{"half_absent_texts", "a\tb\t-\tx\n",
                       "line 1: my_emote and other_emote are both - or neither"},
        BuildErrorCase{"nothing_to_add", "-\tb\t-\t-\n",
                       "line 1: a line with no token defines a pose"},
        BuildErrorCase{"surrogate_escape", "a\\u{D800}\tb\n",
                       "line 1: \\u needs {HEX} of a Unicode scalar value in the token"},
        BuildErrorCase{"invalid_utf8", "a\xC3\tb\n", "line 1: not valid UTF-8"},
        BuildErrorCase{"count_tails_that_do_not_read",
                       "a\tb\n# bytes after the counts: chat_pose_hash 80, chat_emote_hash 80\n",
                       "line 2: expected \"# bytes after the counts: chat_pose_hash HH HH, "
                       "chat_emote_hash HH HH\", the two bytes after each map's count in "
                       "hexadecimal"},
        BuildErrorCase{"count_tails_given_twice",
                       "# bytes after the counts: chat_pose_hash 80 00, chat_emote_hash 80 00\n"
                       "a\tb\n"
                       "# bytes after the counts: chat_pose_hash 00 00, chat_emote_hash 00 00\n",
                       "line 3: the bytes after the counts are given again, after line 1"}),
    test_support::CaseName());

TEST(ChatPoseTableBuildError, A65536thTokenNamesItsLine) {
    std::string text;
    // The bound is inclusive, so this writes 65,536 lines and the last is the one refused. All of
    // them repeat the same token, which shows that the limit counts entries, not distinct keys.
    for (int i = 0; i <= 0xFFFF; ++i)
        text += "t\tP\n";
    auto built = chat_pose_table_from_text(text, 0x0E000007);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "line 65536: more than 65,535 tokens");
}

} // namespace
} // namespace quellmar::toolkit
