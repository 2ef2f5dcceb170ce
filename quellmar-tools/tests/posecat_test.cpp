// SPDX-License-Identifier: MIT
// Runs the real posecat binary on archives built here and compares standard output, standard
// error and the exit status exactly.

#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/run_case.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::ChatPoseTableBuilder;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

// The archives that hold a table file it under this id, and the directory_without_the_table case
// spells the same id out in its expected error. Changing one without the other breaks that case.
constexpr std::uint32_t kTableId = 0x0E000007;
// POSECAT_PATH is a macro that has to be defined when this test is compiled. Runs through this
// path print posecat as the program name in usage text, which kUsage relies on.
const fs::path kPosecat = POSECAT_PATH;
// Three of the four bytes of a table's id.
const Bytes kTableCutInItsId{7, 0, 0};

// Wraps the bytes as the single compressed entry of a one-namespace archive. The bytes are taken
// as they come, so a table cut short can be packed as well as a whole one and fails only when
// posecat decodes it.
Bytes archive_holding(const Bytes& table, bool fallback = false) {
    return QraBuilder{.namespaces = {{.label = "eor/portal",
                                      .entries = {QraTestEntry{.file_id = kTableId,
                                                               .data = table,
                                                               .compressed = true,
                                                               .fallback = fallback}}}}}
        .build();
}

// Seven tokens in byte order: Wave bow moonwalk shrug wave wave2 éclat. moonwalk's pose is
// missing; shrug's texts are empty.
Bytes sample_table() {
    // The tokens are given out of order on purpose: kSampleListing expects them sorted by byte, so
    // capital Wave (0x57) comes before bow (0x62) and the accented token comes last. Its literal
    // is split after \xE9 because a hex escape takes in as many hex digits as follow, and the c of
    // clat is one. Only Bow's first text is UTF-16 with a byte order mark, which makes the
    // decoded_texts case cover a second encoding.
    return ChatPoseTableBuilder{
        .tokens = {{"wave", "Wave"},
                   {"\xE9"
                    "clat",
                    "Bow"}, // windows-1252 é
                   {"Wave", "BigWave"},
                   {"moonwalk", "Moonwalk"},
                   {"bow", "Bow"},
                   {"wave2", "Wave"},
                   {"shrug", "Shrug"}},
        .poses = {{"Wave", "You wave.", "He waves."},
                  {"BigWave", "You wave wildly.", "He waves wildly."},
                  {"Bow", test_support::utf16_with_bom(u"You bow."), "He bows."},
                  {"Shrug", "", ""}}}
        .build();
}

// Builds tokens t00, t01 and so on, which share the one pose P. The padding to two digits keeps
// byte order equal to numeric order up to 100 tokens; beyond that t100 would sort before t11, and
// the expected listings, which count upwards, would no longer match.
Bytes numbered_table(int tokens) {
    ChatPoseTableBuilder table;
    for (int i = 0; i < tokens; ++i)
        table.tokens.emplace_back(fmt::format("t{:02}", i), "P");
    table.poses.push_back({"P", "mine", "theirs"});
    return table.build();
}

// 150 tokens t000 ... t149 naming poses P0 ... P8 in turn, of which P7 and P8 are missing.
Bytes varied_table() {
    // Token i names pose i % 9, so t006 has a pose, t007 and t008 do not, and t009 is back at P0.
    // Tied this way, a row that picked up its neighbour's pose would show the wrong text.
    ChatPoseTableBuilder table;
    // Counting down adds the tokens in the reverse of the order in which they are expected to be
    // listed.
    for (int i = 149; i >= 0; --i)
        table.tokens.emplace_back(fmt::format("t{:03}", i), fmt::format("P{}", i % 9));
    // Stops before P7, which leaves P7 and P8 named by tokens but absent. The number in the second
    // text differs from pose to pose, so a listed row shows which pose it was resolved to.
    for (int pose = 0; pose < 7; ++pose)
        table.poses.push_back({fmt::format("P{}", pose), "mine", fmt::format("theirs {}", pose)});
    return table.build();
}

// The full listing of sample_table. A missing pose prints <missing>, while a pose with an empty
// text prints nothing after the last arrow, so the shrug row ends in a space that must stay. Two
// tokens name the pose Wave and both print its text. The token stored with the single byte E9
// comes out as the UTF-8 pair C3 A9.
const char* const kSampleListing = "loaded 7 soul emote tokens and 4 poses\n"
                                   "Wave => BigWave => He waves wildly.\n"
                                   "bow => Bow => He bows.\n"
                                   "moonwalk => Moonwalk => <missing>\n"
                                   "shrug => Shrug => \n"
                                   "wave => Wave => He waves.\n"
                                   "wave2 => Wave => He waves.\n"
                                   "\xC3\xA9"
                                   "clat => Bow => He bows.\n";

// Holds only for runs through kPosecat: the usage line follows the name the binary was started
// under, as the test with the renamed binary shows.
constexpr const char* kUsage = "Usage: posecat [OPTIONS] <PATH>\n";
// The closing line of the expected text in each UsageErrors case, whether or not the usage line
// comes before it.
constexpr const char* kHelpHint = "For more information, try '--help'.\n";

// Shared base of the suites below. Its directory of archives is built once per suite rather than
// once per test, so tests must treat it as read-only; those that need other content make a TempDir
// of their own. GoogleTest runs the inherited set-up and tear-down for each derived suite and each
// instantiation in turn, and dir_ is made anew each time.
class Posecat : public testing::Test {
protected:
    // Must finish before path, in_dir or posecat is called, since they dereference dir_.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        dir_->write("content/main.qra", archive_holding(sample_table()));
        // Sixty tokens exceed the default limit of 50, and the fifty in the next archive meet it
        // exactly, so the pair covers both sides of the boundary.
        dir_->write("big/main.qra", archive_holding(numbered_table(60)));
        dir_->write("sized/main.qra", archive_holding(numbered_table(50)));
        dir_->write("varied/main.qra", archive_holding(varied_table()));
        fs::create_directories(dir_->path() / "empty");
        // The archive itself is well formed and only the table inside it is cut short, so the run
        // gets past mounting and fails in the table decoder.
        dir_->write("broken/main.qra", archive_holding(kTableCutInItsId));
        fs::create_directory_symlink(dir_->path() / "content", dir_->path() / "link");
        // A directory that bears an archive's name, for the case where the path resolves to
        // something that opens but cannot be read.
        fs::create_directories(dir_->path() / "folder.qra");
    }
    // The raw pointer owns the directory, so it is deleted here, and it stays null until the next
    // suite's set-up.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The environment of every run: no logging variables, the sanitizers' settings kept.
    static ProcessOptions options() {
        // Returned by value, so a test can add variables, limits or redirections to its copy
        // without affecting another run.
        ProcessOptions options = test_support::child_options();
        return options;
    }

    static std::string path(std::string_view relative) {
        return (dir_->path() / relative).string();
    }

    // Replaces "{dir}" with the fixture directory.
    static std::string in_dir(std::string_view text) {
        // The parameter lists are evaluated before SetUpTestSuite has made the directory, so they
        // cannot contain its real path. They carry the placeholder instead, and it is replaced
        // when the test runs. Text without the placeholder passes through unchanged.
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_->path().string()}});
    }

    // Takes the arguments by value because it expands the placeholder in them in place. The
    // default for run_options is evaluated on each call, so runs do not share settings. Tests that
    // use another directory or a renamed binary call run_process directly instead.
    static ProcessResult posecat(std::vector<std::string> args,
                                 ProcessOptions run_options = options()) {
        for (auto& arg : args)
            arg = in_dir(arg);
        return run_process(kPosecat, args, run_options);
    }

    static test_support::TempDir* dir_;
};

// A static data member that is not inline needs this one definition outside the class. It starts
// out null and is set by SetUpTestSuite.
test_support::TempDir* Posecat::dir_ = nullptr;

using test_support::RunCase;

// Joins the shared directory to a table of cases; the four instantiations below differ only in
// their RunCase values.
class PosecatRuns : public Posecat, public testing::WithParamInterface<RunCase> {};

TEST_P(PosecatRuns, PrintsExactlyThis) {
    // posecat expands the placeholder in the arguments itself. in_dir is passed along because the
    // expected texts contain the placeholder too, wherever a message repeats the path.
    test_support::expect_run(posecat(GetParam().args), GetParam(), in_dir);
}

// With seven tokens, a limit of 7 prints no truncation line, 6 leaves 7 - 6 = 1 row over, +2
// leaves 5, and 0 prints just the header and the truncation line. The header counts the whole
// table whatever the limit. The largest limit is 2^64 - 1; one more is a usage error, covered
// further down. Options are given both before and after the path, with a space and with an equals
// sign.
INSTANTIATE_TEST_SUITE_P(
    ListMode, PosecatRuns,
    testing::Values(
        RunCase{"whole_catalog_in_byte_order", {"{dir}/content"}, kSampleListing, ""},
        RunCase{"exactly_limit_tokens", {"--limit", "7", "{dir}/content"}, kSampleListing, ""},
        RunCase{"one_more_than_limit",
                {"{dir}/content", "--limit=6"},
                "loaded 7 soul emote tokens and 4 poses\n"
                "Wave => BigWave => He waves wildly.\n"
                "bow => Bow => He bows.\n"
                "moonwalk => Moonwalk => <missing>\n"
                "shrug => Shrug => \n"
                "wave => Wave => He waves.\n"
                "wave2 => Wave => He waves.\n"
                "... truncated 1 additional tokens; rerun with --limit to see more\n",
                ""},
        RunCase{"limit_zero",
                {"--limit", "0", "{dir}/content"},
                "loaded 7 soul emote tokens and 4 poses\n"
                "... truncated 7 additional tokens; rerun with --limit to see more\n",
                ""},
        RunCase{"limit_with_plus_sign",
                {"{dir}/content", "--limit", "+2"},
                "loaded 7 soul emote tokens and 4 poses\n"
                "Wave => BigWave => He waves wildly.\n"
                "bow => Bow => He bows.\n"
                "... truncated 5 additional tokens; rerun with --limit to see more\n",
                ""},
        RunCase{"largest_limit",
                {"--limit", "18446744073709551615", "{dir}/content"},
                kSampleListing,
                ""},
        RunCase{"symbolic_link_to_a_directory", {"{dir}/link"}, kSampleListing, ""},
        RunCase{"single_archive_without_extension", {"{dir}/content/main"}, kSampleListing, ""}),
    test_support::CaseName());

// A token is matched whole and with its case: wavee and WAVE are unknown though wave exists. The
// accented token is typed in UTF-8 and still finds the entry stored in windows-1252. A token whose
// pose is missing counts as found and prints <missing> for both texts. In limit_changes_nothing,
// wave is the fifth row of the listing, so a limit of 3 would hide it if the limit applied here.
INSTANTIATE_TEST_SUITE_P(
    TokenMode, PosecatRuns,
    testing::Values(
        RunCase{"four_lines",
                {"--token", "wave", "{dir}/content"},
                "token: wave\npose: Wave\nmy_emote: You wave.\nother_emote: He waves.\n",
                ""},
        RunCase{"decoded_texts",
                {"--token=\xC3\xA9"
                 "clat",
                 "{dir}/content"},
                "token: \xC3\xA9"
                "clat\npose: Bow\nmy_emote: You bow.\nother_emote: He bows.\n",
                ""},
        RunCase{"missing_pose",
                {"{dir}/content", "--token", "moonwalk"},
                "token: moonwalk\npose: Moonwalk\nmy_emote: <missing>\nother_emote: <missing>\n",
                ""},
        RunCase{"empty_texts",
                {"--token", "shrug", "{dir}/content"},
                "token: shrug\npose: Shrug\nmy_emote: \nother_emote: \n",
                ""},
        RunCase{"limit_changes_nothing",
                {"--token", "wave", "--limit", "3", "{dir}/content"},
                "token: wave\npose: Wave\nmy_emote: You wave.\nother_emote: He waves.\n",
                ""},
        RunCase{"unknown_token",
                {"--token", "wavee", "{dir}/content"},
                "",
                "Error: unknown soul emote token: wavee\n",
                1},
        RunCase{"case_differs",
                {"--token", "WAVE", "{dir}/content"},
                "",
                "Error: unknown soul emote token: WAVE\n",
                1},
        RunCase{"empty_token",
                {"--token", "", "{dir}/content"},
                "",
                "Error: unknown soul emote token: \n",
                1}),
    test_support::CaseName());

// These runs have valid arguments and exit with 1, leaving standard output empty. An empty
// directory mounts and fails only when the table is looked up, whereas the other three fail while
// the path is being opened. A path that ends in .qra is tried as it stands, so x.qra gives the
// system's error 2; nothing has no archive to resolve to and gets its own message. A single cause
// is printed without a number.
INSTANTIATE_TEST_SUITE_P(
    Failures, PosecatRuns,
    testing::Values(
        RunCase{"directory_without_the_table",
                {"{dir}/empty"},
                "",
                "Error: failed to load chat pose table for soul emote catalog\n\nCaused by:\n"
                "    Missing asset eor/portal:0x0E000007 (chat pose table) while reading client "
                "data from {dir}/empty.\n",
                1},
        RunCase{"archive_that_cannot_be_opened",
                {"{dir}/x.qra"},
                "",
                "Error: failed to open QRA path {dir}/x.qra\n\nCaused by:\n"
                "    Could not open QRA archive {dir}/x.qra: Failed to open file at {dir}/x.qra: "
                "No such file or directory (os error 2)\n",
                1},
        // A directory opens like a file and fails at its first read.
        RunCase{"archive_that_is_a_directory",
                {"{dir}/folder"},
                "",
                "Error: failed to open QRA path {dir}/folder\n\nCaused by:\n"
                "    Could not open QRA archive {dir}/folder.qra: IO error: Is a directory (os "
                "error 21)\n",
                1},
        RunCase{"path_without_an_archive",
                {"{dir}/nothing"},
                "",
                "Error: failed to open QRA path {dir}/nothing\n\nCaused by:\n"
                "    Could not resolve an QRA archive from {dir}/nothing.\n",
                1}),
    test_support::CaseName());

// Errors in the arguments exit with 2, which sets them apart from the failures above that exit
// with 1. An absent or malformed value is followed by the help hint alone. A missing path, a
// repeated option, an extra argument or invalid UTF-8 also prints the usage line. The value in
// limit_too_large is 2^64, one above the largest limit that ListMode accepts.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, PosecatRuns,
    testing::Values(
        RunCase{"no_path",
                {},
                "",
                std::string(
                    "error: the following required arguments were not provided:\n  <PATH>\n\n") +
                    kUsage + "\n" + kHelpHint,
                2},
        RunCase{"empty_path",
                {""},
                "",
                std::string("error: a value is required for '<PATH>' but none was supplied\n\n") +
                    kHelpHint,
                2},
        RunCase{"option_without_value",
                {"{dir}/content", "--token"},
                "",
                std::string(
                    "error: a value is required for '--token <TOKEN>' but none was supplied\n\n") +
                    kHelpHint,
                2},
        RunCase{
            "negative_limit",
            {"--limit=-1", "{dir}/content"},
            "",
            std::string("error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in "
                        "string\n\n") +
                kHelpHint,
            2},
        RunCase{
            "limit_with_letters",
            {"--limit", "7x", "{dir}/content"},
            "",
            std::string("error: invalid value '7x' for '--limit <LIMIT>': invalid digit found in "
                        "string\n\n") +
                kHelpHint,
            2},
        RunCase{
            "empty_limit",
            {"--limit", "", "{dir}/content"},
            "",
            std::string("error: invalid value '' for '--limit <LIMIT>': cannot parse integer from "
                        "empty string\n\n") +
                kHelpHint,
            2},
        RunCase{
            "limit_too_large",
            {"--limit", "18446744073709551616", "{dir}/content"},
            "",
            std::string("error: invalid value '18446744073709551616' for '--limit <LIMIT>': number "
                        "too large to fit in target type\n\n") +
                kHelpHint,
            2},
        RunCase{
            "option_twice",
            {"--limit", "1", "--limit", "2", "{dir}/content"},
            "",
            std::string("error: the argument '--limit <LIMIT>' cannot be used multiple times\n\n") +
                kUsage + "\n" + kHelpHint,
            2},
        RunCase{"second_path",
                {"{dir}/content", "more"},
                "",
                std::string("error: unexpected argument 'more' found\n\n") + kUsage + "\n" +
                    kHelpHint,
                2},
        RunCase{"token_not_utf8",
                {"--token", "\xFF", "{dir}/content"},
                "",
                std::string("error: invalid UTF-8 was detected in one or more arguments\n\n") +
                    kUsage + "\n" + kHelpHint,
                2}),
    test_support::CaseName());

TEST_F(Posecat, ListsAtMostFiftyRowsByDefault) {
    const auto result = posecat({"{dir}/big"});
    std::string expected = "loaded 60 soul emote tokens and 1 poses\n";
    // The rows t00 to t49 are expected, which leaves 60 - 50 = 10 for the truncation line.
    for (int i = 0; i < 50; ++i)
        expected += fmt::format("t{:02} => P => theirs\n", i);
    expected += "... truncated 10 additional tokens; rerun with --limit to see more\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);

    const auto exactly = posecat({"{dir}/sized"});
    // Ending in the row t49 proves that no truncation line follows when the count equals the
    // limit.
    EXPECT_THAT(exactly.out, testing::EndsWith("t49 => P => theirs\n"));
}

// Rows are resolved in batches: every row of several batches, and the last one cut short,
// names its own pose's text.
TEST_F(Posecat, ListsManyRowsEachWithItsPosesText) {
    // 140 is below the 150 tokens, so the listing stops partway and the truncation line reports
    // the remaining 10.
    const auto result = posecat({"{dir}/varied", "--limit", "140"});
    std::string expected = "loaded 150 soul emote tokens and 7 poses\n";
    for (int i = 0; i < 140; ++i) {
        const int pose = i % 9;
        // For i = 16 the pose is 16 % 9 = 7, which varied_table leaves out, so the row ends in
        // <missing>. For i = 18 it is 0 again and the row ends in theirs 0.
        expected += pose < 7 ? fmt::format("t{:03} => P{} => theirs {}\n", i, pose, pose)
                             : fmt::format("t{:03} => P{} => <missing>\n", i, pose);
    }
    expected += "... truncated 10 additional tokens; rerun with --limit to see more\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
}

TEST_F(Posecat, ReportsADecodeFailureWithNumberedCauses) {
    const auto result = posecat({"{dir}/broken"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 1);
    // With more than one cause the report numbers them from 0. Only the beginning is checked here;
    // the comparison at the end of the test covers the whole text.
    EXPECT_THAT(result.err, testing::StartsWith(
                                "Error: failed to load chat pose table for soul emote catalog\n\n"
                                "Caused by:\n"
                                "    0: failed to parse chat pose table\n"
                                "    1: "));

    // The last cause is the decoder's error for the same bytes, frames and all, rendered as the
    // reader's error and the failure report render them.
    const auto decoded = dat::ChatPoseTable::read(platform::ByteBuffer::copy_of(kTableCutInItsId));
    // Has to be an ASSERT, because the lines below read the error and there is none if decoding
    // succeeded. The frame count is asserted for the same reason, before frames()[0] is read.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().root_text(), "failed to fill whole buffer");
    ASSERT_EQ(decoded.error().frames().size(), 1u);
    EXPECT_EQ(decoded.error().frames()[0].message, "While parsing field 'id' in ChatPoseTable");
    // Rebuilds the whole report from the top message and its two causes and compares it with what
    // the process printed, so the wording of the decoder's error need not be repeated here.
    EXPECT_EQ(result.err, platform::render_failure_report(platform::ErrorChain::from_links(
                              "failed to load chat pose table for soul emote catalog",
                              {"failed to parse chat pose table", decoded.error().text()})));
}

TEST_F(Posecat, HelpAndVersionUnderARenamedBinary) {
    test_support::TempDir bin;
    // Starting the same binary through a link named qc changes only the name it is called by. The
    // usage line must then say qc, while the version line keeps the package name.
    fs::create_symlink(kPosecat, bin.path() / "qc");
    auto run_options = options();
    const auto help = run_process(bin.path() / "qc", {"--help"}, run_options);
    EXPECT_EQ(help.out,
              "Inspect the resolved soul-emote catalog from mounted QRA content\n\n"
              "Usage: qc [OPTIONS] <PATH>\n\n"
              "Arguments:\n"
              "  <PATH>  QRA directory or single QRA archive to inspect\n\n"
              "Options:\n"
              "      --token <TOKEN>  Optional soul-emote token to resolve directly, such as wave\n"
              "      --limit <LIMIT>  Limit the number of rows printed for full catalog output "
              "[default: 50]\n"
              "      --color <WHEN>   When to colour the log records: auto, always or never; "
              "beats NO_COLOR and POSECAT_LOG_STYLE\n"
              "  -h, --help           Print help\n"
              "  -V, --version        Print version\n");
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.exit_status, 0);
    // The short option must print the same text as the long one, so it is compared with that
    // output instead of a second copy.
    EXPECT_EQ(run_process(bin.path() / "qc", {"-h"}, run_options).out, help.out);

    const auto version = run_process(bin.path() / "qc", {"-V"}, run_options);
    EXPECT_EQ(version.out, "quellmar-tools 0.1.0\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.exit_status, 0);
}

TEST_F(Posecat, FailedWriteToStandardOutputIsAFailure) {
    auto run_options = options();
    // On Linux, writes to /dev/full fail with ENOSPC, error 28, which stands in for a full disk
    // without needing one. Standard error is still captured, so the report can be checked.
    run_options.stdout_file = "/dev/full";
    const auto result = posecat({"{dir}/content"}, run_options);
    EXPECT_EQ(result.err, "Error: failed to write output: No space left on device (os error 28)\n");
    EXPECT_EQ(result.exit_status, 1);
}

// The parameter is one help or version option. Those requests print without reading an archive, so
// their output is tested separately from the listing's.
class PosecatHelpAndVersion : public Posecat, public testing::WithParamInterface<const char*> {};

TEST_P(PosecatHelpAndVersion, FailedWriteToStandardOutputIsAFailure) {
    auto run_options = options();
    run_options.stdout_file = "/dev/full";
    const auto result = posecat({GetParam()}, run_options);
    EXPECT_EQ(result.err, "Error: failed to write output: No space left on device (os error 28)\n");
    EXPECT_EQ(result.exit_status, 1);
}

TEST_P(PosecatHelpAndVersion, ClosedPipeEndsTheProcessQuietly) {
    auto run_options = options();
    // With no reader left on the pipe, a write raises SIGPIPE, whose default action ends the
    // process. The test therefore checks the signal, not an exit status, and expects no error
    // report.
    run_options.close_stdout_reader = true;
    const auto result = posecat({GetParam()}, run_options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, SIGPIPE);
}

INSTANTIATE_TEST_SUITE_P(Requests, PosecatHelpAndVersion,
                         testing::Values("--help", "-h", "--version", "-V"),
                         [](const auto& case_info) {
                             // GoogleTest does not allow hyphens in test names, so they are
                             // dropped: --help becomes help and -h becomes h. The names must also
                             // be unique within the suite, and help, h, version and V are.
                             std::string name;
                             for (const char c : std::string_view(case_info.param))
                                 if (c != '-')
                                     name += c;
                             return name;
                         });

TEST_F(Posecat, ClosedPipeEndsTheProcessQuietly) {
    auto run_options = options();
    run_options.close_stdout_reader = true;
    // The limit of 60 matches the number of tokens in this archive, so the whole listing is
    // written to the closed pipe.
    const auto result = posecat({"{dir}/big", "--limit", "60"}, run_options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, SIGPIPE);
}

TEST_F(Posecat, UnwritableStandardErrorKeepsTheFailureStatus) {
    auto run_options = options();
    run_options.close_stderr_reader = true;
    // Logging at info gives the successful run something to write to standard error as well;
    // without it, only the failing run would touch the closed pipe.
    run_options.env["POSECAT_LOG"] = "info";
    const auto failed = posecat({"--token", "wavee", "{dir}/content"}, run_options);
    // No signal means that the broken pipe on standard error did not end the process, in contrast
    // to one on standard output. The exit status must still tell the unknown token from the known
    // one.
    EXPECT_EQ(failed.signal, 0);
    EXPECT_EQ(failed.exit_status, 1);
    const auto succeeded = posecat({"--token", "wave", "{dir}/content"}, run_options);
    EXPECT_EQ(succeeded.exit_status, 0);
}

TEST_F(Posecat, LogsMountsWhenAskedTo) {
    auto run_options = options();
    run_options.env["POSECAT_LOG"] = "info";
    const auto result = posecat({"{dir}/content", "--limit", "0"}, run_options);
    // MatchesRegex has to match the whole text, so this also proves that nothing but the one mount
    // record was logged. in_dir replaces only the exact placeholder and leaves counts such as {4}
    // in the pattern alone.
    EXPECT_THAT(result.err, testing::MatchesRegex(in_dir(
                                "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z INFO  "
                                "quellmar_content::repository\\] Mounted content source "
                                "{dir}/content/main.qra with namespaces \\[eor/portal\\]\n")));
    EXPECT_EQ(result.exit_status, 0);
}

TEST_F(Posecat, MountsThousandsOfArchivesUnderALowOpenFileLimit) {
    test_support::TempDir many;
    // A valid archive with the namespace but no entries: it mounts and adds nothing to the
    // catalog.
    const Bytes filler = QraBuilder{.namespaces = {{.label = "eor/portal"}}}.build();
    for (int i = 0; i < 2000; ++i)
        many.write(fmt::format("a{:04}.qra", i), filler);
    // Only the archive that sorts last holds the table; losing any archive would lose it or
    // leave its mount record out.
    many.write("z.qra", archive_holding(sample_table()));
    auto run_options = options();
    // Far fewer descriptors than the 2001 archives, so a run that held one open per archive within
    // this limit would fail partway through mounting.
    run_options.open_files_soft_limit = 256;
    run_options.env["POSECAT_LOG"] = "info";
    const auto result = run_process(kPosecat, {many.path().string(), "--limit", "1"}, run_options);
    EXPECT_EQ(result.out, "loaded 7 soul emote tokens and 4 poses\n"
                          "Wave => BigWave => He waves wildly.\n"
                          "... truncated 6 additional tokens; rerun with --limit to see more\n");
    std::size_t mounted = 0;
    // Counts the mount records by searching on from one past the previous match. The 2000 fillers
    // and z.qra make 2001.
    for (auto at = result.err.find("Mounted content source"); at != std::string::npos;
         at = result.err.find("Mounted content source", at + 1))
        ++mounted;
    EXPECT_EQ(mounted, 2001u);
    // An archive that could not be opened would be skipped with a warning, so the absence of WARN
    // backs up the count.
    EXPECT_THAT(result.err, testing::Not(testing::HasSubstr("WARN")));
    EXPECT_EQ(result.exit_status, 0);
}

// The parameter is the kind of special file placed where an archive is expected. Opening a FIFO
// for reading normally blocks until a writer appears, so these runs carry a time limit that turns
// a hang into a failure.
class PosecatSpecialFile : public Posecat,
                           public testing::WithParamInterface<test_support::SpecialFile> {
protected:
    // Far beyond what a run that never waits takes, even on a loaded machine.
    static constexpr unsigned kHangSeconds = 60;
};

TEST_P(PosecatSpecialFile, IsSkippedInADirectory) {
    test_support::TempDir content;
    content.write("main.qra", archive_holding(sample_table()));
    // The special file sits beside a good archive, which must still be mounted and listed in full.
    // The bad entry costs a warning and leaves the exit status at 0.
    test_support::make_special_file(content.path() / "odd.qra", GetParam());
    auto run_options = options();
    run_options.env["POSECAT_LOG"] = "warn";
    run_options.time_limit_seconds = kHangSeconds;
    const auto result = run_process(kPosecat, {content.path().string()}, run_options);
    // The path appears twice in the warning: once for the archive and once for the file that
    // failed to open.
    const std::string odd = (content.path() / "odd.qra").string();
    EXPECT_EQ(result.out, kSampleListing);
    EXPECT_THAT(result.err,
                testing::MatchesRegex(
                    "\\[[-0-9T:]+Z WARN  quellmar_content::repository\\] Could not open QRA "
                    "archive " +
                    odd + ": Failed to open file at " + odd + ": not a regular file\n"));
    EXPECT_EQ(result.exit_status, 0);
}

// The counterpart to the test above: when the special file is the path the user named, there is
// nothing else to read, so the same reason becomes an error with status 1 instead of a warning.
TEST_P(PosecatSpecialFile, FailsTheRunAsTheSinglePath) {
    test_support::TempDir content;
    const fs::path odd = content.path() / "odd.qra";
    test_support::make_special_file(odd, GetParam());
    auto run_options = options();
    run_options.time_limit_seconds = kHangSeconds;
    const auto result = run_process(kPosecat, {odd.string()}, run_options);
    EXPECT_EQ(result.out, "");
    // The index {0} puts the one path into the message three times.
    EXPECT_EQ(result.err, fmt::format("Error: failed to open QRA path {0}\n\nCaused by:\n"
                                      "    Could not open QRA archive {0}: Failed to open file at "
                                      "{0}: not a regular file\n",
                                      odd.string()));
    EXPECT_EQ(result.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PosecatSpecialFile,
                         testing::Values(test_support::SpecialFile::fifo,
                                         test_support::SpecialFile::socket,
                                         test_support::SpecialFile::character_device),
                         [](const auto& case_info) {
                             return std::string(test_support::special_file_name(case_info.param));
                         });

// Under every limit on its address space, from too little to start at all to enough for the
// whole run, posecat either lists the catalog or reports that memory ran out: never an abort
// and never another result.
TEST_F(Posecat, RunsOutOfMemoryWithAReportUnderEveryAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    // The skip returns from the test at once, so none of the runs below are started in such a
    // build.
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    ChatPoseTableBuilder table;
    for (int i = 0; i < 40000; ++i) {
        // The 40000 tokens share 9000 poses: token09000 names Pose00000 again. Poses are added
        // only in the first 9000 rounds, so each is defined once.
        table.tokens.emplace_back(fmt::format("token{:05}", i), fmt::format("Pose{:05}", i % 9000));
        if (i < 9000)
            table.poses.push_back({fmt::format("Pose{:05}", i), fmt::format("You pose {}.", i),
                                   fmt::format("{{name}} strikes pose {}.", i)});
    }
    test_support::TempDir dir;
    dir.write("core.qra", archive_holding(table.build()));
    const std::vector<std::string> args{dir.path().string(), "--limit", "3"};
    // The run without a limit supplies the reference output and proves that the archive is good
    // before failures are blamed on memory.
    const auto unlimited = run_process(kPosecat, args, options());
    ASSERT_EQ(unlimited.exit_status, 0) << unlimited.err;

    bool listed = false;
    // Below the least limit the loader cannot even map the C library, before posecat runs.
    const unsigned long least = test_support::least_address_space_to_start(kPosecat, options());
    // Raises the limit by one MiB at a time and stops at the first run that succeeds, or after 64.
    for (unsigned long megabytes = least; megabytes <= 64 && !listed; ++megabytes) {
        auto limited = options();
        // Shifting by 20 turns MiB into bytes: 64 becomes 67108864.
        limited.address_space_limit = megabytes << 20;
        const auto result = run_process(kPosecat, args, limited);
        SCOPED_TRACE(fmt::format("{} MiB", megabytes));
        // Checked for failing and succeeding runs alike, since a crash or an abort would show up
        // as a signal.
        EXPECT_EQ(result.signal, 0);
        if (result.exit_status == 0) {
            EXPECT_EQ(result.out, unlimited.out);
            listed = true;
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        // A run that fails must not have printed part of the listing first.
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, testing::StartsWith("Error: "));
        EXPECT_THAT(result.err, testing::EndsWith("Cannot allocate memory (os error 12)\n"));
    }
    // Without this, the test would pass even if no run up to 64 MiB managed to list the catalog,
    // or if the least limit were already above 64 and the loop never ran.
    EXPECT_TRUE(listed);
}

} // namespace
} // namespace quellmar::tools
