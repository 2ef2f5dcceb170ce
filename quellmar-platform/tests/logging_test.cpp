// SPDX-License-Identifier: MIT
#include "quellmar/platform/logging.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

// Counts how often it is formatted, to show when a record's text is built.
struct CountedArgument {
    // Points at a counter in the test, which must outlive the log call that may format the
    // argument.
    int* formatted;
};

// Deriving from the string_view formatter brings in its parse(), so a plain "{}" in the format
// string works for this type as well.
template <> struct fmt::formatter<CountedArgument> : fmt::formatter<std::string_view> {
    auto format(const CountedArgument& argument, fmt::format_context& context) const {
        // format() is const, but the count sits behind the argument's pointer, so it can still be
        // raised.
        ++*argument.formatted;
        return fmt::formatter<std::string_view>::format("counted", context);
    }
};

namespace quellmar::platform::logging {
namespace {

constexpr std::string_view kRepository = "quellmar_content::repository";

// Group 1 holds the time without its bracket. The match ends after the space that follows the
// time, so its suffix begins at the level word.
const std::regex kTimePrefix(R"(^\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z) )");

// Gives the current second in the form that kTimePrefix captures, so that the two can be compared
// as strings.
std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // Fills the caller's own struct, where gmtime would return a pointer to storage shared by the
    // process.
    gmtime_r(&now, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", utc);
}

// `text` with the "[{time} " prefix of each record removed; fails the test when a line is
// neither a record nor an indented continuation.
std::string without_times(const std::string& text) {
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        // A continuation line carries no time, so it is kept with its indent for the test to
        // compare. An empty line of a message arrives here as four spaces and passes too.
        if (line.starts_with("    ")) {
            out += line + "\n";
            continue;
        }
        std::smatch match;
        // The failure is recorded without leaving the function, and the line is left out of the
        // result, so the remaining lines are still looked at.
        if (!std::regex_search(line, match, kTimePrefix)) {
            ADD_FAILURE() << "no time prefix in: " << line;
            continue;
        }
        // getline dropped the newline, so it is put back for the expected texts, which end their
        // lines with one.
        out += match.suffix().str() + "\n";
    }
    return out;
}

// Sends records and warnings to separate streams, so that a test can check one without the other.
// The logger is reached through free functions and outlives a test, so whatever init() sets stays
// in force until the next init().
class Logging : public testing::Test {
protected:
    // The defaults give uncoloured output, so expected texts need no escape codes unless a test
    // asks for a style.
    void configure(std::string_view filter, std::string_view style = "never",
                   bool on_terminal = false) {
        init(filter, style, records_, on_terminal, warnings_);
    }

    // Runs before the fixture's streams are destroyed. Without it the logger would still be set to
    // write to records_ and warnings_ after they are gone.
    void TearDown() override { init("", "never", std::cerr, false, std::cerr); }

    std::ostringstream records_;
    std::ostringstream warnings_;
};

TEST_F(Logging, RecordIsOneLineWithUtcTimeLevelTargetAndMessage) {
    configure("info");
    // The clock is read on both sides of the write, because the second may change in between. The
    // record's time must then equal one of the two readings.
    const std::string before = utc_now();
    write(kRepository, Level::Info,
          "Mounted content source content/a.qra with namespaces [eor/cell, eor/portal]");
    const std::string after = utc_now();

    const std::string line = records_.str();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, kTimePrefix)) << line;
    EXPECT_TRUE(match[1] == before || match[1] == after) << match[1];
    // Two spaces follow INFO: one pads the word to five characters, the other separates it from
    // the target.
    EXPECT_EQ(match.suffix().str(), "INFO  quellmar_content::repository] Mounted content source "
                                    "content/a.qra with namespaces [eor/cell, eor/portal]\n");
}

TEST_F(Logging, LaterLinesOfAMessageAreIndentedByFour) {
    configure("warn");
    write(kRepository, Level::Warn,
          "Could not open QRA archive a.qra: Binary read error: \nfirst\n\nlast");
    // The empty line between "first" and "last" is indented as well and becomes four spaces, so a
    // reader of the log can still tell that it belongs to the record. The space after "error:"
    // stays.
    EXPECT_EQ(without_times(records_.str()),
              "WARN  quellmar_content::repository] Could not open QRA archive a.qra: Binary read "
              "error: \n    first\n    \n    last\n");
}

TEST_F(Logging, ControlCharactersOfAMessageAreEscaped) {
    configure("warn");
    write(kRepository, Level::Warn, "Could not open QRA archive a\x1b[2J\r.qra\nnext\tline");
    // A control byte becomes a backslash, x and two upper-case hex digits: byte 0x1b turns into
    // \x1B, a carriage return into \x0D and a tab into \x09. The newline is the exception, since
    // it starts an indented continuation line.
    EXPECT_EQ(without_times(records_.str()),
              "WARN  quellmar_content::repository] Could not open QRA archive a\\x1B[2J\\x0D.qra\n"
              "    next\\x09line\n");
}

TEST_F(Logging, WriteDropsRecordsTheFilterHides) {
    // An empty filter falls back to errors alone, so the warning is dropped and the error gets
    // through.
    configure("");
    write(kRepository, Level::Warn, "hidden");
    write(kRepository, Level::Error, "shown");
    EXPECT_EQ(without_times(records_.str()), "ERROR quellmar_content::repository] shown\n");
}

TEST_F(Logging, FormattedRecordIsBuiltOnlyWhenEnabled) {
    configure("warn");
    int formatted = 0;
    log(kRepository, Level::Info, "joined [{}]", CountedArgument{&formatted});
    // A count of 0 shows that the level is checked before the text is built, so a hidden record
    // costs no formatting of its arguments.
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(records_.str(), "");

    log(kRepository, Level::Warn, "joined [{}]", CountedArgument{&formatted});
    // Exactly 1, so the text is not built a second time for the write.
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(without_times(records_.str()),
              "WARN  quellmar_content::repository] joined [counted]\n");
}

TEST_F(Logging, InitialisingAgainReplacesFilterAndDestination) {
    configure("trace");
    write(kRepository, Level::Debug, "first");

    std::ostringstream second_records;
    // The new filter and the new stream take effect together: Debug passed under "trace" but is
    // dropped under "error", and the later error goes to second_records, leaving records_ as it
    // was.
    init("error", "never", second_records, false, warnings_);
    write(kRepository, Level::Debug, "dropped");
    write(kRepository, Level::Error, "second");

    EXPECT_EQ(without_times(records_.str()), "DEBUG quellmar_content::repository] first\n");
    EXPECT_EQ(without_times(second_records.str()), "ERROR quellmar_content::repository] second\n");
}

struct LevelCase {
    const char* name;
    Level level;
    // The level word with its padding, so "WARN " ends in a space.
    std::string plain;
    // The reset code comes before the padding: in "\x1b[33mWARN\x1b[0m " the last space lies
    // outside the colour.
    std::string styled;
};

// The test body gives the logger streams that are its own locals, so the logger is pointed back at
// std::cerr once the body has ended.
class LevelWord : public testing::TestWithParam<LevelCase> {
protected:
    void TearDown() override { init("", "never", std::cerr, false, std::cerr); }
};

TEST_P(LevelWord, IsUpperCasePaddedToFiveAndColouredAlone) {
    const LevelCase& c = GetParam();
    std::ostringstream plain;
    std::ostringstream styled;
    std::ostringstream warnings;
    // Both passes use the "trace" filter, so that even the most verbose level is written, and both
    // are off a terminal, so the style word alone decides the colour.
    init("trace", "never", plain, false, warnings);
    write("posecat", c.level, "message");
    init("trace", "always", styled, false, warnings);
    write("posecat", c.level, "message");

    EXPECT_EQ(without_times(plain.str()), c.plain + " posecat] message\n");
    EXPECT_EQ(without_times(styled.str()), c.styled + " posecat] message\n");
}

// The codes 31 to 35 are the standard ANSI foreground colours, and 0 resets them.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelWord,
    testing::Values(LevelCase{"ErrorInRed", Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
                    LevelCase{"WarnInYellow", Level::Warn, "WARN ", "\x1b[33mWARN\x1b[0m "},
                    LevelCase{"InfoInGreen", Level::Info, "INFO ", "\x1b[32mINFO\x1b[0m "},
                    LevelCase{"DebugInBlue", Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
                    LevelCase{"TraceInMagenta", Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"}),
    test_support::CaseName());

struct FilterCase {
    const char* name;
    // Comma-separated directives, in one of three forms: a level, a target, or target=level.
    std::string_view spec;
    std::string_view target;
    Level level;
    bool enabled;
};

// Logging already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class Filter : public Logging, public testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, DecidesWhichRecordsAreWritten) {
    const FilterCase& c = GetParam();
    configure(c.spec);
    // Asks enabled() directly, without writing a record.
    EXPECT_EQ(enabled(c.target, c.level), c.enabled);
}

// The longest matching target decides, wherever it stands in the list. With
// "quellmar_content=off,quellmar_content::repository=debug", a Debug record of the repository
// module is enabled, while an Error of quellmar_content::soul_emote falls under "off". For one
// target given twice the later directive counts, and a target that nothing matches keeps the
// default of errors alone.
INSTANTIATE_TEST_SUITE_P(
    Directives, Filter,
    testing::Values(
        FilterCase{"UnsetWritesErrors", "", kRepository, Level::Error, true},
        FilterCase{"UnsetHidesWarnings", "", kRepository, Level::Warn, false},
        FilterCase{"BareLevelEnablesItForEveryTarget", "info", "posecat", Level::Info, true},
        FilterCase{"BareLevelHidesMoreVerboseLevels", "info", kRepository, Level::Debug, false},
        FilterCase{"LevelsIgnoreCase", "INFO", kRepository, Level::Info, true},
        FilterCase{"TargetLevelIgnoresCase", "quellmar_content=WaRn", kRepository, Level::Warn,
                   true},
        FilterCase{"TargetCoversModulesBelowIt", "quellmar_content=warn", kRepository, Level::Warn,
                   true},
        FilterCase{"TargetLevelHidesMoreVerboseLevels", "quellmar_content=warn", kRepository,
                   Level::Info, false},
        FilterCase{"TargetCoversItself", "quellmar_content=trace", "quellmar_content", Level::Trace,
                   true},
        FilterCase{"PrefixMustEndAtModuleSeparator", "quellmar_content=trace", "quellmar_content_x",
                   Level::Info, false},
        FilterCase{"MoreSpecificTargetWins",
                   "quellmar_content=off,quellmar_content::repository=debug", kRepository,
                   Level::Debug, true},
        FilterCase{"MoreSpecificTargetWinsWhateverTheOrder",
                   "quellmar_content::repository=debug,quellmar_content=off", kRepository,
                   Level::Debug, true},
        FilterCase{"LessSpecificTargetStillCoversSiblings",
                   "quellmar_content=off,quellmar_content::repository=debug",
                   "quellmar_content::soul_emote", Level::Error, false},
        FilterCase{"LaterDirectiveForSameTargetWins",
                   "quellmar_content=trace,quellmar_content=warn", kRepository, Level::Info, false},
        FilterCase{"BareTargetEnablesEveryLevel", "quellmar_content", kRepository, Level::Trace,
                   true},
        FilterCase{"OtherTargetsKeepErrorDefault", "quellmar_dat=trace", kRepository, Level::Error,
                   true},
        FilterCase{"OtherTargetsHideWarningsByDefault", "quellmar_dat=trace", kRepository,
                   Level::Warn, false},
        FilterCase{"OffSilencesErrors", "off", kRepository, Level::Error, false},
        FilterCase{"WhitespaceAroundDirectivesIsIgnored", " warn , quellmar_content = trace ",
                   kRepository, Level::Trace, true},
        FilterCase{"EmptyDirectivesAreSkipped", ",,info,", kRepository, Level::Info, true},
        FilterCase{"ValidDirectivesSurviveAMalformedOne", "quellmar_content=loud,info", kRepository,
                   Level::Info, true},
        FilterCase{"OnlyMalformedDirectivesWriteErrors", "=info", kRepository, Level::Error, true},
        FilterCase{"OnlyMalformedDirectivesHideWarnings", "=info", kRepository, Level::Warn,
                   false}),
    test_support::CaseName());

struct WarningCase {
    const char* name;
    std::string_view spec;
    // The whole warning output, one line for a malformed directive, or empty when the spec is
    // accepted.
    std::string warnings;
};

class FilterWarning : public Logging, public testing::WithParamInterface<WarningCase> {};

TEST_P(FilterWarning, ReportsEachMalformedDirective) {
    configure(GetParam().spec);
    // Reading the spec is enough to produce the warnings; no record is written here.
    EXPECT_EQ(warnings_.str(), GetParam().warnings);
}

// A bare word is accepted whatever it says, because one that is no level is taken as a target.
// Malformed are an unknown or absent level after the equals sign, an absent target before it, and
// a second equals sign. Empty directives between commas are skipped without a warning.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterWarning,
    testing::Values(
        WarningCase{"ValidDirectivesWarnNothing", "info,quellmar_content,,quellmar_dat=TRACE,off",
                    ""},
        WarningCase{"UnknownLevelAfterEquals", "quellmar_content=loud",
                    "warning: invalid logging spec 'quellmar_content=loud', ignoring it\n"},
        WarningCase{"MissingLevelAfterEquals", "quellmar_content=",
                    "warning: invalid logging spec 'quellmar_content=', ignoring it\n"},
        WarningCase{"EmptyTargetBeforeEquals", "=info",
                    "warning: invalid logging spec '=info', ignoring it\n"},
        WarningCase{"MoreThanOneEquals", "quellmar_content=info=debug",
                    "warning: invalid logging spec 'quellmar_content=info=debug', ignoring it\n"},
        WarningCase{"DirectiveIsShownTrimmed", "  a=loud  ",
                    "warning: invalid logging spec 'a=loud', ignoring it\n"},
        WarningCase{"EachMalformedDirectiveInOrder", "b=c=d,info,a=loud",
                    "warning: invalid logging spec 'b=c=d', ignoring it\n"
                    "warning: invalid logging spec 'a=loud', ignoring it\n"}),
    test_support::CaseName());

struct StyleCase {
    const char* name;
    std::string_view style;
    bool on_terminal;
    bool styled;
};

class Style : public Logging, public testing::WithParamInterface<StyleCase> {};

TEST_P(Style, DecidesWhetherTheLevelIsColoured) {
    const StyleCase& c = GetParam();
    // The "error" filter lets the one Error record through, so the style and the terminal flag are
    // all that vary between cases.
    configure("error", c.style, c.on_terminal);
    write("posecat", Level::Error, "message");
    EXPECT_EQ(without_times(records_.str()),
              std::string(c.styled ? "\x1b[31mERROR\x1b[0m" : "ERROR") + " posecat] message\n");
}

// "always" and "never" override the terminal flag. "auto" follows it, and so do an empty value and
// an unknown word.
INSTANTIATE_TEST_SUITE_P(
    Values, Style,
    testing::Values(StyleCase{"AlwaysStylesOffTerminal", "always", false, true},
                    StyleCase{"NeverIsPlainOnTerminal", "never", true, false},
                    StyleCase{"AutoStylesOnTerminal", "auto", true, true},
                    StyleCase{"AutoIsPlainOffTerminal", "auto", false, false},
                    StyleCase{"UnsetMeansAuto", "", true, true},
                    StyleCase{"OtherValueMeansAutoOnTerminal", "sometimes", true, true},
                    StyleCase{"OtherValueMeansAutoOffTerminal", "sometimes", false, false},
                    StyleCase{"StyleWordsIgnoreCase", "ALWAYS", false, true}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform::logging
