// SPDX-License-Identifier: MIT
// The conventions that command-line tools share, as a person meets them on a terminal: whether
// the log records are coloured (--color, NO_COLOR, TERM=dumb and the style variables), and how
// much qra logs (-q, -v, -vv), with standard error on a pseudo-terminal or a pipe.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::run_process;

// content/a.qra, an archive without a chat pose table, and content/bad.qra, which is no
// archive: mounting the content logs a warning for it.
class ContentWithADamagedArchive : public testing::Test {
protected:
    // Runs before each test. The one entry, id 1 with three bytes, is what the listings below show
    // as 0x00000001 with size 3, so a change here has to be repeated in those expected rows.
    void SetUp() override {
        dir_.write(
            "content/a.qra",
            QraBuilder{.namespaces = {{.label = "eor/cell",
                                       .entries = {{.file_id = 1,
                                                    .data = test_support::Bytes{'o', 'n', 'e'}}}}}}
                .build());
        // Four bytes are too few for the reader, which gives the "failed to fill whole buffer"
        // text that warning() expects.
        dir_.write("content/bad.qra", test_support::Bytes{'n', 'o', 'p', 'e'});
    }

    // The same string goes on the command line and into the expected records, which repeat the
    // path as it was given.
    std::string content() const { return (dir_.path() / "content").string(); }

    // The record of bad.qra as it reaches the stream, its level word coloured or not.
    std::string warning(bool coloured) const {
        // Only the level word is coloured: 33 is yellow and 0 resets. The space after it pads the
        // level to five characters and stays outside the colour, so both forms line up.
        return "[TIME " + std::string(coloured ? "\x1b[33mWARN\x1b[0m " : "WARN ") +
               " quellmar_content::repository] Could not open QRA archive " + content() +
               "/bad.qra: IO error: failed to fill whole buffer\n";
    }

    // Logged for the archive that does open, in green (32), and naming the one namespace that
    // SetUp writes. It appears only when the verbosity is raised.
    std::string info_record(bool coloured) const {
        return "[TIME " + std::string(coloured ? "\x1b[32mINFO\x1b[0m " : "INFO ") +
               " quellmar_content::repository] Mounted content source " + content() +
               "/a.qra with namespaces [eor/cell]\n";
    }

    // googletest makes a new fixture object for each test, so no test sees the files of another.
    test_support::TempDir dir_;
};

// The records' times, which no test can know, as TIME.
std::string without_times(const std::string& text) {
    // Static, so the pattern is compiled once. It takes the opening bracket, a time in whole
    // seconds with its Z, and the space after it. A time in another format would stay in the text
    // and fail the comparison.
    static const std::regex kTime(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(text, kTime, "[TIME ");
}

// Starts from the shared child options and lays the case's variables on top, replacing any of the
// same name. An empty value is set as empty, not dropped, which EmptyNoColorIsUnset depends on.
ProcessOptions with_env(const std::map<std::string, std::string>& env, bool on_terminal) {
    ProcessOptions options = test_support::child_options();
    for (const auto& [name, value] : env)
        options.env[name] = value;
    options.stderr_on_terminal = on_terminal;
    options.time_limit_seconds = 120;
    return options;
}

// What reached standard error, wherever it went.
std::string stderr_of(const ProcessResult& result, bool on_terminal) {
    // The runner keeps the two apart: output to the pseudo-terminal is in terminal, output to the
    // pipe in err. Reading the wrong one would compare the wrong capture.
    return without_times(on_terminal ? result.terminal : result.err);
}

// The surroundings of one run, and whether its level words must be coloured.
struct ColourCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> options; // after the verb's own arguments
    bool on_terminal;
    bool coloured;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Failures then show the case's name.
void PrintTo(const ColourCase& c, std::ostream* out) {
    *out << c.name;
}

// Used by both suites below, so qra and posecat have to agree on every row. "--color always" and
// "never" decide alone, even on a pipe. Otherwise a non-empty NO_COLOR or TERM=dumb turns colour
// off, and after that it depends on whether standard error is a terminal. "auto" does not override
// NO_COLOR.
const std::vector<ColourCase> kColourCases = {
    {"TerminalIsColoured", {}, {}, true, true},
    {"PipeIsPlain", {}, {}, false, false},
    {"NoColorTurnsItOff", {{"NO_COLOR", "1"}}, {}, true, false},
    {"EmptyNoColorIsUnset", {{"NO_COLOR", ""}}, {}, true, true},
    {"DumbTerminalIsPlain", {{"TERM", "dumb"}}, {}, true, false},
    {"OtherTerminalIsColoured", {{"TERM", "xterm-256color"}}, {}, true, true},
    {"ColorAlwaysBeatsNoColor", {{"NO_COLOR", "1"}}, {"--color", "always"}, true, true},
    {"ColorAlwaysBeatsDumbTerminal", {{"TERM", "dumb"}}, {"--color=always"}, true, true},
    {"ColorAlwaysColoursAPipe", {}, {"--color", "always"}, false, true},
    {"ColorNeverOnTerminal", {}, {"--color", "never"}, true, false},
    {"ColorAutoKeepsNoColor", {{"NO_COLOR", "1"}}, {"--color", "auto"}, true, false},
};

// qra's warnings, which it shows by default; QRA_LOG_STYLE stands where POSECAT_LOG_STYLE does.
class QraColour : public ContentWithADamagedArchive,
                  public testing::WithParamInterface<ColourCase> {};

// Standard error is compared as a whole, so --no-progress is passed here, where it may be a
// terminal. The status is 0 although bad.qra was skipped, and the table on standard output is the
// same in every case.
TEST_P(QraColour, DecidesTheLevelWordsColour) {
    const ColourCase& c = GetParam();
    std::vector<std::string> args = {"ls", content(), "--no-progress"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run_process(QRA_PATH, args, with_env(c.env, c.on_terminal));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "NAMESPACE  ID                SIZE      STORED  FLAGS  ARCHIVE\n"
                          "eor/cell   0x00000001           3           3  --     a.qra\n");
    EXPECT_EQ(stderr_of(result, c.on_terminal), warning(c.coloured));
}

INSTANTIATE_TEST_SUITE_P(Cases, QraColour, testing::ValuesIn(kColourCases),
                         test_support::CaseName());

// posecat takes --color too, and its records follow the same rules.
class PosecatColour : public ContentWithADamagedArchive,
                      public testing::WithParamInterface<ColourCase> {};

// The fixture's archive has no chat pose table, so posecat fails with status 1 after logging its
// warning. That suits the test: the error report after the record must stay plain even when the
// level word is coloured.
TEST_P(PosecatColour, DecidesTheLevelWordsColour) {
    const ColourCase& c = GetParam();
    std::vector<std::string> args = {content()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::map<std::string, std::string> env = c.env;
    // Set on a copy of the case's variables, since the table is shared with qra. It asks for the
    // warnings that this test compares.
    env["POSECAT_LOG"] = "warn";
    const ProcessResult result = run_process(POSECAT_PATH, args, with_env(env, c.on_terminal));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(stderr_of(result, c.on_terminal),
              warning(c.coloured) +
                  "Error: failed to load chat pose table for soul emote catalog\n\nCaused by:\n"
                  "    Missing asset eor/portal:0x0E000007 (chat pose table) while reading client "
                  "data from " +
                  content() + ".\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, PosecatColour, testing::ValuesIn(kColourCases),
                         test_support::CaseName());

// The style variables say more than NO_COLOR, being the program's own, and --color beats them.
struct StyleVariableCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> options;
    // There is no field for the terminal, because these cases all run on one.
    bool coloured;
};

void PrintTo(const StyleVariableCase& c, std::ostream* out) {
    *out << c.name;
}

class QraStyleVariable : public ContentWithADamagedArchive,
                         public testing::WithParamInterface<StyleVariableCase> {};

// Goes without checking standard output, which QraColour already compares for the same command.
TEST_P(QraStyleVariable, StandsBetweenNoColorAndTheOption) {
    const StyleVariableCase& c = GetParam();
    std::vector<std::string> args = {"ls", content(), "--no-progress"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run_process(QRA_PATH, args, with_env(c.env, true));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(stderr_of(result, true), warning(c.coloured));
}

// "--color auto" does more than leave things alone: it sets aside QRA_LOG_STYLE=never and goes
// back to looking at the terminal, so that case is coloured. With NO_COLOR, as the table above
// shows, "auto" still ends up plain.
INSTANTIATE_TEST_SUITE_P(
    Cases, QraStyleVariable,
    testing::Values(
        StyleVariableCase{"NeverOnTerminal", {{"QRA_LOG_STYLE", "never"}}, {}, false},
        StyleVariableCase{
            "AlwaysBeatsNoColor", {{"QRA_LOG_STYLE", "always"}, {"NO_COLOR", "1"}}, {}, true},
        StyleVariableCase{
            "ColorNeverBeatsAlways", {{"QRA_LOG_STYLE", "always"}}, {"--color", "never"}, false},
        StyleVariableCase{
            "ColorAutoBeatsNever", {{"QRA_LOG_STYLE", "never"}}, {"--color", "auto"}, true}),
    test_support::CaseName());

// -q, -v and -vv beat QRA_LOG: errors only, info records, debug records.
struct VerbosityCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> options;
    // Whether the record of bad.qra must appear; the next field says the same for that of a.qra.
    bool warns;
    bool informs;
};

void PrintTo(const VerbosityCase& c, std::ostream* out) {
    *out << c.name;
}

class QraVerbosity : public ContentWithADamagedArchive,
                     public testing::WithParamInterface<VerbosityCase> {};

// Runs on a pipe, so the records are plain. Standard output must not change with the verbosity,
// since the records belong to standard error alone.
TEST_P(QraVerbosity, ChoosesTheRecordsShown) {
    const VerbosityCase& c = GetParam();
    std::vector<std::string> args = {"ls", content()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run_process(QRA_PATH, args, with_env(c.env, false));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "NAMESPACE  ID                SIZE      STORED  FLAGS  ARCHIVE\n"
                          "eor/cell   0x00000001           3           3  --     a.qra\n");
    // Put together in the order in which the records must arrive, the warning first. With -q it
    // stays empty, so nothing at all may be written.
    std::string expected;
    if (c.warns)
        expected += warning(false);
    if (c.informs)
        expected += info_record(false);
    EXPECT_EQ(without_times(result.err), expected);
}

// The comparison is exact, so the two cases that ask for debug records also require that listing
// this content logs none. VerboseBeatsQraLog starts from "off", which would hide even the warning
// if the variable won.
INSTANTIATE_TEST_SUITE_P(
    Cases, QraVerbosity,
    testing::Values(VerbosityCase{"WarningsByDefault", {}, {}, true, false},
                    VerbosityCase{"QuietShowsNoWarning", {}, {"-q"}, false, false},
                    VerbosityCase{"LongQuiet", {}, {"--quiet"}, false, false},
                    VerbosityCase{"QuietBeatsQraLog", {{"QRA_LOG", "info"}}, {"-q"}, false, false},
                    VerbosityCase{"VerboseShowsInfo", {}, {"-v"}, true, true},
                    VerbosityCase{
                        "VerboseBeatsQraLog", {{"QRA_LOG", "off"}}, {"--verbose"}, true, true},
                    VerbosityCase{"TwiceShowsDebugToo", {}, {"-vv"}, true, true},
                    VerbosityCase{"TwiceApart", {}, {"-v", "--verbose"}, true, true}),
    test_support::CaseName());

// The usage errors of the new options, as the parser words every other.
TEST(QraCommonOptions, RefuseWhatTheyDoNotTake) {
    // These runs need no content: status 2 comes from the parser, before the path "x" matters.
    const ProcessOptions options = with_env({}, false);
    const ProcessResult colour =
        run_process(QRA_PATH, {"ls", "x", "--color", "sometimes"}, options);
    EXPECT_EQ(colour.exit_status, 2);
    EXPECT_EQ(colour.out, "");
    EXPECT_EQ(colour.err, "error: invalid value 'sometimes' for '--color <WHEN>': expected "
                          "'auto', 'always' or 'never'\n\nFor more information, try '--help'.\n");
    // "-qv" is a cluster that stands for -q and -v together, and the message names both by their
    // long forms. Unlike the bad value above, this error includes the usage line, here that of the
    // verb.
    const ProcessResult both = run_process(QRA_PATH, {"verify", "x", "-qv"}, options);
    EXPECT_EQ(both.exit_status, 2);
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(both.err, "error: the argument '--quiet' cannot be used with '--verbose'\n\n"
                        "Usage: qra verify [OPTIONS] <PATH>...\n\n"
                        "For more information, try '--help'.\n");
}

} // namespace
} // namespace quellmar::tools
