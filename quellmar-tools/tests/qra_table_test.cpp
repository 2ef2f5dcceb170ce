// SPDX-License-Identifier: MIT
// Runs the real qra and posecat binaries on chat pose tables that the tests build, and on the
// sample content: the table as text, the check of its mistakes, and tables built from text
// that posecat then serves.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::ChatPoseTableBuilder;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;

// Each test starts the tools as child processes and compares their output, error text and exit
// status with exact expectations, so a reworded message fails here too. The fixture gives a test
// its own folder with copies of sample archives. The tests point the tools at those, or at tables
// from ChatPoseTableBuilder, whose bytes also serve as the expected result of a build. Edits
// travel from a dump through text and a built table into a packed archive that posecat then reads
// from the same content folder. The statuses expected are 0 for success, 1 for a failed run, 2 for
// a bad command line and 3 for findings or a key that is not there.
const fs::path kQra = QRA_PATH;
const fs::path kPosecat = POSECAT_PATH;
const fs::path kSampleContent = SAMPLE_CONTENT_DIR;

// A file that cannot be opened reads as an empty string rather than raising an error, so a missing
// output shows up as a mismatch with the expected bytes. Binary mode keeps the table's bytes as
// they are.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads no file: it builds the table in memory and returns its bytes as a string, the type that
// read_file and a process's output have, so that the two can be compared directly.
std::string read_file_bytes(const ChatPoseTableBuilder& builder) {
    const Bytes bytes = builder.build();
    return {bytes.begin(), bytes.end()};
}

// A table with one of each mistake that check finds.
ChatPoseTableBuilder mistakes() {
    // Rows 0 and 2 share the token wave, row 1 names a pose with no entry, and row 3 holds é as
    // two UTF-8 bytes with no mark before them. In the poses, the lone y after a UTF-16 x leaves
    // half a code unit, and no token names Unused. Row order and text lengths both matter: the
    // tests that use this table expect its indexes and byte offsets.
    return {
        .tokens = {{"wave", "Wave"},
                   {"moonwalk", "Moonwalk"},
                   {"wave", "Wave"},
                   {"caf\xC3\xA9", "Wave"}},
        .poses = {{"Wave", test_support::utf16_with_bom(u"x") + "y", "ok"}, {"Unused", "a", "b"}},
        .trailing = {7, 7, 7, 7}};
}

// Base of the parameterized fixtures below as well, so the setup and the helpers here serve them
// too.
class QraTable : public testing::Test {
protected:
    // The archives are copied because tests add their own archive beside them, which must not land
    // in the shared sample. The folder has to exist first, since copy_file creates no parents, and
    // with copy_options::none an existing target is an error rather than being overwritten.
    void SetUp() override {
        fs::create_directories(dir_.path() / "content");
        for (const char* archive : {"core.qra", "legacy.qra", "sounds.qra"})
            fs::copy_file(kSampleContent / archive, dir_.path() / "content" / archive,
                          fs::copy_options::none);
    }

    // Logging is switched off so that the error text holds the reports alone; many tests compare
    // it whole or expect it empty. Tests that need a limit or another standard output start from
    // these options and change their own copy.
    static ProcessOptions options() {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        return options;
    }

    // Used on arguments and on expected messages alike, because the folder's path is known only
    // once the fixture exists. One literal such as "{dir}/edit.tsv" can then stand in both.
    std::string in_dir(std::string_view text) const {
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_.path().string()}});
    }

    // The arguments are taken by value, so filling in the folder leaves a test parameter's own
    // list unchanged. A non-zero status is no failure here: the caller checks it.
    ProcessResult qra(std::vector<std::string> args) const {
        for (auto& arg : args)
            arg = in_dir(arg);
        return run_process(kQra, args, options());
    }

    // Runs with the same options as qra, so both tools see the same environment.
    ProcessResult posecat(std::vector<std::string> args) const {
        for (auto& arg : args)
            arg = in_dir(arg);
        return run_process(kPosecat, args, options());
    }

    // Builds the table from `text` with qra and packs it with qra into an archive beside the
    // sample's, which the repository asks first: it has more namespaces than any of them.
    void patch_with(const std::string& text) {
        // The path under tree gives the packed entry its key: the folders eor/portal are the
        // namespace and the file name 0E000007 is the id in hex.
        dir_.write("edit.tsv", bytes_of(text));
        fs::create_directories(dir_.path() / "tree/eor/portal");
        const auto built =
            qra({"table", "build", "{dir}/edit.tsv", "-o", "{dir}/tree/eor/portal/0E000007"});
        ASSERT_EQ(built.exit_status, 0) << built.err;
        // Four filler namespaces beside eor/portal make five, against the four that legacy.qra
        // declares. Without them the patch would not win by count, and the tests would go on
        // reading the sample's table from core.qra.
        for (const char* label : {"patch/a", "patch/b", "patch/c", "patch/d"})
            dir_.write(fmt::format("tree/{}/00000001", label), bytes_of("x"));
        // The function returns void because gtest's ASSERT macros leave it with a plain return.
        // They end this helper only, not the test that called it.
        const auto packed = qra({"pack", "{dir}/tree", "-o", "{dir}/content/patch.qra"});
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
    }

    // gtest constructs a new fixture object for each test, so an archive or table written here by
    // one test is not seen by the next.
    test_support::TempDir dir_;
};

// The limit lies far above the sample's 87 tokens and 76 poses, so the listings are not cut short.
// The first listing must be taken before patch_with, which changes what the same folder serves.
TEST_F(QraTable, TheSampleDumpedBuiltAndPackedGivesTheSameCatalog) {
    const auto before = posecat({"--limit", "65535", "{dir}/content"});
    ASSERT_EQ(before.exit_status, 0) << before.err;
    const auto dump = qra({"table", "dump", "{dir}/content"});
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    patch_with(dump.out);
    // The patch serves the table now.
    EXPECT_EQ(qra({"table", "dump", "{dir}/content", "--from", "patch.qra"}).out, dump.out);
    const auto after = posecat({"--limit", "65535", "{dir}/content"});
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.exit_status, 0);
    // What qra built from the dump is the sample's table, byte for byte.
    const auto original =
        qra({"cat", "{dir}/content", "eor/portal:0x0E000007", "--from", "core.qra"});
    // core.qra is named explicitly in the cat above because the patch now wins the key; without
    // --from the comparison would be between the patch and itself.
    EXPECT_EQ(read_file(dir_.path() / "tree/eor/portal/0E000007"), original.out);
}

// The two bytes after each map's count mean nothing to the client, and a table may hold
// anything there: an unedited dump builds the same table, byte for byte.
TEST_F(QraTable, AnUneditedDumpBuildsTheSameBytes) {
    // The two values differ and are not symmetrical, so a swap of the maps or of the byte order
    // would show: 0x0080 is stored low byte first as 80 00, and 0x8000 as 00 80.
    const ChatPoseTableBuilder table{.tokens = {{"wave", "Wave"}, {"bow", "Bow"}},
                                     .poses = {{"Wave", "You wave.", "{name} waves."}},
                                     .ignored = 0x0080,
                                     .emote_ignored = 0x8000};
    dir_.write("table.bin", table.build());
    const auto dumped = qra({"table", "dump", "--file", "{dir}/table.bin"});
    ASSERT_EQ(dumped.exit_status, 0) << dumped.err;
    // The dump has to carry these bytes in a comment line of the text, since the build further
    // down gets nothing but that text and must restore them.
    EXPECT_THAT(dumped.out,
                testing::HasSubstr(
                    "\n# bytes after the counts: chat_pose_hash 80 00, chat_emote_hash 00 80\n"));
    dir_.write("table.tsv", bytes_of(dumped.out));
    const auto built = qra({"table", "build", "{dir}/table.tsv", "-o", "{dir}/rebuilt.bin"});
    EXPECT_EQ(built.out, "");
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(built.exit_status, 0);
    EXPECT_EQ(read_file(dir_.path() / "rebuilt.bin"), read_file_bytes(table));
}

TEST_F(QraTable, ARowEditedInTheDumpShowsUpInPosecat) {
    std::string text = qra({"table", "dump", "{dir}/content"}).out;
    // The "-" stands where a token would, so this row carries only the pose's texts. The token hi
    // reaches Wave through another row, which the edit leaves alone.
    const std::string row = "-\tWave\tYou wave.\t{name} waves.\n";
    const auto at = text.find(row);
    // Stops the test when the sample's row is worded differently; replacing at npos would throw
    // instead of giving a clear failure.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, row.size(), "-\tWave\tYou wave hello.\t{name} waves h\u00E9llo.\n");
    patch_with(text);
    const auto resolved = posecat({"--token", "hi", "{dir}/content"});
    EXPECT_EQ(resolved.out, "token: hi\npose: Wave\nmy_emote: You wave hello.\n"
                            "other_emote: {name} waves h\u00E9llo.\n");
    EXPECT_EQ(resolved.exit_status, 0);
}

// The modder's loop: only the table out of the content, one emote changed, and back in as an
// archive that mounts before the content's archives, where posecat serves the new text.
TEST_F(QraTable, OneEmoteChangedAndPackedToMountFirstIsWhatPosecatPrints) {
    // Only the one entry is extracted, and the build below writes over that same file in the tree,
    // so the pack picks up the edited table under its old key.
    const auto extracted = qra({"extract", "{dir}/content", "{dir}/tree", "--namespace",
                                "eor/portal", "--id", "0x0E000007"});
    ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
    const auto dumped = qra({"table", "dump", "--file", "{dir}/tree/eor/portal/0E000007"});
    ASSERT_EQ(dumped.exit_status, 0) << dumped.err;
    std::string text = dumped.out;
    const std::string row = "-\tWave\tYou wave.\t{name} waves.\n";
    const auto at = text.find(row);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, row.size(), "-\tWave\tYou wave.\t{name} waves at you.\n");
    dir_.write("edit.tsv", bytes_of(text));
    const auto built =
        qra({"table", "build", "{dir}/edit.tsv", "-o", "{dir}/tree/eor/portal/0E000007"});
    ASSERT_EQ(built.exit_status, 0) << built.err;

    // legacy.qra declares as many namespaces as the content has, and its name sorts first.
    const auto refused = qra(
        {"pack", "{dir}/tree", "-o", "{dir}/content/patch.qra", "--mount-first", "{dir}/content"});
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              in_dir("Error: refusing to write {dir}/content/patch.qra: beside the content it "
                     "would mount after {dir}/content/legacy.qra, which declares as many "
                     "namespaces (4) and whose name sorts first; give the archive a name that "
                     "sorts before legacy.qra\n"));
    EXPECT_EQ(refused.exit_status, 1);
    // The refusal must leave no file behind; an archive left here would become part of the content
    // that the next pack is measured against.
    EXPECT_FALSE(fs::exists(dir_.path() / "content/patch.qra"));

    // The character 0 sorts before the first letters of the sample's archive names, so this name
    // wins the tie that patch.qra lost.
    const auto packed = qra({"pack", "{dir}/tree", "-o", "{dir}/content/0-patch.qra",
                             "--mount-first", "{dir}/content"});
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    const auto resolved = posecat({"--token", "hi", "{dir}/content"});
    EXPECT_EQ(resolved.out, "token: hi\npose: Wave\nmy_emote: You wave.\n"
                            "other_emote: {name} waves at you.\n");
    EXPECT_EQ(resolved.err, "");
    EXPECT_EQ(resolved.exit_status, 0);
    // Positions count from 1 in mount order, so this confirms that the new archive is first, and
    // not merely that the new text is served.
    const auto served = qra({"which", "--json", "{dir}/content", "eor/portal:0x0E000007"});
    EXPECT_EQ(json::parse(served.out)["winner"]["position"], 1);
}

TEST_F(QraTable, CheckFindsOnlyWhatTheSamplePlants) {
    // Index 86 is the last of the 87 tokens, as indexes start at 0. A finding is not a failed run:
    // the report goes to standard output, the error text stays empty and the status is 3.
    const auto result = qra({"table", "check", "{dir}/content"});
    EXPECT_EQ(result.out,
              in_dir("chat_pose_hash[86] at 0x5E8: token moonwalk names the pose Moonwalk, which "
                     "the table does not define\n"
                     "checked the chat pose table eor/portal:0x0E000007 from "
                     "{dir}/content/core.qra: 87 tokens, 76 poses, 1 finding\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 3);
}

TEST_F(QraTable, CheckNamesEachMistakeWithItsPlace) {
    dir_.write("mistakes.bin", mistakes().build());
    const auto result = qra({"table", "check", "--file", "{dir}/mistakes.bin"});
    // The offsets follow from the entry sizes. The first wave entry takes 16 bytes, from 0x8 to
    // 0x18; moonwalk takes 24, up to 0x30; the second wave ends at 0x40. Four bytes of count lie
    // between the last token's end at 0x50 and the first pose at 0x54. The findings come in the
    // order of their places, so a longer text in mistakes() moves the offsets after it.
    EXPECT_EQ(result.out,
              in_dir("chat_pose_hash[0] at 0x8: token wave occurs again at chat_pose_hash[2] "
                     "(0x30), whose copy the client keeps\n"
                     "chat_pose_hash[1] at 0x18: token moonwalk names the pose Moonwalk, which the "
                     "table does not define\n"
                     "chat_pose_hash[3] at 0x40: the token of token caf\u00C3\u00A9 is UTF-8 "
                     "stored without its byte-order mark: the client shows \"caf\u00C3\u00A9\", "
                     "probably meant \"caf\u00E9\"\n"
                     "chat_emote_hash[0] at 0x54: the my_emote of pose Wave is malformed UTF-16LE "
                     "and shows U+FFFD: \"x\uFFFD\"\n"
                     "chat_emote_hash[1] at 0x68: no token names the pose Unused\n"
                     "at 0x78: 4 bytes after the last entry\n"
                     "checked the chat pose table {dir}/mistakes.bin: 4 tokens, 2 poses, "
                     "6 findings\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 3);
}

TEST_F(QraTable, CheckJsonHasOneFindingPerLineThenTheSummary) {
    dir_.write("mistakes.bin", mistakes().build());
    const auto result = qra({"table", "check", "--file", "{dir}/mistakes.bin", "--json"});
    EXPECT_EQ(result.exit_status, 3);
    std::vector<std::string> kinds;
    std::istringstream in(result.out);
    // Declared outside the loop and overwritten on each line, so that after the loop it holds the
    // final line, which must be the summary.
    json last;
    for (std::string line; std::getline(in, line);) {
        last = json::parse(line);
        if (last["type"] == "finding")
            kinds.push_back(last["kind"]);
    }
    // The same six findings, in the same order, as the text form gives for this table.
    EXPECT_EQ(kinds, (std::vector<std::string>{"duplicate_key", "missing_pose", "utf8_without_bom",
                                               "malformed_text", "unused_pose", "trailing_bytes"}));
    EXPECT_EQ(last["type"], "summary");
    EXPECT_EQ(last["findings"], 6);
    EXPECT_EQ(last["tokens"], 4);
    // For a bare file the summary fills "file" and leaves the key and archive fields null; for a
    // table taken from content it is the other way round, as the next test shows.
    EXPECT_EQ(last["file"], in_dir("{dir}/mistakes.bin"));
    EXPECT_TRUE(last["key"].is_null());
    EXPECT_TRUE(last["archive_name"].is_null());
    EXPECT_TRUE(last["archive_path"].is_null());
}

// Taken from content, the summary names the table's key and its archive as every verb names
// them; a finding's "key" is its entry's key in the map, which "entry_key" gives too.
TEST_F(QraTable, CheckJsonNamesTheKeyAndTheArchiveOfTheTable) {
    const auto result = qra({"table", "check", "--json", "{dir}/content"});
    EXPECT_EQ(result.exit_status, 3);
    std::vector<json> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    // One finding and the summary. The size is asserted before the indexing below, which would
    // otherwise run past the end of a shorter vector.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0]["key"], "moonwalk");
    EXPECT_EQ(lines[0]["entry_key"], "moonwalk");
    // The whole object is compared, so a field that is added, dropped or renamed fails the test,
    // while the order of the fields does not matter. The folder is filled in while the JSON is
    // still text, before it is parsed.
    EXPECT_EQ(lines[1],
              json::parse(in_dir(R"({"schema":1,"type":"summary",)"
                                 R"("source":"eor/portal:0x0E000007 from {dir}/content/core.qra",)"
                                 R"("key":"eor/portal:0x0E000007","archive_name":"core.qra",)"
                                 R"("archive_path":"{dir}/content/core.qra","file":null,)"
                                 R"("tokens":87,"poses":76,"findings":1})")));
}

TEST_F(QraTable, DumpJsonHasEveryEntryWithItsEncodingAndReplacement) {
    dir_.write("mistakes.bin", mistakes().build());
    const auto result = qra({"table", "dump", "--file", "{dir}/mistakes.bin", "--json"});
    // A dump only shows the table, so the mistakes that make check end with 3 leave its status at
    // 0.
    EXPECT_EQ(result.exit_status, 0);
    std::vector<json> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 6u);
    // The first wave points to index 2, the later copy that the client keeps; that copy itself has
    // no replacement.
    EXPECT_EQ(lines[0]["replaced_by"], 2);
    EXPECT_EQ(lines[0]["offset"], 8);
    EXPECT_TRUE(lines[2]["replaced_by"].is_null());
    EXPECT_EQ(lines[4]["map"], "chat_emote_hash");
    EXPECT_EQ(lines[4]["my_emote"], "x\uFFFD");
    EXPECT_EQ(lines[4]["my_emote_encoding"], "utf16le");
    EXPECT_EQ(lines[5]["pose"], "Unused");
}

TEST_F(QraTable, ACleanTableChecksWithStatusZero) {
    // The one token names the one pose and the texts are plain ASCII, so there is nothing to
    // report. The summary is printed all the same, with each noun's form following its count.
    dir_.write("clean.bin", ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                                 .poses = {{"Wave", "You wave.", "waves."}}}
                                .build());
    const auto result = qra({"table", "check", "--file", "{dir}/clean.bin"});
    EXPECT_EQ(result.out,
              in_dir("checked the chat pose table {dir}/clean.bin: 1 token, 1 pose, 0 findings\n"));
    EXPECT_EQ(result.exit_status, 0);
}

// An editor that saves the text with a UTF-8 byte-order mark: the mark is dropped, and check
// finds the duplicate of the first line's token.
TEST_F(QraTable, ATextThatBeginsWithAByteOrderMarkBuildsAsWithout) {
    // The first row gives a token and a pose with both texts, the second a token alone, hence 2
    // tokens and 1 pose. Had the mark stayed in the text, the first token would differ from the
    // second and no duplicate would be found.
    dir_.write("edit.tsv", bytes_of("\xEF\xBB\xBFwave\tWave\tYou wave.\t{name} waves.\n"
                                    "wave\tWave\n"));
    const auto built = qra({"table", "build", "{dir}/edit.tsv", "-o", "{dir}/table.bin"});
    ASSERT_EQ(built.exit_status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    const auto checked = qra({"table", "check", "--file", "{dir}/table.bin"});
    EXPECT_EQ(checked.out,
              in_dir("chat_pose_hash[0] at 0x8: token wave occurs again at chat_pose_hash[1] "
                     "(0x18), whose copy the client keeps\n"
                     "checked the chat pose table {dir}/table.bin: 2 tokens, 1 pose, 1 finding\n"));
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.exit_status, 3);
}

// The expected error text is compared whole once its "{dir}" is filled in. Standard output has no
// field because it must be empty in these cases.
struct FailureCase {
    const char* name;
    std::vector<std::string> args; // "{dir}" stands for the fixture directory
    std::string err;
    int status;
};

// WithParamInterface is used rather than TestWithParam because QraTable already derives from
// testing::Test, and a second copy of that base would make the fixture ambiguous.
class QraTableFailure : public QraTable, public testing::WithParamInterface<FailureCase> {};

TEST_P(QraTableFailure, ReportsAndEndsWithItsStatus) {
    dir_.write("bad.tsv", bytes_of("wave\tWave\n# fine so far\nhi\tWave\tYou wave.\n"));
    dir_.write("empty.bin", {});
    dir_.write("good.tsv", bytes_of("wave\tWave\n"));
    const auto result = qra(GetParam().args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, in_dir(GetParam().err));
    EXPECT_EQ(result.exit_status, GetParam().status);
}

// A key that the content or the named archive does not hold gives 3, a file that cannot be read,
// built or written gives 1, and arguments that do not fit together give 2. The --from case ends
// with 2 although good.tsv is no table: the arguments are refused before the file's content
// matters.
INSTANTIATE_TEST_SUITE_P(
    Cases, QraTableFailure,
    testing::Values(
        FailureCase{"no_archive_holds_the_key",
                    {"table", "dump", "{dir}/content", "--key", "eor/portal:0x0E000099"},
                    "Error: no archive mounted from {dir}/content serves eor/portal:0x0E000099\n",
                    3},
        FailureCase{"the_named_archive_lacks_it",
                    {"table", "check", "{dir}/content", "--from", "sounds.qra"},
                    "Error: {dir}/content/sounds.qra does not hold eor/portal:0x0E000007\n",
                    3},
        FailureCase{"unreadable_file",
                    {"table", "dump", "--file", "{dir}/nowhere.bin"},
                    "Error: failed to read {dir}/nowhere.bin: No such file or directory (os error "
                    "2)\n",
                    1},
        FailureCase{"a_line_that_cannot_be_built",
                    {"table", "build", "{dir}/bad.tsv", "-o", "{dir}/out.bin"},
                    "Error: failed to build a chat pose table from {dir}/bad.tsv\n\nCaused by:\n"
                    "    line 3: expected 2, 4 or 5 tab-separated columns, found 3\n",
                    1},
        FailureCase{"build_never_writes_over_its_input",
                    {"table", "build", "{dir}/good.tsv", "-o", "{dir}/good.tsv"},
                    "Error: refusing to write {dir}/good.tsv: it is the input\n",
                    1},
        FailureCase{"a_bare_file_has_no_archives",
                    {"table", "dump", "--file", "{dir}/good.tsv", "--from", "core.qra"},
                    "error: the argument '--file' cannot be used with '--from <ARCHIVE>'\n\n"
                    "Usage: qra table dump [OPTIONS] <PATH>\n\nFor more information, try "
                    "'--help'.\n",
                    2},
        FailureCase{"build_needs_an_output",
                    {"table", "build", "{dir}/good.tsv"},
                    "error: the following required arguments were not provided:\n"
                    "  --output <TABLE>\n\nUsage: qra table build [OPTIONS] --output <TABLE> "
                    "<TSV>\n\nFor more information, try '--help'.\n",
                    2}),
    test_support::CaseName());

// An empty file is a damaged table: check reports it instead of passing it.
TEST_F(QraTable, ADamagedTableFailsWithTheReadersError) {
    // Nothing can be read from an empty file, so parsing stops at the table's first field, id.
    // That is a failed run with status 1, not a finding with status 3.
    dir_.write("empty.bin", {});
    const auto result = qra({"table", "check", "--file", "{dir}/empty.bin"});
    EXPECT_EQ(result.out, "");
    // Only the stable parts of the message are searched for, unlike the whole-text comparisons
    // elsewhere.
    EXPECT_NE(result.err.find(in_dir("Error: failed to parse the chat pose table "
                                     "{dir}/empty.bin\n\nCaused by:\n")),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("While parsing field 'id' in ChatPoseTable"), std::string::npos);
    EXPECT_EQ(result.exit_status, 1);
}

// "-o -" writes the table on standard output, as zstd and tar do, and no file named "-".
TEST_F(QraTable, BuildToDashWritesTheTableOnStandardOutput) {
    dir_.write("good.tsv", bytes_of("wave\tWave\n"));
    const auto built = qra({"table", "build", "{dir}/good.tsv", "-o", "-", "--id", "0x0E000008"});
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(built.exit_status, 0);
    // The output must be the table's bytes and nothing else; a progress line or newline added to
    // standard output would break the comparison.
    EXPECT_EQ(built.out, read_file_bytes(
                             ChatPoseTableBuilder{.id = 0x0E000008, .tokens = {{"wave", "Wave"}}}));
    EXPECT_FALSE(fs::exists("-"));
}

// A table is binary: "-o -" refuses a terminal as standard output, as cat does without --force.
TEST_F(QraTable, BuildToDashRefusesATerminal) {
    dir_.write("good.tsv", bytes_of("wave\tWave\n"));
    ProcessOptions on_terminal = options();
    // Gives the child a terminal as its standard output; what it writes there is returned in the
    // result's terminal field, which must stay empty. The time limit keeps a child that hangs from
    // blocking the test run.
    on_terminal.stdout_on_terminal = true;
    on_terminal.time_limit_seconds = 60;
    const auto built =
        run_process(kQra, {"table", "build", in_dir("{dir}/good.tsv"), "-o", "-"}, on_terminal);
    EXPECT_EQ(built.exit_status, 1);
    EXPECT_EQ(built.err, "Error: refusing to write a chat pose table to a terminal; redirect "
                         "standard output\n");
    EXPECT_EQ(built.terminal, "");
}

TEST_F(QraTable, BuildWritesTheIdAndAFailedWriteLeavesTheEarlierTable) {
    dir_.write("good.tsv", bytes_of("wave\tWave\n"));
    // This placeholder shows that a build does replace an existing output. The table that replaces
    // it is then the earlier table which the failed build must leave alone.
    dir_.write("out.bin", bytes_of("earlier"));
    const auto built =
        qra({"table", "build", "{dir}/good.tsv", "-o", "{dir}/out.bin", "--id", "0x0E000008"});
    EXPECT_EQ(built.exit_status, 0) << built.err;
    EXPECT_EQ(
        read_file(dir_.path() / "out.bin"),
        read_file_bytes(ChatPoseTableBuilder{.id = 0x0E000008, .tokens = {{"wave", "Wave"}}}));

    // The names alone take more than 20000 bytes, at least 10 for each of 2000 tokens, so the
    // table is sure to exceed the 4096-byte limit below and the write fails partway.
    std::string big;
    for (int i = 0; i < 2000; ++i)
        big += "token" + std::to_string(i) + "\tPose\n";
    dir_.write("big.tsv", bytes_of(big));
    ProcessOptions limited = options();
    limited.file_size_limit = 4096;
    const auto failed = run_process(
        kQra, {"table", "build", in_dir("{dir}/big.tsv"), "-o", in_dir("{dir}/out.bin")}, limited);
    EXPECT_EQ(failed.err,
              in_dir("Error: failed to write {dir}/out.bin: File too large (os error 27)\n"));
    EXPECT_EQ(failed.exit_status, 1);
    // Still the small table of the first build: neither a truncated file nor part of the big one.
    EXPECT_EQ(
        read_file(dir_.path() / "out.bin"),
        read_file_bytes(ChatPoseTableBuilder{.id = 0x0E000008, .tokens = {{"wave", "Wave"}}}));
}

// Writes to /dev/full fail with "no space left" on Linux, which gives a write error without
// filling a disk. It is tried both as standard output and as the named output file, and the two
// reports differ in what they name.
TEST_F(QraTable, AFullDeviceFailsTheRun) {
    ProcessOptions full = options();
    full.stdout_file = "/dev/full";
    const auto dumped = run_process(kQra, {"table", "dump", in_dir("{dir}/content")}, full);
    EXPECT_EQ(dumped.err, "Error: failed to write output: No space left on device (os error 28)\n");
    EXPECT_EQ(dumped.exit_status, 1);
    dir_.write("good.tsv", bytes_of("wave\tWave\n"));
    const auto built = qra({"table", "build", "{dir}/good.tsv", "-o", "/dev/full"});
    EXPECT_EQ(built.err,
              "Error: failed to write /dev/full: No space left on device (os error 28)\n");
    EXPECT_EQ(built.exit_status, 1);
}

// Under every limit on its address space, each verb gives its whole answer or fails with a
// report that memory ran out: never an abort, never a finding that is not there.
class QraTableAddressSpaceLimit : public QraTable,
                                  public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(QraTableAddressSpaceLimit, GivesTheWholeAnswerOrReportsWantOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    // The same 20000 entries are needed in both forms, since dump and check read the binary table
    // while build reads the text. One emote is plain and the other UTF-16, so reading the binary
    // table covers both encodings.
    ChatPoseTableBuilder large;
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        large.tokens.emplace_back("token" + n, "Pose" + n);
        large.poses.push_back({"Pose" + n, "You do the thing number " + n + ".",
                               test_support::utf16_with_bom(u"Someone does it.")});
        text += "token" + n + "\tPose" + n + "\tYou do it.\tSomeone does it " + n + ".\n";
    }
    dir_.write("large.bin", large.build());
    dir_.write("large.tsv", bytes_of(text));
    const ProcessResult unlimited = qra(GetParam());
    // Status 1 is how want of memory shows below. If the unlimited run ended with it too, a
    // failure under a limit would be taken for a whole answer.
    ASSERT_NE(unlimited.exit_status, 1) << unlimited.err;
    bool answered = false;
    // The sweep starts where the program can just start, because below that the loader would fail
    // before qra could report anything.
    const unsigned long least = test_support::least_address_space_to_start(kQra, options());
    for (unsigned long megabytes = least; megabytes <= 64; megabytes += 2) {
        ProcessOptions limited = options();
        // The limit is in bytes, so the count of MiB is shifted by 20 bits: 64 becomes 67108864.
        limited.address_space_limit = megabytes << 20;
        std::vector<std::string> args = GetParam();
        for (auto& arg : args)
            arg = in_dir(arg);
        // Calls run_process directly because the qra helper has no way to pass a limit, which is
        // also why the folder is filled in by hand above.
        const ProcessResult result = run_process(kQra, args, limited);
        SCOPED_TRACE(std::to_string(megabytes) + " MiB");
        // An abort or a crash would end the child by a signal, whatever the output looked like up
        // to then.
        EXPECT_EQ(result.signal, 0);
        if (result.exit_status == unlimited.exit_status) {
            EXPECT_EQ(result.out, unlimited.out);
            EXPECT_EQ(result.err, unlimited.err);
            answered = true;
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        // Output may have been partly written before memory ran out, or not at all. What is there
        // must be the beginning of the full answer, so a wrong line fails even when the run
        // reports its error.
        EXPECT_THAT(unlimited.out, testing::StartsWith(result.out));
        EXPECT_THAT(result.err, testing::StartsWith("Error: "));
        EXPECT_THAT(result.err, testing::EndsWith("Cannot allocate memory (os error 12)\n"));
    }
    // Without this the test would pass if each limit ended in a memory error, or if the least
    // address space lay above 64 MiB and the loop never ran.
    EXPECT_TRUE(answered);
}

// These run the three verbs, with dump in both its forms. The large files are written by the test
// body, so the paths become valid only once it runs.
INSTANTIATE_TEST_SUITE_P(
    Verbs, QraTableAddressSpaceLimit,
    testing::Values(
        std::vector<std::string>{"table", "dump", "--file", "{dir}/large.bin"},
        std::vector<std::string>{"table", "dump", "--json", "--file", "{dir}/large.bin"},
        std::vector<std::string>{"table", "check", "--file", "{dir}/large.bin"},
        std::vector<std::string>{"table", "build", "{dir}/large.tsv", "-o", "{dir}/out.bin"}));

} // namespace
} // namespace quellmar::tools
