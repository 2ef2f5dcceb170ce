/*
 * Checks the parsing of command lines whose first argument is a verb with its own options and
 * positionals. Most cases expect parse_verb_command_line to return its error side, which carries
 * the text, the output stream and the exit status with which the program should end. Help and
 * version requests come back that way too, with status 0. The last test covers lines that parse
 * and reads the values back by their ids.
 */
#include "quellmar/platform/command_line_verbs.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>

namespace quellmar::platform {
namespace {

// The two verbs cover opposite ends. "show" has a flag, a repeatable option, an option with a
// short name and a second positional that takes many values, while "count" has one positional and
// no options of its own.
VerbCommandDescription shelf() {
    return {
        .name = "shelf-tool",
        .version = "1.2.3",
        .about = "Look at shelves",
        .verbs = {
            {"show",
             {.about = "Show what a shelf holds",
              .positional = {.id = "shelf", .value_name = "SHELF", .help = "The shelf"},
              .options = {{.id = "all",
                           .value_name = "",
                           .help = "Every item",
                           .kind = ValueKind::flag,
                           .default_value = std::nullopt},
                          {.id = "tag",
                           .value_name = "TAG",
                           .help = "Only this tag",
                           .kind = ValueKind::text,
                           .default_value = std::nullopt,
                           .repeatable = true},
                          {.id = "output",
                           .value_name = "FILE",
                           .help = "Write there",
                           .kind = ValueKind::path,
                           .default_value = std::nullopt,
                           .short_name = 'o'}},
              .more_positionals = {{.id = "item",
                                    .value_name = "ITEM",
                                    .help = "Items to show",
                                    .kind = ValueKind::text,
                                    .many = true,
                                    .check = [](std::string_view v) -> std::optional<std::string> {
                                        // A returned text refuses the value and becomes the end of
                                        // the error message, after "invalid value 'xray' for
                                        // '<ITEM>...': ".
                                        if (v.starts_with("x"))
                                            return "items never start with x";
                                        // nullopt accepts the value.
                                        return std::nullopt;
                                    }}}}},
            {"count",
             {.about = "Count a shelf",
              .positional = {.id = "shelf", .value_name = "SHELF", .help = "The shelf"},
              .options = {}}},
        }};
}

// Expected from both "help show" and "show --help", so the two ways of asking must give identical
// text. The usage line names the program and the verb, and the labels are padded to the widest
// one, "-o, --output <FILE>".
const char* const kShowHelp = "Show what a shelf holds\n"
                              "\n"
                              "Usage: st show [OPTIONS] <SHELF> <ITEM>...\n"
                              "\n"
                              "Arguments:\n"
                              "  <SHELF>    The shelf\n"
                              "  <ITEM>...  Items to show\n"
                              "\n"
                              "Options:\n"
                              "      --all            Every item\n"
                              "      --tag <TAG>      Only this tag\n"
                              "  -o, --output <FILE>  Write there\n"
                              "  -h, --help           Print help\n"
                              "  -V, --version        Print version\n";

// The "help" row is added by the code under test, since shelf() doesn't define such a verb. It
// comes after the described verbs, which keep their order. "count" is the longest name, so the
// shorter ones get one more space.
const char* const kListHelp = "Look at shelves\n"
                              "\n"
                              "Usage: st <COMMAND>\n"
                              "\n"
                              "Commands:\n"
                              "  show   Show what a shelf holds\n"
                              "  count  Count a shelf\n"
                              "  help   Print the list of commands or the help of one\n"
                              "\n"
                              "Options:\n"
                              "  -h, --help     Print help\n"
                              "  -V, --version  Print version\n";

// One command line that must not parse into a verb, with the complete answer expected for it.
struct ExitCase {
    const char* name;
    std::vector<std::string> args; // after the program name "st"
    // Filled in the order stream, text, status, and compared as a whole, so a right text on the
    // wrong stream still fails.
    CommandLineExit exit;
};

class VerbExits : public testing::TestWithParam<ExitCase> {};

// Puts the program name in front, because the parser takes the first word as the program and looks
// for the verb after it.
TEST_P(VerbExits, AnswerWithThisTextStreamAndStatus) {
    std::vector<std::string> args{"st"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto parsed = parse_verb_command_line(shelf(), args);
    // Must stop the test here, since the next line reads the error, which exists only if parsing
    // failed.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().exit);
}

// In the cases below, help and version go to standard output with status 0, and usage errors go to
// standard error with status 2.
constexpr OutputStream kOut = OutputStream::standard_output;
constexpr OutputStream kErr = OutputStream::standard_error;

// "shwo" is close enough to "show" for a tip, but "zzz" is like none of the verbs and gets none.
// Errors found before a verb is known show the general usage line, later ones that of the verb. A
// value refused by its check is reported without any usage line: in "show s ok xray", "s" goes to
// the shelf, "ok" passes the check and "xray" is refused. The version line carries the described
// name "shelf-tool", not "st".
INSTANTIATE_TEST_SUITE_P(
    Cases, VerbExits,
    testing::Values(
        ExitCase{"help_lists_verbs", {"--help"}, {kOut, kListHelp, 0}},
        ExitCase{"help_verb_alone_lists_verbs", {"help"}, {kOut, kListHelp, 0}},
        ExitCase{"help_of_a_verb", {"help", "show"}, {kOut, kShowHelp, 0}},
        ExitCase{"verb_help_flag", {"show", "--help"}, {kOut, kShowHelp, 0}},
        ExitCase{"version", {"-V"}, {kOut, "shelf-tool 1.2.3\n", 0}},
        ExitCase{"no_verb",
                 {},
                 {kErr,
                  "error: 'st' requires a subcommand but one was not provided\n"
                  "  [subcommands: show, count, help]\n\nUsage: st <COMMAND>\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"unknown_verb_with_similar_name",
                 {"shwo", "a"},
                 {kErr,
                  "error: unrecognized subcommand 'shwo'\n\n"
                  "  tip: a similar subcommand exists: 'show'\n\nUsage: st <COMMAND>\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"help_of_unknown_verb",
                 {"help", "zzz"},
                 {kErr,
                  "error: unrecognized subcommand 'zzz'\n\nUsage: st <COMMAND>\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"missing_positionals_are_all_named",
                 {"show"},
                 {kErr,
                  "error: the following required arguments were not provided:\n  <SHELF>\n"
                  "  <ITEM>...\n\nUsage: st show [OPTIONS] <SHELF> <ITEM>...\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"flag_given_twice",
                 {"show", "s", "i", "--all", "--all"},
                 {kErr,
                  "error: the argument '--all' cannot be used multiple times\n\n"
                  "Usage: st show [OPTIONS] <SHELF> <ITEM>...\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"flag_with_value",
                 {"show", "s", "i", "--all=yes"},
                 {kErr,
                  "error: unexpected value 'yes' for '--all' found; no more were expected\n\n"
                  "Usage: st show [OPTIONS] <SHELF> <ITEM>...\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"value_check_refuses",
                 {"show", "s", "ok", "xray"},
                 {kErr,
                  "error: invalid value 'xray' for '<ITEM>...': items never start with x\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"second_positional_of_a_single_verb",
                 {"count", "a", "b"},
                 {kErr,
                  "error: unexpected argument 'b' found\n\nUsage: st count [OPTIONS] <SHELF>\n\n"
                  "For more information, try '--help'.\n",
                  2}}),
    test_support::CaseName());

// Options may stand between positionals, and an option's value may follow as the next word or
// after an equals sign.
TEST(VerbParse, TakesFlagsRepeatedOptionsShortOptionsAndManyPositionals) {
    const std::vector<std::string> args{"st",    "show",  "s1",    "--tag", "a",  "i1",
                                        "--all", "-oout", "--tag", "b",     "i2", "-o"};
    EXPECT_FALSE(parse_verb_command_line(shelf(), args)); // -o given twice, the last without value
    // Nearly the same words in a form that must parse: the value of -o is a word of its own, the
    // second tag uses "=", and the trailing -o is gone.
    const std::vector<std::string> good{"st",    "show", "s1",  "--tag",   "a", "i1",
                                        "--all", "-o",   "out", "--tag=b", "i2"};
    const auto parsed = parse_verb_command_line(shelf(), good);
    // Prints the parser's message if the line is refused, and stops before the result is read.
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->verb, "show");
    EXPECT_EQ(parsed->arguments.value("shelf"), "s1");
    // The first word that belongs to no option fills "shelf" and the rest go to "item", in order,
    // even though options stand between "i1" and "i2".
    EXPECT_EQ(parsed->arguments.values("item"), (std::vector<std::string>{"i1", "i2"}));
    // Both spellings add to the same list, in the order given.
    EXPECT_EQ(parsed->arguments.values("tag"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(parsed->arguments.flag("all"));
    EXPECT_EQ(parsed->arguments.value("output"), "out");
    const std::vector<std::string> plain{"st", "count", "s"};
    const auto counted = parse_verb_command_line(shelf(), plain);
    ASSERT_TRUE(counted);
    // "count" has no option "all", and asking for it gives false.
    EXPECT_FALSE(counted->arguments.flag("all"));
}

} // namespace
} // namespace quellmar::platform
