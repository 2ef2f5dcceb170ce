// SPDX-License-Identifier: MIT
#include "quellmar/cli/command_line_verbs.hpp"
#include "quellmar/test_support/case_name.hpp"

#include <gtest/gtest.h>

namespace quellmar::cli {
namespace {

// Checks command lines whose first word picks a verb, and later in the file ones where a group
// comes before the verb. This description has two plain verbs; `shelf_with_boxes` copies it and
// adds a group. Tables of `ExitCase` hold the command lines that end the program, with the stream,
// text and status they must produce, and separate tests read the arguments of accepted ones. Help
// and version requests count as such endings too, so the parser reports them through its error
// side with status 0.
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
                                        // Called with a value of `item`. A returned text means
                                        // refusal and is put after "invalid value 'xray' for
                                        // '<ITEM>...': " in the message, so it has to read well
                                        // there.
                                        if (v.starts_with("x"))
                                            return "items never start with x";
                                        // No text means that the value is accepted.
                                        return std::nullopt;
                                    }}}}},
            {"count",
             {.about = "Count a shelf",
              .positional = {.id = "shelf", .value_name = "SHELF", .help = "The shelf"},
              .options = {}}},
        }};
}

// Expected from both `help show` and `show --help`, so the two ways must agree to the byte. The
// widest label, "-o, --output <FILE>", is 19 characters and sets the column for the options. A
// repeatable option such as `--tag` gets no mark, unlike the positional that takes many values.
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

// The `help` row is not in the description; the parser adds it after the declared verbs. The usage
// line has no [OPTIONS], even though -h and -V are listed below it.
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

// Used for both the plain verbs and the group, which differ only in the description that is
// parsed.
struct ExitCase {
    const char* name;
    std::vector<std::string> args; // after the program name "st"
    // Filled in the order stream, text, status, and compared as a whole.
    CommandLineExit exit;
};

class VerbExits : public testing::TestWithParam<ExitCase> {};

// Each case must end without parsed arguments, even the ones that succeed with status 0.
TEST_P(VerbExits, AnswerWithThisTextStreamAndStatus) {
    std::vector<std::string> args{"st"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto parsed = parse_verb_command_line(shelf(), args);
    // Has to come before the comparison, because `error()` may only be read when there is no
    // value.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().exit);
}

// Requested output, such as help and the version, goes here with status 0.
constexpr OutputStream kOut = OutputStream::standard_output;
// Usage errors go here with status 2.
constexpr OutputStream kErr = OutputStream::standard_error;

// "shwo" is "show" with two letters swapped, a Jaro similarity of (1 + 1 + 3/4) / 3, about 0.92,
// so a tip is given; "zzz" shares no letter with a verb and gets none. The cases about `--all`
// also give the shelf and an item, so that no missing argument gets in the way. A refused value is
// the one error here without a usage line. `count` shows [OPTIONS] although it declares none, as
// help and version remain.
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

TEST(VerbParse, TakesFlagsRepeatedOptionsShortOptionsAndManyPositionals) {
    const std::vector<std::string> args{"st",    "show",  "s1",    "--tag", "a",  "i1",
                                        "--all", "-oout", "--tag", "b",     "i2", "-o"};
    EXPECT_FALSE(parse_verb_command_line(shelf(), args)); // -o given twice, the last without value
    // Options and positionals are mixed here: the first free word is the shelf, and the later
    // ones, "i1" and "i2", are items even with options between them. The words after `--tag` and
    // `-o` are their values and do not count as free.
    const std::vector<std::string> good{"st",    "show", "s1",  "--tag",   "a", "i1",
                                        "--all", "-o",   "out", "--tag=b", "i2"};
    const auto parsed = parse_verb_command_line(shelf(), good);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->verb, "show");
    EXPECT_EQ(parsed->arguments.value("shelf"), "s1");
    EXPECT_EQ(parsed->arguments.values("item"), (std::vector<std::string>{"i1", "i2"}));
    // Both ways of giving a value, as the next word and after "=", add to the same list in the
    // order they were typed.
    EXPECT_EQ(parsed->arguments.values("tag"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(parsed->arguments.flag("all"));
    EXPECT_EQ(parsed->arguments.value("output"), "out");
    const std::vector<std::string> plain{"st", "count", "s"};
    const auto counted = parse_verb_command_line(shelf(), plain);
    ASSERT_TRUE(counted);
    // `count` has no option `all`; asking for it answers false rather than failing.
    EXPECT_FALSE(counted->arguments.flag("all"));
}

} // namespace
} // namespace quellmar::cli

namespace quellmar::cli {
namespace {

// shelf-tool with a group: `st box pack BOX --label L` and `st box open BOX`.
VerbCommandDescription shelf_with_boxes() {
    // Works on a copy, so the plain verbs keep their places before the group in help texts and in
    // the list of leaf verbs.
    VerbCommandDescription command = shelf();
    // The group's own description has only an about text; its positional stays empty because the
    // arguments belong to the verbs inside. `label` is an option that must be given. The conflict
    // between `all` and `lid` is declared on `all` alone, and that is enough for it to be found
    // when `--lid` comes first on the command line.
    command.verbs.push_back({"box",
                             {.about = "Handle boxes", .positional = {}, .options = {}},
                             {{"pack",
                               {.about = "Pack a box",
                                .positional = {.id = "box", .value_name = "BOX", .help = "The box"},
                                .options = {{.id = "label",
                                             .value_name = "L",
                                             .help = "Its label",
                                             .kind = ValueKind::text,
                                             .default_value = std::nullopt,
                                             .required = true}}}},
                              {"open",
                               {.about = "Open a box",
                                .positional = {.id = "box", .value_name = "BOX", .help = "The box"},
                                .options = {{.id = "all",
                                             .value_name = "",
                                             .help = "Every lid",
                                             .kind = ValueKind::flag,
                                             .default_value = std::nullopt,
                                             .conflicts_with = {"lid"}},
                                            {.id = "lid",
                                             .value_name = "LID",
                                             .help = "Only this lid",
                                             .kind = ValueKind::text,
                                             .default_value = std::nullopt}}}}}});
    return command;
}

// The usage line and the list are those of the group: the top-level verbs are left out, and the
// group gets a `help` row of its own.
const char* const kBoxHelp = "Handle boxes\n"
                             "\n"
                             "Usage: st box <COMMAND>\n"
                             "\n"
                             "Commands:\n"
                             "  pack  Pack a box\n"
                             "  open  Open a box\n"
                             "  help  Print the list of commands or the help of one\n"
                             "\n"
                             "Options:\n"
                             "  -h, --help     Print help\n"
                             "  -V, --version  Print version\n";

// A required option is spelled out in the usage line after [OPTIONS] and before the positional,
// while in the option list it looks like an optional one.
const char* const kPackHelp = "Pack a box\n"
                              "\n"
                              "Usage: st box pack [OPTIONS] --label <L> <BOX>\n"
                              "\n"
                              "Arguments:\n"
                              "  <BOX>  The box\n"
                              "\n"
                              "Options:\n"
                              "      --label <L>  Its label\n"
                              "  -h, --help       Print help\n"
                              "  -V, --version    Print version\n";

// Separate from `VerbExits` because the description is fixed in the test body. The plain cases
// therefore run without a group present.
class GroupExits : public testing::TestWithParam<ExitCase> {};

TEST_P(GroupExits, AnswerWithThisTextStreamAndStatus) {
    std::vector<std::string> args{"st"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // Parses with the group added; the steps are otherwise those of the plain verb cases.
    const auto parsed = parse_verb_command_line(shelf_with_boxes(), args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().exit);
}

// The help of `pack` can be asked for in three ways, `help box pack`, `box help pack` and `box
// pack -h`, and all must give the same text. Errors inside the group speak of it alone: "st box"
// in the message and usage, and `pack`, `open` and `help` as the choices. "pakc" is compared with
// the verbs of the group and suggests `pack`. In the conflict case the message names `--all`
// first, although `--lid` was typed before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupExits,
    testing::Values(
        ExitCase{"group_help_flag", {"box", "--help"}, {kOut, kBoxHelp, 0}},
        ExitCase{"help_of_a_group", {"help", "box"}, {kOut, kBoxHelp, 0}},
        ExitCase{"help_of_a_verb_in_a_group", {"help", "box", "pack"}, {kOut, kPackHelp, 0}},
        ExitCase{"help_inside_a_group", {"box", "help", "pack"}, {kOut, kPackHelp, 0}},
        ExitCase{"verb_in_a_group_help_flag", {"box", "pack", "-h"}, {kOut, kPackHelp, 0}},
        ExitCase{"group_without_its_verb",
                 {"box"},
                 {kErr,
                  "error: 'st box' requires a subcommand but one was not provided\n"
                  "  [subcommands: pack, open, help]\n\nUsage: st box <COMMAND>\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"unknown_verb_in_a_group",
                 {"box", "pakc"},
                 {kErr,
                  "error: unrecognized subcommand 'pakc'\n\n"
                  "  tip: a similar subcommand exists: 'pack'\n\nUsage: st box <COMMAND>\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"options_that_conflict",
                 {"box", "open", "b1", "--lid", "top", "--all"},
                 {kErr,
                  "error: the argument '--all' cannot be used with '--lid <LID>'\n\n"
                  "Usage: st box open [OPTIONS] <BOX>\n\n"
                  "For more information, try '--help'.\n",
                  2}},
        ExitCase{"required_option_missing",
                 {"box", "pack", "b1"},
                 {kErr,
                  "error: the following required arguments were not provided:\n"
                  "  --label <L>\n\nUsage: st box pack [OPTIONS] --label <L> <BOX>\n\n"
                  "For more information, try '--help'.\n",
                  2}}),
    test_support::CaseName());

TEST(VerbGroupParse, NamesTheVerbAfterItsGroup) {
    const std::vector<std::string> args{"st", "box", "pack", "b1", "--label", "fragile"};
    const auto parsed = parse_verb_command_line(shelf_with_boxes(), args);
    ASSERT_TRUE(parsed);
    // The group and the verb are joined by one space, so code that acts on the verb has to compare
    // with "box pack", not "pack".
    EXPECT_EQ(parsed->verb, "box pack");
    // The positional has the same name as the group, and the lookup still finds the typed value
    // "b1".
    EXPECT_EQ(parsed->arguments.value("box"), "b1");
    EXPECT_EQ(parsed->arguments.value("label"), "fragile");
}

TEST(VerbGroupParse, LeafVerbsPutAGroupsVerbsInItsPlace) {
    // Kept in a local variable so that it lives through the loop, which reaches the verbs through
    // `->`.
    const VerbCommandDescription command = shelf_with_boxes();
    std::vector<std::string> names;
    // Name and about text are joined into one string, so a name paired with the wrong verb fails
    // the comparison too.
    for (const auto& [name, verb] : leaf_verbs(command))
        names.push_back(name + ":" + verb->command.about);
    // The group has no entry of its own, so "Handle boxes" is missing. Its verbs stand where it
    // stood, in the order declared, under the same joined names that parsing reports.
    EXPECT_EQ(names,
              (std::vector<std::string>{"show:Show what a shelf holds", "count:Count a shelf",
                                        "box pack:Pack a box", "box open:Open a box"}));
}

} // namespace
} // namespace quellmar::cli
