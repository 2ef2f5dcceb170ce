// SPDX-License-Identifier: MIT
#include "posecat/cli.hpp"
#include "qra/options.hpp"
#include "quellmar/cli/command_line_docs.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace quellmar::tools {
namespace {

using cli::Shell;
using ::testing::HasSubstr;

// An option's name as the page writes it: every hyphen escaped.
std::string roff_name(std::string_view id) {
    std::string name;
    // A backslash goes before each hyphen and every other character is copied as it is, so
    // "dry-run" becomes "dry\-run".
    for (const char c : id)
        name += c == '-' ? std::string("\\-") : std::string(1, c);
    return name;
}

// The manual pages and completions come from the parsers' own descriptions: every verb and
// every option that qra and posecat accept is in each of them, so a verb added later needs
// nothing more.
TEST(ToolDocs, QraDocsNameEveryVerbAndOption) {
    const cli::VerbCommandDescription qra = qra_command();
    const std::string page = cli::man_page(qra, {.program = "qra"});
    const std::string bash = cli::completion_script(qra, "qra", Shell::bash);
    const std::string zsh = cli::completion_script(qra, "qra", Shell::zsh);
    const std::string fish = cli::completion_script(qra, "qra", Shell::fish);
    // An empty list would let the loops below pass without checking a single verb.
    ASSERT_FALSE(qra.verbs.empty());
    for (const cli::Verb& verb : qra.verbs) {
        SCOPED_TRACE(verb.name);
        // The leading spaces and the closing parenthesis pin the whole name, so a verb that is
        // only the tail or the start of a longer one does not count as found.
        EXPECT_THAT(bash, HasSubstr(fmt::format("        {})\n", verb.name)));
        EXPECT_THAT(zsh, HasSubstr(fmt::format("        '{}:", verb.name)));
        // The space after the name keeps a longer verb that begins with the same letters from
        // matching.
        EXPECT_THAT(fish, HasSubstr(fmt::format("-n __fish_use_subcommand -a {} ", verb.name)));
    }
    // A verb of a group, "table dump", is completed once its group's name has been seen.
    for (const auto& [name, verb] : cli::leaf_verbs(qra)) {
        SCOPED_TRACE(name);
        // For "table dump" the space is at 5, so the group is "table" and the verb is "dump", and
        // fish must have seen both words. A name without a space needs only the one condition.
        const std::size_t space = name.find(' ');
        const std::string seen = space == std::string::npos
                                     ? fmt::format("-n '__fish_seen_subcommand_from {}'", name)
                                     : fmt::format("-n '__fish_seen_subcommand_from {}; and "
                                                   "__fish_seen_subcommand_from {}'",
                                                   name.substr(0, space), name.substr(space + 1));
        EXPECT_THAT(page, HasSubstr(fmt::format(".SS \"qra {}\"\n", name)));
        for (const cli::ValuedOption& option : verb->command.options) {
            SCOPED_TRACE(option.id);
            // The page escapes hyphens inside the id as well as the two in front of it, hence
            // roff_name; the shell scripts below carry the id unescaped.
            EXPECT_THAT(page, HasSubstr(fmt::format("\\fB\\-\\-{}\\fR", roff_name(option.id))));
            // With a short name the long form closes a brace group, as in ",--quiet}'[" for quiet;
            // without one it stands alone before the bracket. The doubled brace in the format
            // string yields a single one.
            EXPECT_THAT(zsh, HasSubstr(option.short_name ? fmt::format(",--{}}}'[", option.id)
                                                         : fmt::format("--{}[", option.id)));
            // Condition, short name and long name are matched as one string, so an option offered
            // under another verb's condition does not satisfy this verb.
            EXPECT_THAT(fish,
                        HasSubstr(seen +
                                  (option.short_name ? fmt::format(" -s {}", *option.short_name)
                                                     : std::string()) +
                                  fmt::format(" -l {}", option.id)));
        }
    }
}

TEST(ToolDocs, PosecatDocsNameEveryOption) {
    const cli::CommandDescription posecat = posecat_command();
    const std::string page = cli::man_page(posecat, {.program = "posecat"});
    const std::string bash = cli::completion_script(posecat, "posecat", Shell::bash);
    EXPECT_THAT(page, HasSubstr(".SH SYNOPSIS\nposecat [OPTIONS] <PATH>\n"));
    EXPECT_THAT(bash, HasSubstr("complete -F _posecat posecat\n"));
    for (const cli::ValuedOption& option : posecat.options) {
        SCOPED_TRACE(option.id);
        EXPECT_THAT(page, HasSubstr(fmt::format("\\fB\\-\\-{}\\fR", option.id)));
        // The trailing space ends the word, so a longer option with the same beginning is no
        // match.
        EXPECT_THAT(bash, HasSubstr(fmt::format("--{} ", option.id)));
    }
}

// Every verb of qra takes --color, -q and -v, and completion offers --color's values and the
// short forms, in each shell; posecat takes --color alone.
TEST(ToolDocs, EveryVerbTakesTheCommonOptionsWithTheirShortForms) {
    const cli::VerbCommandDescription qra = qra_command();
    for (const auto& [name, verb] : cli::leaf_verbs(qra)) {
        SCOPED_TRACE(name);
        // The trace names only the verb, so the id is streamed into the message to tell which
        // option is missing.
        for (const char* id : {"color", "quiet", "verbose"})
            EXPECT_TRUE(std::any_of(verb->command.options.begin(), verb->command.options.end(),
                                    [&](const cli::ValuedOption& o) { return o.id == id; }))
                << id;
    }
    // These searches cover the whole script and show only that the text occurs somewhere in it;
    // that each verb has the options is established by the loop above.
    const std::string bash = cli::completion_script(qra, "qra", Shell::bash);
    const std::string fish = cli::completion_script(qra, "qra", Shell::fish);
    EXPECT_THAT(bash, HasSubstr("--color)\n"));
    EXPECT_THAT(bash, HasSubstr("compgen -W \"auto always never\""));
    EXPECT_THAT(fish, HasSubstr("-s q -l quiet"));
    EXPECT_THAT(fish, HasSubstr("-s v -l verbose"));
    // The jobs option is not among the ids required of every verb, so its short form is looked for
    // just once, here.
    EXPECT_THAT(fish, HasSubstr("-s j -l jobs"));
    const cli::CommandDescription posecat = posecat_command();
    EXPECT_THAT(cli::completion_script(posecat, "posecat", Shell::bash),
                HasSubstr("compgen -W \"auto always never\""));
    // A short name given to any posecat option fails this, whichever option it is.
    EXPECT_FALSE(std::any_of(posecat.options.begin(), posecat.options.end(),
                             [](const cli::ValuedOption& o) { return o.short_name.has_value(); }));
}

} // namespace
} // namespace quellmar::tools
