// SPDX-License-Identifier: MIT
#include "posecat/cli.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace quellmar::tools {
namespace {

using cli::CommandLineExit;
using cli::OutputStream;

// Compared byte for byte, so a change to the help screen has to be made here too. The lower-case
// program name occurs once, in the usage line, and help_for relies on that.
const std::string posecat_help =
    "Inspect the resolved soul-emote catalog from mounted QRA content\n"
    "\n"
    "Usage: posecat [OPTIONS] <PATH>\n"
    "\n"
    "Arguments:\n"
    "  <PATH>  QRA directory or single QRA archive to inspect\n"
    "\n"
    "Options:\n"
    "      --token <TOKEN>  Optional soul-emote token to resolve directly, "
    "such as wave\n"
    "      --limit <LIMIT>  Limit the number of rows printed for full catalog "
    "output [default: 50]\n"
    "      --color <WHEN>   When to colour the log records: auto, always or never; beats "
    "NO_COLOR and POSECAT_LOG_STYLE\n"
    "  -h, --help           Print help\n"
    "  -V, --version        Print version\n";

// Starts with the blank line that separates it from the message, so the expected texts below can
// append it directly.
const std::string usage = "\n\nUsage: posecat [OPTIONS] <PATH>";
// Closes the error texts; the single newline at the end is the one that ends the whole output.
const std::string try_help = "\n\nFor more information, try '--help'.\n";

// Puts the program name in front of the arguments, where argv[0] would stand, because parse_cli
// takes the whole vector and not just what follows the name.
[[nodiscard]] tl::expected<Cli, CommandLineExit> parse(std::string program,
                                                       std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), std::move(program));
    return parse_cli(arguments);
}

// For tests in which the program name plays no part in the result.
[[nodiscard]] tl::expected<Cli, CommandLineExit> parse(std::vector<std::string> arguments) {
    return parse("posecat", std::move(arguments));
}

// Uses EXPECT and not ASSERT because googletest's ASSERT macros can only return from a void
// function. If the parse succeeds against expectation, the failure is recorded and a default-made
// exit comes back, so the caller's comparison still runs and no absent error is read.
CommandLineExit parse_exit(std::string program, std::vector<std::string> arguments) {
    auto result = parse(std::move(program), std::move(arguments));
    EXPECT_FALSE(result.has_value());
    return result ? CommandLineExit{} : result.error();
}

// Swaps the first "posecat", 7 characters long, for the expected name: "qc" gives "Usage: qc
// [OPTIONS] <PATH>". The search is case-sensitive, so POSECAT_LOG_STYLE in the --color line stays
// as it is, as it must under a renamed program.
std::string help_for(std::string_view usage_name) {
    std::string text = posecat_help;
    text.replace(text.find("posecat"), 7, usage_name);
    return text;
}

// One command line that asks for help or the version, with the exact text it has to print.
struct RequestCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected_stdout;
};

class HelpAndVersion : public testing::TestWithParam<RequestCase> {};

// Compares the stream, the text and the status 0 in one go. The program is given as a full path
// while the expected help says just "posecat", so the cases also check that the directory is left
// out of the usage line.
TEST_P(HelpAndVersion, PrintsOnStandardOutputAndSucceeds) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(parse_exit("/usr/bin/posecat", c.arguments),
              (CommandLineExit{OutputStream::standard_output, c.expected_stdout, 0}));
}

// Arguments are judged from left to right and the first request for help or version ends the
// parse. So "-h --bogus" prints help although "--bogus" is unknown, and "-hV" prints help while
// "-Vh" prints the version. A missing path is only noticed after all arguments, which is why
// "--token wave -h" is still help. The reverse orders, such as "--bogus --help", stand among the
// UsageErrors cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelpAndVersion,
    testing::Values(
        RequestCase{"short_help_without_path", {"-h"}, posecat_help},
        RequestCase{"long_help_shows_the_same_screen", {"--help"}, posecat_help},
        RequestCase{
            "help_after_complete_arguments", {"content", "--limit", "3", "--help"}, posecat_help},
        RequestCase{"help_before_an_unknown_argument", {"-h", "--bogus"}, posecat_help},
        RequestCase{"help_wins_over_missing_path", {"--token", "wave", "-h"}, posecat_help},
        RequestCase{"first_flag_of_a_cluster_decides", {"-hV"}, posecat_help},
        RequestCase{"short_version", {"-V"}, "quellmar-tools 0.1.0\n"},
        RequestCase{"long_version", {"content", "--version"}, "quellmar-tools 0.1.0\n"},
        RequestCase{"version_first_in_a_cluster", {"-Vh"}, "quellmar-tools 0.1.0\n"}),
    test_support::CaseName());

// A program name as the process receives it, and the name that the usage line must then show.
struct ProgramNameCase {
    const char* name;
    std::string program;
    std::string usage_name;
};

class ProgramName : public testing::TestWithParam<ProgramNameCase> {};

// Checks the name in the two places where it is printed, the help screen and a usage error, and
// then that the version line keeps "quellmar-tools" whatever the program is called.
TEST_P(ProgramName, NamesTheUsageLineButNotTheVersion) {
    const ProgramNameCase& c = GetParam();
    EXPECT_EQ(parse_exit(c.program, {"--help"}).text, help_for(c.usage_name));
    EXPECT_EQ(parse_exit(c.program, {}).text,
              "error: the following required arguments were not provided:\n  <PATH>\n\nUsage: " +
                  c.usage_name + " [OPTIONS] <PATH>" + try_help);
    EXPECT_EQ(parse_exit(c.program, {"-V"}).text, "quellmar-tools 0.1.0\n");
}

// The usage line takes the last component of the path, so "/usr/local/bin/qc" shows as "qc". A
// name that is not valid UTF-8 or is empty falls back to "quellmar-tools". The literal with \xFF
// is split because a hexadecimal escape takes every hex digit that follows: unsplit, the "ca" of
// "cat" would become part of the escape.
INSTANTIATE_TEST_SUITE_P(Cases, ProgramName,
                         testing::Values(ProgramNameCase{"plain", "posecat", "posecat"},
                                         ProgramNameCase{"renamed_in_a_directory",
                                                         "/usr/local/bin/qc", "qc"},
                                         ProgramNameCase{"not_utf8",
                                                         "/opt/pose\xFF"
                                                         "cat",
                                                         "quellmar-tools"},
                                         ProgramNameCase{"empty", "", "quellmar-tools"}),
                         test_support::CaseName());

// Calls parse_cli directly, since the parse helpers put a program name in front. With an empty
// vector there is no element 0 to read, and the parser must still report the missing path under
// the fallback name.
TEST(ParseCli, WithoutEvenAProgramNameUsesTheCommandName) {
    auto result = parse_cli({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "error: the following required arguments were not provided:\n  <PATH>\n\n"
              "Usage: quellmar-tools [OPTIONS] <PATH>" +
                  try_help);
}

// A command line that the parser must refuse, with the complete message expected for it.
struct UsageErrorCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected_stderr;
};

class UsageErrors : public testing::TestWithParam<UsageErrorCase> {};

// Status 2 sets a usage error apart from the status 0 of help and version. Comparing the whole
// exit also catches a right message sent to the wrong stream.
TEST_P(UsageErrors, PrintOnStandardErrorWithStatusTwo) {
    const UsageErrorCase& c = GetParam();
    EXPECT_EQ(parse_exit("posecat", c.arguments),
              (CommandLineExit{OutputStream::standard_error, c.expected_stderr, 2}));
}

// Built from usage and try_help, which must stay defined above it: strings at namespace scope in
// one file are constructed in the order of their definitions, and reading one too early would be
// undefined behaviour.
std::string missing_path =
    "error: the following required arguments were not provided:\n  <PATH>" + usage + try_help;

// Takes the argument as the help shows it, with its placeholder, such as "--token <TOKEN>" or
// "<PATH>". This message goes straight to the help hint, without the usage line that unexpected()
// adds.
std::string value_required(std::string_view argument) {
    return "error: a value is required for '" + std::string(argument) + "' but none was supplied" +
           try_help;
}

// Quotes the value exactly as given, so an empty one shows as ''. Like value_required, it has no
// usage line.
std::string invalid_limit(std::string_view value, std::string_view reason) {
    return "error: invalid value '" + std::string(value) +
           "' for '--limit <LIMIT>': " + std::string(reason) + try_help;
}

// Puts the parts in the order message, tip, usage, help hint.
std::string unexpected(std::string_view argument, std::string_view tip) {
    std::string text = "error: unexpected argument '" + std::string(argument) + "' found";
    // An empty tip leaves out the whole paragraph, blank line included. The cases for a second
    // positional argument need this form.
    if (!tip.empty()) {
        text += "\n\n  tip: " + std::string(tip);
    }
    return text + usage + try_help;
}

// For "-x" this gives "to pass '-x' as a value, use '-- -x'". The argument appears twice, so both
// places have to change together.
std::string pass_as_value_tip(std::string_view argument) {
    return "to pass '" + std::string(argument) + "' as a value, use '-- " + std::string(argument) +
           "'";
}

// Does not name the offending argument, so one text serves both the token and the limit case.
const std::string invalid_utf8 =
    "error: invalid UTF-8 was detected in one or more arguments" + usage + try_help;
// The reason shared by the limits that hold a character which is no digit, or a sign without
// digits.
const std::string invalid_digit = "invalid digit found in string";

// The first problem from the left wins, and the missing path comes last: "--limit" alone reports
// the missing value. A joined "--limit=-1" reaches the number check, while a separate "-1" is
// refused as an unknown argument. 18446744073709551616 is 2^64, one more than 64 bits hold; with a
// stray letter, the bad digit is reported before the size. An unknown option loses its "=1" in the
// message, and a near miss such as "--limt" gets the similar name as its tip. A lone \xC3 is an
// unfinished UTF-8 sequence, reported before the number check.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    testing::Values(
        UsageErrorCase{"no_arguments", {}, missing_path},
        UsageErrorCase{"only_options", {"--token", "wave", "--limit", "3"}, missing_path},
        UsageErrorCase{"empty_path", {""}, value_required("<PATH>")},
        UsageErrorCase{
            "empty_path_noticed_before_a_later_help", {"", "--help"}, value_required("<PATH>")},
        UsageErrorCase{
            "token_last_without_value", {"content", "--token"}, value_required("--token <TOKEN>")},
        UsageErrorCase{
            "limit_last_without_value", {"content", "--limit"}, value_required("--limit <LIMIT>")},
        UsageErrorCase{"missing_value_comes_before_missing_path",
                       {"--limit"},
                       value_required("--limit <LIMIT>")},
        UsageErrorCase{"option_followed_by_option",
                       {"--token", "--limit", "3", "content"},
                       value_required("--token <TOKEN>")},
        UsageErrorCase{
            "option_followed_by_help", {"--token", "-h"}, value_required("--token <TOKEN>")},
        UsageErrorCase{"option_followed_by_double_dash",
                       {"--token", "--", "content"},
                       value_required("--token <TOKEN>")},
        UsageErrorCase{"limit_empty_after_equals",
                       {"content", "--limit="},
                       invalid_limit("", "cannot parse integer from empty string")},
        UsageErrorCase{"limit_empty_value",
                       {"content", "--limit", ""},
                       invalid_limit("", "cannot parse integer from empty string")},
        UsageErrorCase{
            "limit_negative_joined", {"content", "--limit=-1"}, invalid_limit("-1", invalid_digit)},
        UsageErrorCase{
            "limit_lone_plus", {"content", "--limit", "+"}, invalid_limit("+", invalid_digit)},
        UsageErrorCase{
            "limit_lone_minus", {"content", "--limit=-"}, invalid_limit("-", invalid_digit)},
        UsageErrorCase{"limit_two_plus_signs",
                       {"content", "--limit", "++7"},
                       invalid_limit("++7", invalid_digit)},
        UsageErrorCase{"limit_trailing_letter",
                       {"content", "--limit", "7x"},
                       invalid_limit("7x", invalid_digit)},
        UsageErrorCase{"limit_hexadecimal",
                       {"content", "--limit", "0x10"},
                       invalid_limit("0x10", invalid_digit)},
        UsageErrorCase{"limit_leading_space",
                       {"content", "--limit", " 7"},
                       invalid_limit(" 7", invalid_digit)},
        UsageErrorCase{"limit_digit_separator",
                       {"content", "--limit", "1_000"},
                       invalid_limit("1_000", invalid_digit)},
        UsageErrorCase{
            "limit_one_above_the_largest",
            {"content", "--limit", "18446744073709551616"},
            invalid_limit("18446744073709551616", "number too large to fit in target type")},
        UsageErrorCase{"limit_bad_digit_outranks_size",
                       {"content", "--limit", "99999999999999999999x"},
                       invalid_limit("99999999999999999999x", invalid_digit)},
        UsageErrorCase{"limit_value_checked_before_a_later_help",
                       {"--limit", "x", "--help"},
                       invalid_limit("x", invalid_digit)},
        UsageErrorCase{"limit_twice",
                       {"content", "--limit", "1", "--limit", "2"},
                       "error: the argument '--limit <LIMIT>' cannot be used multiple times" +
                           usage + try_help},
        UsageErrorCase{"token_twice",
                       {"--token=a", "content", "--token", "b"},
                       "error: the argument '--token <TOKEN>' cannot be used multiple times" +
                           usage + try_help},
        UsageErrorCase{"unknown_long_option",
                       {"content", "--bogus"},
                       unexpected("--bogus", pass_as_value_tip("--bogus"))},
        UsageErrorCase{"unknown_long_option_shown_without_its_value",
                       {"content", "--bogus=1"},
                       unexpected("--bogus", pass_as_value_tip("--bogus"))},
        UsageErrorCase{"misspelled_long_option",
                       {"content", "--limt", "3"},
                       unexpected("--limt", "a similar argument exists: '--limit'")},
        UsageErrorCase{
            "unknown_short_flag", {"content", "-x"}, unexpected("-x", pass_as_value_tip("-x"))},
        UsageErrorCase{"unknown_short_flag_first_in_cluster",
                       {"-xh"},
                       unexpected("-x", pass_as_value_tip("-x"))},
        UsageErrorCase{"negative_limit_as_its_own_argument",
                       {"content", "--limit", "-1"},
                       unexpected("-1", pass_as_value_tip("-1"))},
        UsageErrorCase{"unknown_argument_before_help",
                       {"--bogus", "--help"},
                       unexpected("--bogus", pass_as_value_tip("--bogus"))},
        UsageErrorCase{"second_positional", {"content", "more"}, unexpected("more", "")},
        UsageErrorCase{"second_positional_after_double_dash",
                       {"content", "--", "--limit"},
                       unexpected("--limit", "")},
        UsageErrorCase{"help_with_a_value",
                       {"--help=yes"},
                       "error: unexpected value 'yes' for '--help' found; no more were expected" +
                           usage + try_help},
        UsageErrorCase{"token_not_utf8", {"content", "--token", "wa\xFFve"}, invalid_utf8},
        UsageErrorCase{"limit_not_utf8", {"content", "--limit=\xC3"}, invalid_utf8}),
    test_support::CaseName());

// Arguments that must parse, with the value of each field afterwards.
struct SuccessCase {
    const char* name;
    std::vector<std::string> arguments;
    // Kept as a string, not a filesystem path, so that the comparison is made on bytes.
    std::string path;
    // No value means that --token was not given; an empty string means that it was given empty.
    // The cases rely on the difference.
    std::optional<std::string> token;
    std::uint64_t limit;
};

class Successes : public testing::TestWithParam<SuccessCase> {};

// Checks all three fields in each case, so an option that disturbs another one is caught as well.
TEST_P(Successes, GiveTheParsedCommandLine) {
    const SuccessCase& c = GetParam();
    auto cli = parse(c.arguments);
    // Has to be an ASSERT: the lines below dereference the result, which is undefined when it
    // holds an error. The parser's message is added to the failure.
    ASSERT_TRUE(cli) << cli.error().text;
    // Path equality compares components, so "a//b" would equal "a/b"; native() compares the exact
    // characters.
    EXPECT_EQ(cli->path.native(), c.path);
    EXPECT_EQ(cli->token, c.token);
    EXPECT_EQ(cli->limit, c.limit);
}

// 18446744073709551615 is 2^64 - 1, the largest limit. "+7" and "007" both give 7, and 0 is
// accepted. Only the first equals sign splits, so "--token=a=b" gives "a=b". After "--" an option
// name is taken as the path, and a lone "-" is an ordinary value. An empty token is allowed
// although an empty path is an error. The path may hold bytes that are not UTF-8, while a token
// may not. Its literal is split after \xFE because the "a" that follows is a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Successes,
    testing::Values(
        SuccessCase{"path_only_takes_the_default_limit", {"content"}, "content", std::nullopt, 50},
        SuccessCase{"options_before_the_path",
                    {"--token", "wave", "--limit", "3", "content"},
                    "content",
                    "wave",
                    3},
        SuccessCase{"options_around_the_path",
                    {"--limit", "3", "content", "--token", "wave"},
                    "content",
                    "wave",
                    3},
        SuccessCase{
            "joined_values", {"--token=wave", "--limit=3", "content"}, "content", "wave", 3},
        SuccessCase{"joined_value_keeps_later_equals_signs",
                    {"content", "--token=a=b"},
                    "content",
                    "a=b",
                    50},
        SuccessCase{"double_dash_makes_an_option_name_the_path",
                    {"--", "--limit"},
                    "--limit",
                    std::nullopt,
                    50},
        SuccessCase{"double_dash_after_options",
                    {"--limit", "3", "--", "-content"},
                    "-content",
                    std::nullopt,
                    3},
        SuccessCase{"lone_dash_is_a_path", {"-"}, "-", std::nullopt, 50},
        SuccessCase{"lone_dash_is_a_token", {"--token", "-", "content"}, "content", "-", 50},
        SuccessCase{
            "limit_with_plus_sign", {"content", "--limit", "+7"}, "content", std::nullopt, 7},
        SuccessCase{
            "limit_with_leading_zeros", {"content", "--limit", "007"}, "content", std::nullopt, 7},
        SuccessCase{"limit_zero", {"content", "--limit", "0"}, "content", std::nullopt, 0},
        SuccessCase{"limit_largest",
                    {"content", "--limit", "18446744073709551615"},
                    "content",
                    std::nullopt,
                    18446744073709551615U},
        SuccessCase{
            "empty_token_as_its_own_argument", {"--token", "", "content"}, "content", "", 50},
        SuccessCase{"empty_token_joined", {"--token=", "content"}, "content", "", 50},
        SuccessCase{"token_with_multibyte_text",
                    {"content", "--token", "w\xC3\xA4ve"},
                    "content",
                    "w\xC3\xA4ve",
                    50},
        SuccessCase{"path_bytes_kept_exactly",
                    {"dir/\xFF\xFE"
                     "a.qra"},
                    "dir/\xFF\xFE"
                    "a.qra",
                    std::nullopt,
                    50}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::tools
