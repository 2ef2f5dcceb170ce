// SPDX-License-Identifier: MIT
#include "quellmar/cli/command_line.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>

namespace quellmar::cli {
namespace {

// Checks the help text, parsing and usage name of a command without verbs. The tests start from
// this one description, some with short options added by `flag_tool`, and pass argument lists
// whose first entry is the program name. A refused command line comes back as an error with the
// finished text for the user and, where checked, an exit status. The about text is empty and the
// default "+010" is an odd spelling on purpose, since both have their own expected results.
CommandDescription archive_tool() {
    return {
        .name = "archive-tool",
        .version = "2.3.4",
        .about = "",
        .positional = {.id = "archive", .value_name = "ARCHIVE_FILE", .help = "Archive to read"},
        .options = {{.id = "namespace-label",
                     .value_name = "LABEL",
                     .help = "Namespace to list",
                     .kind = ValueKind::text,
                     .default_value = std::nullopt},
                    {.id = "count",
                     .value_name = "N",
                     .help = "Entries to show",
                     .kind = ValueKind::unsigned_integer,
                     .default_value = "+010"}}};
}

TEST(HelpText, AlignsEachSectionToItsWidestLabelAndSkipsAnEmptyAbout) {
    // Options and arguments are aligned apart from each other. The widest option label,
    // "--namespace-label <LABEL>", is 25 characters, plus 4 for the place of a short form and 2
    // each for indent and gap, so help starts after 33 columns. The default is shown as written,
    // not as 10.
    EXPECT_EQ(help_text(archive_tool(), "at"),
              "Usage: at [OPTIONS] <ARCHIVE_FILE>\n"
              "\n"
              "Arguments:\n"
              "  <ARCHIVE_FILE>  Archive to read\n"
              "\n"
              "Options:\n"
              "      --namespace-label <LABEL>  Namespace to list\n"
              "      --count <N>                Entries to show [default: +010]\n"
              "  -h, --help                     Print help\n"
              "  -V, --version                  Print version\n");
}

TEST(HelpText, EndsWithTheDetailsAfterTheOptions) {
    CommandDescription command = archive_tool();
    command.details = "Rows say what they mean.\n\nAnd more.";
    const std::string help = help_text(command, "at");
    // Only the end is compared, which fixes one blank line before the details, keeps the one
    // inside them and adds a final newline that `details` lacks.
    EXPECT_TRUE(help.ends_with("  -V, --version                  Print version\n"
                               "\n"
                               "Rows say what they mean.\n"
                               "\n"
                               "And more.\n"))
        << help;
}

// No option is given, so `count` falls back to its default: the text stays "+010" while the number
// is 10, as the plus sign and the leading zero are accepted.
TEST(ParseCommandLine, DefaultTextGoesThroughValueParsingButKeepsItsText) {
    const std::vector<std::string> args{"at", "a.qra"};
    auto parsed = parse_command_line(archive_tool(), args);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value("count"), "+010");
    EXPECT_EQ(parsed->unsigned_value("count"), 10U);
    // An option without a default that was not given has no value at all, which differs from an
    // empty one.
    EXPECT_EQ(parsed->value("namespace-label"), std::nullopt);
    // The archive was given, but "a.qra" is not a number; asking for one yields nothing rather
    // than an error.
    EXPECT_EQ(parsed->unsigned_value("archive"), std::nullopt);
}

// The typed name matches the first 9 of the 15 characters of "namespace-label". That is a Jaro
// similarity of (9/9 + 9/15 + 1) / 3, about 0.87. A mere prefix is still not accepted as the
// option.
TEST(ParseCommandLine, SuggestsTheMostSimilarLongOption) {
    const std::vector<std::string> args{"at", "--namespace", "x"};
    auto parsed = parse_command_line(archive_tool(), args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, "error: unexpected argument '--namespace' found\n"
                                   "\n"
                                   "  tip: a similar argument exists: '--namespace-label'\n"
                                   "\n"
                                   "Usage: at [OPTIONS] <ARCHIVE_FILE>\n"
                                   "\n"
                                   "For more information, try '--help'.\n");
}

// A tool whose flags have short forms: -v repeatable, -q, and -o that takes a value.
CommandDescription flag_tool() {
    // Keeps the required positional and the two long options, so the short forms are tested next
    // to arguments that have none.
    CommandDescription command = archive_tool();
    command.options.push_back({.id = "verbose",
                               .value_name = "",
                               .help = "Log more",
                               .kind = ValueKind::flag,
                               .default_value = std::nullopt,
                               .repeatable = true,
                               .short_name = 'v'});
    command.options.push_back({.id = "quiet",
                               .value_name = "",
                               .help = "Log less",
                               .kind = ValueKind::flag,
                               .default_value = std::nullopt,
                               .short_name = 'q'});
    command.options.push_back({.id = "output",
                               .value_name = "FILE",
                               .help = "Where to write",
                               .kind = ValueKind::path,
                               .default_value = std::nullopt,
                               .short_name = 'o'});
    return command;
}

struct ShortFlagCase {
    const char* name;
    std::vector<std::string> args; // after the program name
    // How often the flag was given, in either form.
    std::size_t verbose;
    bool quiet;
    // Holds no value when the option is absent; a lone "-" is a value like others.
    std::optional<std::string> output;
};

class ShortFlags : public testing::TestWithParam<ShortFlagCase> {};

TEST_P(ShortFlags, AreTakenAloneOrInAClusterThatMayEndWithAValuedOption) {
    std::vector<std::string> args{"at"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto parsed = parse_command_line(flag_tool(), args);
    // Stops here on a refusal, because the lines below read a value that would not exist.
    ASSERT_TRUE(parsed) << parsed.error().text;
    // A repeatable flag stores one value for each time it is given, so the size of the list is the
    // count.
    EXPECT_EQ(parsed->values("verbose").size(), GetParam().verbose);
    EXPECT_EQ(parsed->flag("quiet"), GetParam().quiet);
    EXPECT_EQ(parsed->value("output"), GetParam().output);
    // Checked in each case, because an option that took too many or too few words would change
    // which word becomes the archive.
    EXPECT_EQ(parsed->value("archive"), "a.qra");
}

// In "-vofile", `v` takes no value, so reading goes on to `o`, which takes the rest, "file". In
// "-qo" nothing is left after `o`, so the next word is its value. Options may also follow the
// positional, as in "twice_apart".
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortFlags,
    testing::Values(ShortFlagCase{"one", {"-v", "a.qra"}, 1, false, std::nullopt},
                    ShortFlagCase{"twice_in_a_cluster", {"-vv", "a.qra"}, 2, false, std::nullopt},
                    ShortFlagCase{
                        "twice_apart", {"-v", "a.qra", "--verbose"}, 2, false, std::nullopt},
                    ShortFlagCase{"mixed", {"-qv", "a.qra"}, 1, true, std::nullopt},
                    ShortFlagCase{"then_a_value_attached", {"-vofile", "a.qra"}, 1, false, "file"},
                    ShortFlagCase{"then_a_value_after", {"-qo", "file", "a.qra"}, 0, true, "file"},
                    ShortFlagCase{"dash_is_a_value", {"-o", "-", "a.qra"}, 0, false, "-"}),
    test_support::CaseName());

// `v` is known and `x` is not, so the message names "-x" alone rather than the whole cluster
// "-vx".
TEST(ShortFlags, AnUnknownLetterInAClusterIsNamed) {
    const std::vector<std::string> args{"at", "-vx", "a.qra"};
    auto parsed = parse_command_line(flag_tool(), args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().exit_status, 2);
    EXPECT_TRUE(parsed.error().text.starts_with("error: unexpected argument '-x' found\n"))
        << parsed.error().text;
}

// The message uses the long name even though the short form was typed, and repeats within one
// cluster count as much as separate ones.
TEST(ShortFlags, AFlagThatIsNotRepeatableIsRefusedTwice) {
    const std::vector<std::string> args{"at", "-qq", "a.qra"};
    auto parsed = parse_command_line(flag_tool(), args);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().text.starts_with(
        "error: the argument '--quiet' cannot be used multiple times\n"))
        << parsed.error().text;
}

TEST(HelpText, ShowsAFlagsShortForm) {
    const std::string help = help_text(flag_tool(), "at");
    // Looks for the label only, since the width of the gap after it depends on the widest label in
    // the section.
    EXPECT_NE(help.find("  -v, --verbose "), std::string::npos) << help;
    EXPECT_NE(help.find("  -o, --output <FILE> "), std::string::npos) << help;
}

struct UsageNameCase {
    const char* name;
    std::string program;
    std::string expected;
};

class UsageName : public testing::TestWithParam<UsageNameCase> {};

TEST_P(UsageName, IsTheLastComponentOfTheProgramPath) {
    const std::vector<std::string> args{GetParam().program};
    EXPECT_EQ(usage_name(archive_tool(), args), GetParam().expected);
}

// A trailing slash or "/." is ignored, so "/opt/at/." still gives "at". When no usable last
// component is left, as for "/", ".", ".." or an empty name, the description's own name is used.
// The same holds for bytes that are not UTF-8: "\xC3" announces a second byte that never comes,
// while "\xC3\xA4" is a complete character.
INSTANTIATE_TEST_SUITE_P(Cases, UsageName,
                         testing::Values(UsageNameCase{"bare_name", "at", "at"},
                                         UsageNameCase{"relative", "./bin/at", "at"},
                                         UsageNameCase{"trailing_slash", "/opt/at/", "at"},
                                         UsageNameCase{"trailing_dot", "/opt/at/.", "at"},
                                         UsageNameCase{"root", "/", "archive-tool"},
                                         UsageNameCase{"current_directory", ".", "archive-tool"},
                                         UsageNameCase{"parent_directory", "/opt/..",
                                                       "archive-tool"},
                                         UsageNameCase{"empty", "", "archive-tool"},
                                         UsageNameCase{"not_utf8", "/opt/\xC3", "archive-tool"},
                                         UsageNameCase{"utf8", "/opt/\xC3\xA4t", "\xC3\xA4t"}),
                         test_support::CaseName());

} // namespace
} // namespace quellmar::cli
