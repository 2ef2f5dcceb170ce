// SPDX-License-Identifier: MIT
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <type_traits>

namespace quellmar::dat {
namespace {

using std::string_literals::operator""s;
using test_support::ChatPoseTableBuilder;
using PoseMap = std::map<std::string, std::string>;
using EmoteMap = std::map<std::string, std::pair<std::string, std::string>>;

// Frames carry the path of the header that holds the shared decoding steps, so moving those steps
// to another file means changing this constant.
constexpr const char* kSourceFile = "quellmar-dat/src/file_type/chat_pose_table_walk.hpp";
// These messages are compared as whole strings. A failure inside an emote text carries two of
// them, the text's own frame and then the one of chat_emote_hash.
const std::string kIdFrame = "While parsing field 'id' in ChatPoseTable";
const std::string kPoseHashFrame = "While parsing field 'chat_pose_hash' in ChatPoseTable";
const std::string kEmoteHashFrame = "While parsing field 'chat_emote_hash' in ChatPoseTable";
const std::string kMyEmoteFrame = "While parsing field 'my_emote' in ChatEmoteData";
const std::string kOtherEmoteFrame = "While parsing field 'other_emote' in ChatEmoteData";

// Takes a std::string so that literals with the s suffix keep their zero bytes; a plain char
// pointer would end at the first one.
std::vector<std::uint8_t> bytes_of(const std::string& raw) {
    return {raw.begin(), raw.end()};
}

// Copies the views into owned strings and gives them a fixed order, so that a comparison does not
// depend on the hash's iteration order. emplace keeps the first value of a key, so this helper
// does no last-wins resolving of its own; the table must have done that already.
PoseMap sorted(const ChatPoseTable::PoseHash& hash) {
    PoseMap out;
    for (const auto& [token, pose] : hash)
        out.emplace(token, pose);
    return out;
}

// Same as above for poses, with my_emote first and other_emote second in the pair.
EmoteMap sorted(const ChatPoseTable::EmoteHash& hash) {
    EmoteMap out;
    for (const auto& [pose, data] : hash)
        out.emplace(pose, std::pair(data.my_emote, data.other_emote));
    return out;
}

// One token and one pose, laid out as (offsets):
//   0 id | 4 count | 6 ignored | 8 "wave" +2 fill | 16 "Wave" +2 fill | 24 count | 26 ignored |
//   28 "Wave" +2 fill | 36 "You wave." +1 fill | 48 "He waves." +1 fill | 60 end
std::vector<std::uint8_t> small_table() {
    // A string takes 2 length bytes plus its text, filled up to a multiple of 4: "wave" is 2 + 4 =
    // 6, so 2 fill bytes follow. The truncation cases below depend on these exact offsets and on
    // the total of 60 bytes, so changing a text here shifts them.
    return ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                .poses = {{"Wave", "You wave.", "He waves."}}}
        .build();
}

// Its last string, "bows", is followed by 2 fill bytes.
std::vector<std::uint8_t> bow_table() {
    // The table is 56 bytes long. "bows" starts at 48 and its text ends at 54, which leaves bytes
    // 54 and 55 as the final fill that a case below cuts off.
    return ChatPoseTableBuilder{.tokens = {{"bow", "Bow"}}, .poses = {{"Bow", "You bow.", "bows"}}}
        .build();
}

// data holds the raw file bytes, while poses and emotes hold the expected texts after conversion
// to UTF-8. The id is stored little-endian: bytes 01 02 03 04 are expected as 0x04030201.
struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t id;
    PoseMap poses;
    EmoteMap emotes;
};

class ChatPoseTableDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(ChatPoseTableDecode, YieldsTheStoredEntries) {
    platform::BinaryReader reader(GetParam().data);
    auto table = ChatPoseTable::read(reader);
    // The checks below dereference the result, so a failed read has to end the test here, with the
    // reader's error as the message.
    ASSERT_TRUE(table) << table.error().text();
    EXPECT_EQ(table->id, GetParam().id);
    EXPECT_EQ(sorted(table->chat_pose_hash), GetParam().poses);
    EXPECT_EQ(sorted(table->chat_emote_hash), GetParam().emotes);
}

// count must not exceed the size of data: the subtraction is unsigned and would wrap round to a
// huge length. The vector is taken by value, so the caller's copy stays whole.
std::vector<std::uint8_t> without_last(std::vector<std::uint8_t> data, std::size_t count) {
    data.resize(data.size() - count);
    return data;
}

// Fill after the last string may be absent, whether two bytes, one byte or the fill of an empty
// string is missing, because nothing is read after it. The encoding case mixes three forms: text
// without a byte-order mark is windows-1252, so 0x93 becomes U+201C, and bytes without a character
// there, such as 0x81, become U+0081. Text with a mark is UTF-8 or UTF-16, and half a UTF-16 unit,
// as in FF FE 68, becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ChatPoseTableDecode,
    testing::Values(
        DecodeCase{"empty_table",
                   bytes_of("\x07\x00\x00\x0E\x00\x00\x00\x00\x00\x00\x00\x00"s),
                   0x0E000007,
                   {},
                   {}},
        DecodeCase{"wave_entry_with_its_fill",
                   bytes_of("\x01\x02\x03\x04\x01\x00\x00\x00"
                            "\x04\x00wave\xAA\xAA"
                            "\x04\x00Wave\xAA\xAA"
                            "\x00\x00\x00\x00"s),
                   0x04030201,
                   {{"wave", "Wave"}},
                   {}},
        DecodeCase{"last_string_ends_two_bytes_before_the_end",
                   bow_table(),
                   0x0E000007,
                   {{"bow", "Bow"}},
                   {{"Bow", {"You bow.", "bows"}}}},
        DecodeCase{"final_fill_runs_past_the_end",
                   without_last(bow_table(), 2),
                   0x0E000007,
                   {{"bow", "Bow"}},
                   {{"Bow", {"You bow.", "bows"}}}},
        DecodeCase{"final_one_byte_fill_missing",
                   without_last(small_table(), 1),
                   0x0E000007,
                   {{"wave", "Wave"}},
                   {{"Wave", {"You wave.", "He waves."}}}},
        DecodeCase{"empty_last_string_without_its_fill",
                   bytes_of("\x07\x00\x00\x0E\x00\x00\x00\x00\x01\x00\x00\x00"
                            "\x03\x00"
                            "Bow\xFF\xFF\xFF"
                            "\x00\x00\xFF\xFF"
                            "\x00\x00"s),
                   0x0E000007,
                   {},
                   {{"Bow", {"", ""}}}},
        DecodeCase{"empty_strings",
                   ChatPoseTableBuilder{.tokens = {{"", "Bow"}}, .poses = {{"", "", ""}}}.build(),
                   0x0E000007,
                   {{"", "Bow"}},
                   {{"", {"", ""}}}},
        DecodeCase{
            "later_duplicate_wins",
            ChatPoseTableBuilder{
                .tokens = {{"wave", "Wave"}, {"bow", "Bow"}, {"wave", "Salute"}},
                .poses = {{"Bow", "You bow.", "bows."}, {"Bow", "You bow deeply.", "bows deeply."}}}
                .build(),
            0x0E000007,
            {{"bow", "Bow"}, {"wave", "Salute"}},
            {{"Bow", {"You bow deeply.", "bows deeply."}}}},
        DecodeCase{"fill_ignored_fields_and_trailing_bytes_are_not_interpreted",
                   ChatPoseTableBuilder{.id = 1,
                                        .tokens = {{"nod", "Nod"}},
                                        .poses = {{"Nod", "You nod.", "nods."}},
                                        .fill = 0xFF,
                                        .ignored = 0xBEEF,
                                        .trailing = {0xDE, 0xAD, 0xBE}}
                       .build(),
                   1,
                   {{"nod", "Nod"}},
                   {{"Nod", {"You nod.", "nods."}}}},
        DecodeCase{"strings_in_every_encoding",
                   ChatPoseTableBuilder{
                       .tokens = {{"\xE9l\xE9gant", "\x93Pose\x94"},
                                  {test_support::utf8_with_bom("caf\u00E9"), "Cafe"}},
                       .poses = {{"\x93Pose\x94", test_support::utf16_with_bom(u"You \u263A."),
                                  test_support::utf16_with_bom(u"smiles \U0001F600", true)},
                                 {"Cafe", "\xFF\xFEh", "\x81\x8D\x8F\x90\x9D"}}}
                       .build(),
                   0x0E000007,
                   {{"\u00E9l\u00E9gant", "\u201CPose\u201D"}, {"caf\u00E9", "Cafe"}},
                   {{"\u201CPose\u201D", {"You \u263A.", "smiles \U0001F600"}},
                    {"Cafe", {"\uFFFD", "\u0081\u008D\u008F\u0090\u009D"}}}}),
    test_support::CaseName());

// A case cuts small_table() to a length that leaves some field incomplete, and lists the frames
// that must then surround the end-of-data error.
struct TruncationCase {
    const char* name;
    std::size_t length;              // bytes of small_table() kept
    std::vector<std::string> frames; // innermost first
};

class ChatPoseTableTruncated : public testing::TestWithParam<TruncationCase> {};

TEST_P(ChatPoseTableTruncated, FailsInsideTheFieldsFrames) {
    auto data = small_table();
    // The lengths used are below 60, so this shortens the table and never pads it with zeros.
    data.resize(GetParam().length);
    platform::BinaryReader reader(data);
    auto table = ChatPoseTable::read(reader);
    ASSERT_FALSE(table);
    // Wherever the cut falls, the root stays the same end-of-data error; the place shows in the
    // frames alone.
    EXPECT_EQ(table.error().root(),
              platform::BinReadError::Root(platform::IoError::unexpected_eof()));
    std::vector<std::string> frames;
    for (const auto& frame : table.error().frames()) {
        frames.push_back(frame.message);
        EXPECT_EQ(frame.file, kSourceFile);
    }
    EXPECT_EQ(frames, GetParam().frames);
}

// Fill is skipped when the next value is read, so a cut in it is blamed on that next value. At
// length 23 the fill of the pose name is cut, yet the frame is chat_emote_hash, whose count comes
// next. Likewise 35 cuts the fill after the emote key and fails in my_emote, and 47 cuts the fill
// after my_emote and fails in other_emote. A cut at 59 has no case here, since it touches just the
// final fill and the table still decodes.
INSTANTIATE_TEST_SUITE_P(
    EveryField, ChatPoseTableTruncated,
    testing::Values(TruncationCase{"no_data", 0, {kIdFrame}},
                    TruncationCase{"id_cut", 3, {kIdFrame}},
                    TruncationCase{"pose_count_missing", 4, {kPoseHashFrame}},
                    TruncationCase{"pose_ignored_field_missing", 6, {kPoseHashFrame}},
                    TruncationCase{"pose_ignored_field_cut", 7, {kPoseHashFrame}},
                    TruncationCase{"token_missing", 8, {kPoseHashFrame}},
                    TruncationCase{"token_length_cut", 9, {kPoseHashFrame}},
                    TruncationCase{"token_text_cut", 12, {kPoseHashFrame}},
                    TruncationCase{"token_fill_cut", 15, {kPoseHashFrame}},
                    TruncationCase{"pose_name_missing", 16, {kPoseHashFrame}},
                    TruncationCase{"pose_name_text_cut", 20, {kPoseHashFrame}},
                    TruncationCase{"pose_name_fill_cut", 23, {kEmoteHashFrame}},
                    TruncationCase{"emote_count_missing", 24, {kEmoteHashFrame}},
                    TruncationCase{"emote_ignored_field_missing", 26, {kEmoteHashFrame}},
                    TruncationCase{"emote_key_missing", 28, {kEmoteHashFrame}},
                    TruncationCase{"emote_key_length_cut", 29, {kEmoteHashFrame}},
                    TruncationCase{"emote_key_text_cut", 32, {kEmoteHashFrame}},
                    TruncationCase{"emote_key_fill_cut", 35, {kMyEmoteFrame, kEmoteHashFrame}},
                    TruncationCase{"my_emote_missing", 36, {kMyEmoteFrame, kEmoteHashFrame}},
                    TruncationCase{"my_emote_text_cut", 41, {kMyEmoteFrame, kEmoteHashFrame}},
                    TruncationCase{"my_emote_fill_cut", 47, {kOtherEmoteFrame, kEmoteHashFrame}},
                    TruncationCase{"other_emote_missing", 48, {kOtherEmoteFrame, kEmoteHashFrame}},
                    TruncationCase{
                        "other_emote_text_cut", 55, {kOtherEmoteFrame, kEmoteHashFrame}}),
    test_support::CaseName());

// Each frame as "{message} @ {file}". The byte-exact rendering of a backtrace belongs to the
// reader's error; here only which frames the decoder adds, and in which order, count.
std::vector<std::string> frame_places(const platform::BinReadError& error) {
    std::vector<std::string> places;
    for (const auto& frame : error.frames()) {
        // The line number has to be set, but its value is left open so that edits to the header do
        // not break these tests.
        EXPECT_GT(frame.line, 0u) << frame.message;
        places.push_back(frame.message + " @ " + frame.file);
    }
    return places;
}

TEST(ChatPoseTableFrames, IdFailureAddsOneFrameToTheReadersError) {
    // Three of the id's four bytes, so the very first read fails.
    const auto data = bytes_of("\x07\x00\x00"s);
    platform::BinaryReader reader(data);
    auto table = ChatPoseTable::read(reader);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().root_text(), "failed to fill whole buffer");
    EXPECT_EQ(frame_places(table.error()),
              (std::vector<std::string>{kIdFrame + " @ " + kSourceFile}));
}

TEST(ChatPoseTableFrames, MyEmoteFailureHasTheInnerFrameFirst) {
    auto data = small_table();
    // my_emote starts at 36 with its length, so 40 bytes keep the length and 2 of the 9 text
    // bytes. The failure falls inside the nested field and gives two frames.
    data.resize(40);
    platform::BinaryReader reader(data);
    auto table = ChatPoseTable::read(reader);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().root_text(), "failed to fill whole buffer");
    EXPECT_EQ(frame_places(table.error()),
              (std::vector<std::string>{kMyEmoteFrame + " @ " + kSourceFile,
                                        kEmoteHashFrame + " @ " + kSourceFile}));
}

TEST(ChatPoseTableRead, FailureSetsThePositionBackToTheTablesStart) {
    auto data = bytes_of("\xAB\xCD"s);
    const auto table_bytes = small_table();
    // Dropping 20 of the 60 bytes cuts the table inside my_emote, after many successful reads, so
    // the reader has moved well past the start when the failure comes.
    data.insert(data.end(), table_bytes.begin(), table_bytes.end() - 20);
    platform::BinaryReader reader(data);
    reader.set_position(2);
    ASSERT_FALSE(ChatPoseTable::read(reader));
    // The start is 2, behind the prefix. Neither 0 nor the place of the failure would let a caller
    // try again from where it stood.
    EXPECT_EQ(reader.position(), 2u);
}

TEST(ChatPoseTableRead, CountsFillFromTheTablesStart) {
    // The two-byte prefix puts table offsets and reader offsets out of step modulo 4. "wave" ends
    // at table offset 14, which is reader offset 16: counted from the reader's start no fill would
    // be due, and the fill bytes would be taken for the next string's length.
    auto data = bytes_of("\xAB\xCD"s);
    const auto table_bytes = small_table();
    data.insert(data.end(), table_bytes.begin(), table_bytes.end());
    platform::BinaryReader reader(data);
    reader.set_position(2);
    auto table = ChatPoseTable::read(reader);
    ASSERT_TRUE(table) << table.error().text();
    EXPECT_EQ(sorted(table->chat_emote_hash), (EmoteMap{{"Wave", {"You wave.", "He waves."}}}));
}

// Enough converted text that its storage has to grow, plus one long text used where it lies in
// the file.
TEST(ChatPoseTableRead, TextsStayValidAcrossStorageGrowthAndMoves) {
    ChatPoseTableBuilder builder;
    PoseMap expected_poses;
    EmoteMap expected_emotes;
    // 3000 tokens share 500 poses, so token i names pose i % 500; token 1203, for example, names
    // Pose203.
    for (int i = 0; i < 3000; ++i) {
        const std::string token = "token-" + std::to_string(i) + std::string(40, 't');
        const std::string pose = "Pose" + std::to_string(i % 500);
        builder.tokens.emplace_back(token, pose);
        expected_poses[token] = pose;
    }
    for (int i = 0; i < 500; ++i) {
        const std::string pose = "Pose" + std::to_string(i);
        // 60000 bytes still fit the 16-bit length in front of a string. The text is plain ASCII
        // and needs no conversion.
        const std::string other = i == 7 ? std::string(60000, 'x') : "waves at " + pose;
        // The windows-1252 quotes take one byte each in the file and three in UTF-8, so this text
        // cannot be used in place: a quoted Pose12 grows from 8 bytes to 12.
        builder.poses.push_back({pose, "\x93" + pose + "\x94", other});
        expected_emotes[pose] = {"\u201C" + pose + "\u201D", other};
    }
    const auto data = builder.build();
    platform::BinaryReader reader(data);
    auto decoded = ChatPoseTable::read(reader);
    ASSERT_TRUE(decoded) << decoded.error().text();

    // Moves the table twice and destroys the object in between. Views that pointed into a table
    // object itself, rather than into storage that moves along with it, would dangle by the time
    // the maps are compared.
    std::optional<ChatPoseTable> moved(std::move(*decoded));
    ChatPoseTable table = std::move(*moved);
    moved.reset();
    EXPECT_EQ(sorted(table.chat_pose_hash), expected_poses);
    EXPECT_EQ(sorted(table.chat_emote_hash), expected_emotes);
}

// Entries go into their maps one entry late; keys converted while the storage of converted
// texts grows in between, given twice or three times, are still found and the last value wins.
TEST(ChatPoseTableRead, ConvertedKeysGivenAgainKeepTheLastValue) {
    ChatPoseTableBuilder builder;
    PoseMap expected_poses;
    EmoteMap expected_emotes;
    // Even keys are given three times and odd keys twice, 1000 entries per map for 400 distinct
    // keys. The last value thus comes from round 2 for even keys and from round 1 for odd ones.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 400; ++i) {
            if (round == 2 && i % 2 == 1)
                continue;
            // windows-1252 e-acute, two bytes each once converted.
            std::string token = std::to_string(i) + std::string(30, '\xE9');
            std::string decoded_token = std::to_string(i);
            for (int e = 0; e < 30; ++e)
                decoded_token += "\u00E9";
            // The pose depends on the round, so a stale value shows up: token 4 gets Pose4, Pose5
            // and then Pose6, and Pose6 must remain.
            const std::string pose = "Pose" + std::to_string(i + round);
            builder.tokens.emplace_back(std::move(token), pose);
            // Assignment through operator[] overwrites, which models the rule that the last value
            // wins.
            expected_poses[decoded_token] = pose;
            builder.poses.push_back({"\x93" + std::to_string(i), pose, std::to_string(round)});
            expected_emotes["\u201C" + std::to_string(i)] = {pose, std::to_string(round)};
        }
    const auto data = builder.build();
    platform::BinaryReader reader(data);
    const auto table = ChatPoseTable::read(reader);
    ASSERT_TRUE(table) << table.error().text();
    // Checked on the table's own map, because sorted() would merge repeated keys and hide an entry
    // that was stored twice.
    EXPECT_EQ(table->chat_pose_hash.size(), 400u);
    EXPECT_EQ(sorted(table->chat_pose_hash), expected_poses);
    EXPECT_EQ(sorted(table->chat_emote_hash), expected_emotes);
}

// The maps hand out views into the table's texts: a copy could outlive them.
TEST(ChatPoseTable, MapsOfViewsMoveButDoNotCopy) {
    // The table itself must refuse copying too: its maps refer to texts that it keeps, so moving
    // is the way to pass one on.
    EXPECT_FALSE(std::is_copy_constructible_v<ChatPoseTable::PoseHash>);
    EXPECT_FALSE(std::is_copy_assignable_v<ChatPoseTable::PoseHash>);
    EXPECT_FALSE(std::is_copy_constructible_v<ChatPoseTable::EmoteHash>);
    EXPECT_FALSE(std::is_copy_assignable_v<ChatPoseTable::EmoteHash>);
    EXPECT_FALSE(std::is_copy_constructible_v<ChatPoseTable>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<ChatPoseTable::PoseHash>);
    EXPECT_TRUE(std::is_nothrow_move_assignable_v<ChatPoseTable::EmoteHash>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<ChatPoseTable>);
}

// The contents of a fetched file are decoded where they lie; the result is the same.
TEST(ChatPoseTableRead, FromOwnedContentsYieldsWhatAReaderYields) {
    // Mixes texts that need conversion with plain ones such as "wave", so both ways of holding a
    // text are compared between the two overloads.
    const auto data = ChatPoseTableBuilder{
        .tokens = {{"\xE9l\xE9gant", "\x93Pose\x94"},
                   {test_support::utf8_with_bom("caf\u00E9"), "Cafe"},
                   {"wave", "Cafe"}},
        .poses = {
            {"\x93Pose\x94", test_support::utf16_with_bom(u"You \u263A."), "bows."},
            {"Cafe", "\xFF\xFEh",
             "sips."}}}.build();
    platform::BinaryReader reader(data);
    const auto from_reader = ChatPoseTable::read(reader);
    // The buffer is a temporary made for this call, so the views compared below must refer to
    // contents that the table keeps alive.
    const auto from_contents = ChatPoseTable::read(platform::ByteBuffer::copy_of(data));
    ASSERT_TRUE(from_reader && from_contents);
    EXPECT_EQ(from_contents->id, from_reader->id);
    EXPECT_EQ(sorted(from_contents->chat_pose_hash), sorted(from_reader->chat_pose_hash));
    EXPECT_EQ(sorted(from_contents->chat_emote_hash), sorted(from_reader->chat_emote_hash));
    EXPECT_EQ(from_contents->chat_pose_hash.find("wave"), std::optional<std::string_view>("Cafe"));
    // The stored text is a UTF-16 byte-order mark and a single byte, half a unit, which decodes to
    // U+FFFD.
    EXPECT_EQ(from_contents->chat_emote_hash.find("Cafe"), (ChatEmoteData{"\uFFFD", "sips."}));
    // Lookup is by exact bytes: the token is "wave", and a different case does not find it.
    EXPECT_FALSE(from_contents->chat_pose_hash.find("Wave"));
}

TEST(ChatPoseTableRead, FromOwnedContentsFailsInsideTheSameFrames) {
    auto data = small_table();
    // The same cut as in the reader's test above, 2 bytes into the text of my_emote, so both
    // overloads must report the same two frames, innermost first.
    data.resize(40);
    const auto table = ChatPoseTable::read(platform::ByteBuffer::copy_of(data));
    ASSERT_FALSE(table);
    std::vector<std::string> frames;
    for (const auto& frame : table.error().frames())
        frames.push_back(frame.message);
    EXPECT_EQ(frames, (std::vector<std::string>{kMyEmoteFrame, kEmoteHashFrame}));
}

} // namespace
} // namespace quellmar::dat
