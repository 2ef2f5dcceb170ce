// SPDX-License-Identifier: MIT
#include "quellmar/cli/command_line_docs.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the man pages and the bash, zsh and fish completion scripts made from two sample
// descriptions, one with verbs and one without. Most checks look for fragments of the generated
// text, so layout outside those fragments can change freely. The bash script is also run in a real
// bash, with the words typed so far put where bash would put them, and its offers are compared
// exactly. The samples carry awkward characters on purpose, so a change to their texts also
// changes what the escaping checks cover.
ValuedOption flag(std::string id, std::string help) {
    return {.id = std::move(id),
            .value_name = "",
            .help = std::move(help),
            .kind = ValueKind::flag,
            .default_value = std::nullopt};
}

// Holds one option for each way a value can be completed: a flag takes none, `tag` is free text
// and offers nothing, `output` offers files and `sort` offers its two choices. The brackets and
// the apostrophe in the help of `all` are there for the quoting rules: zsh needs both escaped,
// fish only the apostrophe, and a man page neither. `tag` may repeat, which zsh marks with a
// leading "*", and `item` takes many values.
CommandDescription show_command() {
    return {.about = "Show what a shelf holds",
            .positional = {.id = "shelf", .value_name = "SHELF", .help = "The shelf"},
            .options = {flag("all", "Every item [even hidden] isn't skipped"),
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
                         .short_name = 'o'},
                        {.id = "sort",
                         .value_name = "BY",
                         .help = "Order by",
                         .kind = ValueKind::text,
                         .default_value = std::nullopt,
                         .choices = {"name", "size"}}},
            .more_positionals = {{.id = "item",
                                  .value_name = "ITEM",
                                  .help = "Items to show",
                                  .kind = ValueKind::text,
                                  .many = true}}};
}

// Only `count` has details, and they mix a paragraph of two lines with an indented example. The
// man page must keep the line break inside the paragraph, start a new paragraph at the blank line
// and set the indented line unfilled.
VerbCommandDescription shelf() {
    return {.name = "shelf-tool",
            .version = "1.2.3",
            .about = "Look at shelves",
            .verbs = {{"show", show_command()},
                      {"count",
                       {.about = "Count a shelf",
                        .positional = {.id = "shelf", .value_name = "SHELF", .help = "The shelf"},
                        .options = {flag("json", "Write JSON")},
                        .details = "Counts what it finds,\nhidden items too.\n\nLike this:\n"
                                   "  st count top\n"}}}};
}

// A command without verbs. Its about text begins with a dot, which roff would read as a request at
// the start of a line, and the positional's help holds a backslash, roff's escape character. The
// pages must therefore show "\&." and "\e".
CommandDescription lamp() {
    return {.name = "lamp-tool",
            .version = "0.9",
            .about = ".Light a lamp",
            .positional = {.id = "lamp", .value_name = "LAMP", .help = "Lamp file with \\ in it"},
            .options = {{.id = "limit",
                         .value_name = "LIMIT",
                         .help = "At most this many",
                         .kind = ValueKind::unsigned_integer,
                         .default_value = "50"}}};
}

struct DocCase {
    const char* name;
    std::string text;
    // Each fragment must occur somewhere in the text; their order in this list is not checked.
    // Order is fixed only inside a fragment that spans several lines.
    std::vector<std::string> fragments;
};

class GeneratedDocs : public ::testing::TestWithParam<DocCase> {};

TEST_P(GeneratedDocs, HoldsEveryArgumentInTheShellsSyntax) {
    for (const std::string& fragment : GetParam().fragments) {
        // EXPECT rather than ASSERT, so one run reports all the missing fragments of a case.
        EXPECT_THAT(GetParam().text, HasSubstr(fragment));
    }
}

// The program name "st" differs from the description's "shelf-tool", so the page shows which one
// goes where: usage lines say "st", while the version in the title line says "shelf-tool 1.2.3".
// The examples put plain text both before and after indented lines, to show that the unfilled
// block is closed again.
const ManPageText kShelfText{
    .program = "st",
    .sections = {
        {"Exit status", "0  done\n\n2  usage error"},
        {"Examples", "Show a shelf:\n  st show top\n  st count --json top\nThat is all."}}};

// The help "isn't skipped" shows the quoting: zsh ends the quoted string, adds an escaped
// apostrophe and opens it again, while fish escapes it inside the quotes. A path value becomes
// `_files` in zsh and `-r -F` in fish, free text becomes an empty action or `-x`, and choices are
// listed. In the man page, hyphens in options and examples are escaped, and section titles are put
// in capitals. A description given in the page text takes the place of the about text under
// DESCRIPTION.
INSTANTIATE_TEST_SUITE_P(
    CommandLineDocs, GeneratedDocs,
    ::testing::Values(
        DocCase{"man_page_of_verbs",
                man_page(shelf(), kShelfText),
                {".TH ST 1 \"\" \"shelf-tool 1.2.3\" \"User Commands\"\n.SH NAME\nst \\- Look at "
                 "shelves\n",
                 ".SS \"st show\"\nShow what a shelf holds\n.PP\nst show [OPTIONS] <SHELF> "
                 "<ITEM>...\n",
                 ".TP\n\\fI<ITEM>...\\fR\nItems to show\n",
                 ".TP\n\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fI<FILE>\\fR\nWrite there\n",
                 ".TP\n\\fB\\-\\-all\\fR\nEvery item [even hidden] isn't skipped\n",
                 ".SS \"st count\"\nCount a shelf\n", ".SS \"st help\"\n",
                 // A verb's details follow its options, in its own subsection.
                 ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrint version\n.PP\nCounts what it "
                 "finds,\nhidden items too.\n.PP\nLike this:\n.nf\nst count top\n.fi\n.SS "
                 "\"st help\"\n",
                 ".SH EXIT STATUS\n.PP\n0  done\n.PP\n2  usage error\n",
                 ".SH EXAMPLES\n.PP\nShow a shelf:\n.nf\nst show top\nst count \\-\\-json "
                 "top\n.fi\nThat "
                 "is all.\n"}},
        DocCase{"man_page_of_a_command",
                man_page(lamp(), {.program = "lamp"}),
                {".SH NAME\nlamp \\- \\&.Light a lamp\n",
                 ".SH SYNOPSIS\nlamp [OPTIONS] <LAMP>\n.SH DESCRIPTION\n\\&.Light a lamp\n",
                 ".SH ARGUMENTS\n.TP\n\\fI<LAMP>\\fR\nLamp file with \\e in it\n",
                 "\\fB\\-\\-limit\\fR \\fI<LIMIT>\\fR\nAt most this many [default: 50]\n",
                 "\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrint version\n"}},
        DocCase{"man_page_with_a_description",
                man_page(lamp(), {.program = "lamp",
                                  .description = "Lights the lamp.\n\nFor example:\n  lamp -x"}),
                {".SH DESCRIPTION\n.PP\nLights the lamp.\n.PP\nFor example:\n.nf\nlamp \\-x\n.fi\n"
                 ".SH ARGUMENTS\n"}},
        DocCase{"bash_of_verbs",
                completion_script(shelf(), "st", Shell::bash),
                {"compgen -W \"show count help\" -- \"$cur\"",
                 "compgen -W \"-h --help -V --version\" -- \"$cur\"",
                 "        help)\n            if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
                 "                mapfile -t COMPREPLY < <(compgen -W \"show count\"",
                 "        show)\n            case \"$prev\" in\n"
                 "                --output|-o)\n                    _quellmar_complete_files\n",
                 "                --tag)\n                    return ;;\n",
                 "compgen -W \"--all --tag --output -o --sort -h --help -V --version\"",
                 "                --sort)\n                    mapfile -t COMPREPLY < <(compgen -W "
                 "\"name size\" -- \"$cur\")\n",
                 "complete -F _st st\n"}},
        DocCase{"bash_of_a_command",
                completion_script(lamp(), "lamp", Shell::bash),
                {"    case \"$prev\" in\n        --limit)\n            return ;;\n",
                 "compgen -W \"--limit -h --help -V --version\"",
                 "    else\n        _quellmar_complete_files\n", "complete -F _lamp lamp\n"}},
        DocCase{"zsh_of_verbs",
                completion_script(shelf(), "st", Shell::zsh),
                {"#compdef st\n", "_st_show() {\n    _arguments -S \\\n",
                 "'--all[Every item \\[even hidden\\] isn'\\''t skipped]' \\\n",
                 "'*--tag[Only this tag]:TAG: ' \\\n",
                 "'(-o --output)'{-o,--output}'[Write there]:FILE:_files' \\\n",
                 "'--sort[Order by]:BY:(name size)' \\\n",
                 "':SHELF:_files' \\\n        '*:ITEM: '\n",
                 "        'show:Show what a shelf holds'\n", "        'count:Count a shelf'\n",
                 "                count) _st_count ;;\n", "_st \"$@\"\n"}},
        DocCase{"zsh_of_a_command",
                completion_script(lamp(), "lamp", Shell::zsh),
                {"#compdef lamp\n", "'--limit[At most this many]:LIMIT: ' \\\n", "':LAMP:_files'\n",
                 "_lamp \"$@\"\n"}},
        DocCase{"fish_of_verbs",
                completion_script(shelf(), "st", Shell::fish),
                {"complete -c st -f\n",
                 "complete -c st -n __fish_use_subcommand -a show -d 'Show what a shelf holds'\n",
                 "complete -c st -n '__fish_seen_subcommand_from help' -a 'show count'\n",
                 "complete -c st -n '__fish_seen_subcommand_from show' -s o -l output -r -F -d "
                 "'Write there'\n",
                 "complete -c st -n '__fish_seen_subcommand_from show' -l all -d 'Every item "
                 "[even hidden] isn\\'t skipped'\n",
                 "complete -c st -n '__fish_seen_subcommand_from show' -l tag -x -d 'Only this "
                 "tag'\n",
                 "complete -c st -n '__fish_seen_subcommand_from show' -l sort -x -a 'name size' "
                 "-d 'Order by'\n",
                 "complete -c st -n '__fish_seen_subcommand_from count' -F\n"}},
        DocCase{"fish_of_a_command",
                completion_script(lamp(), "lamp", Shell::fish),
                {"complete -c lamp -l limit -x -d 'At most this many'\n",
                 "complete -c lamp -s V -l version -d 'Print version'\n",
                 "complete -c lamp -F\n"}}),
    test_support::CaseName{});

// The fragment cases can only show that something is present, so the absence of verb sections
// needs its own test.
TEST(CommandLineDocs, ManPageOfACommandHasNoVerbSections) {
    const std::string page = man_page(lamp(), {.program = "lamp"});
    EXPECT_THAT(page, Not(HasSubstr(".SH COMMANDS")));
    EXPECT_THAT(page, Not(HasSubstr(".SS")));
}

// Runs the bash completion of the shelf command for the words typed so far (the last one is
// being completed) and returns what it offers, one per line.
std::string bash_offers(const std::string& words) {
    // The directory has to outlive the pipe, because bash reads the script from it while the
    // output is being collected.
    const test_support::TempDir dir;
    const std::string script = completion_script(shelf(), "st", Shell::bash);
    const auto path =
        dir.write("st.bash", {reinterpret_cast<const std::uint8_t*>(script.data()), script.size()});
    // The single quotes keep the shell started by popen from expanding `$` and `${...}`, which are
    // meant for the inner bash. For that reason `words` must not hold a single quote itself.
    // COMP_CWORD is the index of the last word, so "st show --" gives 2. The steps are joined by
    // `&&`, so nothing is listed after a failed one, and `2>&1` puts bash's own messages into the
    // result, where they break the comparison.
    const std::string command = "bash --norc --noprofile -c 'source \"" + path.string() +
                                "\" && COMP_WORDS=(" + words +
                                ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _st && for w in "
                                "\"${COMPREPLY[@]}\"; do echo \"$w\"; done' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // No case expects this text, so the failure shows up in the comparison.
        return "popen failed";
    }
    std::array<char, 256> buffer{};
    // A line longer than 255 characters arrives in pieces, which appending joins again.
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        output += buffer.data();
    }
    ::pclose(pipe);
    return output;
}

struct BashCase {
    const char* name;
    // Pasted into a bash array as it stands, so an empty last word has to be written as "" to
    // count as a word.
    std::string words;
    // One offer per line, each ending in a newline; an empty string means that nothing may be
    // offered.
    std::string offers;
};

class BashCompletion : public ::testing::TestWithParam<BashCase> {};

TEST_P(BashCompletion, OffersWhatTheCommandAccepts) {
    EXPECT_EQ(bash_offers(GetParam().words), GetParam().offers);
}

// The offers are filtered by the word being completed: "co" leaves only `count`, and "--" drops
// -o, -h and -V from the options of `show`. A word after an option that takes a value is completed
// as that value, so `--sort s` gives "size" and `--tag` gives nothing. After `help`, the verb
// `help` itself is no longer offered. The order is that of the description, with the built-in
// options last.
INSTANTIATE_TEST_SUITE_P(
    CommandLineDocs, BashCompletion,
    ::testing::Values(BashCase{"verbs", "st \"\"", "show\ncount\nhelp\n"},
                      BashCase{"verbs_by_prefix", "st co", "count\n"},
                      BashCase{"options_before_a_verb", "st -", "-h\n--help\n-V\n--version\n"},
                      BashCase{"verbs_after_help", "st help \"\"", "show\ncount\n"},
                      BashCase{"options_of_a_verb", "st show --",
                               "--all\n--tag\n--output\n--sort\n"
                               "--help\n--version\n"},
                      BashCase{"choices_of_a_value", "st show --sort \"\"", "name\nsize\n"},
                      BashCase{"choices_by_prefix", "st show --sort s", "size\n"},
                      BashCase{"nothing_for_a_text_value", "st show --tag \"\"", ""},
                      BashCase{"options_of_another_verb", "st count -",
                               "--json\n-h\n--help\n"
                               "-V\n--version\n"}),
    test_support::CaseName{});

} // namespace
} // namespace quellmar::cli
