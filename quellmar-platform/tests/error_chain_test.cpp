// SPDX-License-Identifier: MIT
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::platform {
namespace {

using Causes = std::vector<std::string>;

// With no context added, the whole text is the message and the list of causes stays empty.
TEST(ErrorChain, FormattedMessageHasNoCause) {
    const ErrorChain error = ErrorChain::msg("unknown soul emote token: wavee");
    EXPECT_EQ(error.message(), "unknown soul emote token: wavee");
    EXPECT_TRUE(error.causes().empty());
}

TEST(ErrorChain, ContextLinesStackOutermostFirst) {
    // Each context() call makes its text the new message and puts the former message at the front
    // of the causes. After the first call the only cause is the File ID line; after the second,
    // the parse line stands before it.
    const ErrorChain error = ErrorChain::from_links("File ID 0E000007 not found in provider", {})
                                 .context("failed to parse chat pose table")
                                 .context("failed to load chat pose table for soul emote catalog");
    EXPECT_EQ(error.message(), "failed to load chat pose table for soul emote catalog");
    EXPECT_EQ(error.causes(), (Causes{"failed to parse chat pose table",
                                      "File ID 0E000007 not found in provider"}));
}

TEST(ErrorChain, LinksKeepTheirOrderBehindAddedContext) {
    // The chain starts with one cause already in place. Adding context moves the "IO error"
    // message in front of it, so both lines stay, even though the second repeats the end of the
    // first.
    const ErrorChain error = ErrorChain::from_links("IO error: failed to fill whole buffer",
                                                    {"failed to fill whole buffer"})
                                 .context("failed to load chat pose table for soul emote catalog");
    EXPECT_EQ(error.causes(),
              (Causes{"IO error: failed to fill whole buffer", "failed to fill whole buffer"}));
}

TEST(ErrorChain, ContextOnACopyLeavesTheOriginalAlone) {
    // The original is a named constant that is used again afterwards, so context() has to build
    // its result from a copy of it. Comparing it with a freshly made chain shows that it gained
    // neither a new message nor a cause.
    const ErrorChain inner = ErrorChain::msg("QRA archive x.qra exposes no namespaces.");
    const ErrorChain outer = inner.context("failed to open QRA path x.qra");
    EXPECT_EQ(inner, ErrorChain::msg("QRA archive x.qra exposes no namespaces."));
    EXPECT_EQ(outer.causes(), Causes{"QRA archive x.qra exposes no namespaces."});
}

// One input chain and the exact text expected for it, down to the last line feed. The causes are
// listed outermost first, as from_links takes them.
struct ReportCase {
    const char* name;
    std::string message;
    Causes causes;
    std::string report;
};

class FailureReport : public testing::TestWithParam<ReportCase> {};

// Builds the chain directly from its links, so a case can hold text with line feeds or control
// characters and any number of causes without going through context().
TEST_P(FailureReport, RendersTheChain) {
    const ReportCase& c = GetParam();
    EXPECT_EQ(render_failure_report(ErrorChain::from_links(c.message, c.causes)), c.report);
}

Causes eleven_causes() {
    Causes causes;
    // Eleven causes take the index from 0 to 10, the shortest list that reaches two digits and so
    // shows how the numbers line up.
    for (int i = 0; i < 11; ++i)
        causes.push_back("cause " + std::to_string(i));
    return causes;
}

// The shape of a reader error's backtrace: a leading line feed and two trailing ones.
const std::string kBacktrace = "\n \u257a\u2501 Backtrace \u2501\u2578\n\n"
                               " 0: Error: failed to fill whole buffer\n"
                               "     at quellmar-dat/src/archive.cpp:10\n"
                               "\n \u257a\u2501\u2578\n\n";

// A lone cause is indented by four spaces and has no number. Numbered causes put the index in five
// columns followed by a colon and a space, so later lines need seven spaces: "   10: " is as wide
// as "    0: ". Blank lines keep that indent, which is why the backtrace, with its leading line
// feed and two trailing ones, starts with an empty first line and ends in two lines of spaces.
// Line feeds survive while other control characters are escaped; the explicit length 42 keeps the
// text after the embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReport,
    testing::Values(
        ReportCase{"NoCauseIsOneLine",
                   "unknown soul emote token: wavee",
                   {},
                   "Error: unknown soul emote token: wavee\n"},
        ReportCase{"EmptyMessageStillEndsTheLine", "", {}, "Error: \n"},
        ReportCase{"SingleCauseIsIndentedByFour",
                   "failed to open QRA path x.qra",
                   {"Could not open QRA archive x.qra: Invalid magic for format: QRA"},
                   "Error: failed to open QRA path x.qra\n"
                   "\n"
                   "Caused by:\n"
                   "    Could not open QRA archive x.qra: Invalid magic for format: QRA\n"},
        ReportCase{"TwoCausesAreNumberedFromZero",
                   "failed to load chat pose table for soul emote catalog",
                   {"IO error: failed to fill whole buffer", "failed to fill whole buffer"},
                   "Error: failed to load chat pose table for soul emote catalog\n"
                   "\n"
                   "Caused by:\n"
                   "    0: IO error: failed to fill whole buffer\n"
                   "    1: failed to fill whole buffer\n"},
        ReportCase{"IndexIsRightAlignedInFiveColumns", "outer", eleven_causes(),
                   "Error: outer\n\nCaused by:\n"
                   "    0: cause 0\n    1: cause 1\n    2: cause 2\n    3: cause 3\n"
                   "    4: cause 4\n    5: cause 5\n    6: cause 6\n    7: cause 7\n"
                   "    8: cause 8\n    9: cause 9\n   10: cause 10\n"},
        ReportCase{"SingleCauseLaterLinesIndentedByFour",
                   "outer",
                   {"first\nsecond\nthird"},
                   "Error: outer\n\nCaused by:\n    first\n    second\n    third\n"},
        ReportCase{"NumberedCauseLaterLinesIndentedBySeven",
                   "outer",
                   {"first\nsecond", "next"},
                   "Error: outer\n\nCaused by:\n    0: first\n       second\n    1: next\n"},
        ReportCase{
            "OuterMessageLaterLinesNotIndented", "first\nsecond", {}, "Error: first\nsecond\n"},
        ReportCase{"ControlCharactersFromOutsideAreEscaped",
                   std::string("failed to open QRA directory nope\x1b[8m\r\0end", 42),
                   {"bad label a\u0085b\x7f"},
                   "Error: failed to open QRA directory nope\\x1B[8m\\x0D\\x00end\n\nCaused by:\n"
                   "    bad label a\\u{0085}b\\x7F\n"},
        ReportCase{"BlankLineInsideCauseHoldsTheIndent",
                   "outer",
                   {"first\n\nthird"},
                   "Error: outer\n\nCaused by:\n    first\n    \n    third\n"},
        ReportCase{"BacktraceCauseKeepsItsBlankLinesIndented",
                   "failed to load chat pose table for soul emote catalog",
                   {"failed to parse chat pose table", kBacktrace},
                   "Error: failed to load chat pose table for soul emote catalog\n"
                   "\n"
                   "Caused by:\n"
                   "    0: failed to parse chat pose table\n"
                   "    1: \n"
                   "        \u257a\u2501 Backtrace \u2501\u2578\n"
                   "       \n"
                   "        0: Error: failed to fill whole buffer\n"
                   "            at quellmar-dat/src/archive.cpp:10\n"
                   "       \n"
                   "        \u257a\u2501\u2578\n"
                   "       \n"
                   "       \n"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::platform
