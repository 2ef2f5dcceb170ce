// SPDX-License-Identifier: MIT
#include "quellmar/cli/command_line_verbs.hpp"

#include "command_line_usage.hpp"
#include "quellmar/platform/utf8.hpp"
#include "similar_name.hpp"

#include <fmt/format.h>
#include <iterator>

namespace quellmar::cli {

using platform::decode_utf8_lossy;
using platform::find_utf8_error;
using platform::Utf8Error;
namespace {

// Not an entry of command.verbs: parse_verbs and help_of compare against it before they call
// find_verb, so a declared verb of the same name could not be reached through them. Lists of verbs
// have to append it themselves.
constexpr std::string_view kHelpVerb = "help";

std::string verb_usage_line(std::string_view usage_name) {
    return fmt::format("Usage: {} <COMMAND>", usage_name);
}

// Builds the usage errors of the verb level: standard error, exit status 2, and the usage line
// after the description. The tip, when there is one, becomes an indented paragraph between the
// two.
CommandLineExit verb_usage_error(std::string_view usage_name, std::string_view description,
                                 std::optional<std::string> tip = std::nullopt) {
    std::string text = fmt::format("error: {}", description);
    if (tip) {
        fmt::format_to(std::back_inserter(text), "\n\n  tip: {}", *tip);
    }
    fmt::format_to(std::back_inserter(text), "\n\n{}\n\nFor more information, try '--help'.\n",
                   verb_usage_line(usage_name));
    return {OutputStream::standard_error, std::move(text), 2};
}

// Compares names exactly and returns the first match, or nullptr. The pointer refers into
// command.verbs, so it is usable only while that command lives unchanged.
const Verb* find_verb(const VerbCommandDescription& command, std::string_view name) {
    for (const Verb& verb : command.verbs) {
        if (verb.name == name) {
            return &verb;
        }
    }
    return nullptr;
}

CommandLineExit unknown_verb(const VerbCommandDescription& command, std::string_view usage_name,
                             std::string_view typed) {
    std::vector<std::string_view> names;
    for (const Verb& verb : command.verbs) {
        names.push_back(verb.name);
    }
    // Added so that a mistyped "hlep" can get "help" as its tip, although it is not a declared
    // verb.
    names.push_back(kHelpVerb);
    // The typed word may hold invalid UTF-8, so both the comparison and the message use the
    // decoded form.
    const std::string shown = decode_utf8_lossy(typed);
    std::optional<std::string> tip;
    if (auto similar = most_similar_name(shown, names)) {
        tip = fmt::format("a similar subcommand exists: '{}'", *similar);
    }
    return verb_usage_error(usage_name, fmt::format("unrecognized subcommand '{}'", shown),
                            std::move(tip));
}

// The verb's own description, named and versioned like the command.
CommandDescription verb_command(const VerbCommandDescription& command, const Verb& verb) {
    // Works on a copy, which leaves the verb table untouched. With the name and version replaced,
    // version_text prints those of the whole command for a verb too.
    CommandDescription described = verb.command;
    described.name = command.name;
    described.version = command.version;
    return described;
}

// Follows the words after "help" down the verb tree. For names "remote add" with "remote" a group,
// the first call recurses with usage "tool remote" and the rest "add", which yields the help of
// "tool remote add". Running out of words at a group lists its verbs, and words after a leaf verb
// are ignored.
CommandLineExit help_of(const VerbCommandDescription& command, std::string_view usage_name,
                        std::span<const std::string> names) {
    const std::string_view name = names.empty() ? kHelpVerb : std::string_view(names.front());
    if (name == kHelpVerb) {
        return {OutputStream::standard_output, verb_list_help_text(command, usage_name), 0};
    }
    const Verb* verb = find_verb(command, name);
    if (verb == nullptr) {
        return unknown_verb(command, usage_name, name);
    }
    const std::string verb_usage = fmt::format("{} {}", usage_name, verb->name);
    if (verb->is_group()) {
        return help_of(group_command(command, *verb), verb_usage, names.subspan(1));
    }
    return {OutputStream::standard_output, help_text(verb_command(command, *verb), verb_usage), 0};
}

// The verb that `arguments` name and its arguments, `usage` being what was typed before them.
tl::expected<ParsedVerb, CommandLineExit> parse_verbs(const VerbCommandDescription& command,
                                                      const std::string& usage,
                                                      std::span<const std::string> arguments) {
    // Serves version_text only, which reads nothing but the name and version; the positional and
    // options can therefore stay empty.
    const CommandDescription named{.name = command.name,
                                   .version = command.version,
                                   .about = command.about,
                                   .positional = {},
                                   .options = {}};
    if (arguments.empty()) {
        std::string listed;
        for (const Verb& verb : command.verbs) {
            // Each name brings its own ", " because "help" closes the list: verbs "add" and "list"
            // give "[subcommands: add, list, help]".
            fmt::format_to(std::back_inserter(listed), "{}, ", verb.name);
        }
        return tl::make_unexpected(verb_usage_error(
            usage, fmt::format("'{}' requires a subcommand but one was not provided\n  "
                               "[subcommands: {}{}]",
                               usage, listed, kHelpVerb)));
    }
    // Only the first word is judged at this level. In "tool add --help" the option comes after the
    // verb, so it is left to the parser of "add".
    const std::string& first = arguments.front();
    if (first == "-h" || first == "--help") {
        return tl::make_unexpected(help_of(command, usage, {}));
    }
    if (first == "-V" || first == "--version") {
        return tl::make_unexpected(
            CommandLineExit{OutputStream::standard_output, version_text(named), 0});
    }
    // A lone "-" passes this test and is then looked up as a verb, while "--" is reported here as
    // an unexpected argument.
    if (first.starts_with('-') && first.size() > 1) {
        return tl::make_unexpected(verb_usage_error(
            usage, fmt::format("unexpected argument '{}' found", decode_utf8_lossy(first))));
    }
    if (first == kHelpVerb) {
        return tl::make_unexpected(help_of(command, usage, arguments.subspan(1)));
    }
    const Verb* verb = find_verb(command, first);
    if (verb == nullptr) {
        return tl::make_unexpected(unknown_verb(command, usage, first));
    }
    // Grows by one word per level, so an error or help text deep in a group shows the full path
    // typed so far.
    const std::string verb_usage = fmt::format("{} {}", usage, verb->name);
    if (verb->is_group()) {
        auto parsed = parse_verbs(group_command(command, *verb), verb_usage, arguments.subspan(1));
        if (parsed) {
            // The path is put together from the inside out: the inner call returns "add" and this
            // level makes it "remote add", the same form leaf_verbs produces. An error passes
            // through unchanged, as its usage line already holds the full path.
            parsed->verb = fmt::format("{} {}", verb->name, parsed->verb);
        }
        return parsed;
    }
    auto parsed =
        parse_command_line_as(verb_command(command, *verb), verb_usage, arguments.subspan(1));
    if (!parsed) {
        // The two results hold different value types, so the error has to be moved into a new one.
        return tl::make_unexpected(std::move(parsed.error()));
    }
    return ParsedVerb{verb->name, std::move(*parsed)};
}

} // namespace

// Shows one level only: a group appears as a single line with its own about text, and its verbs
// are listed by the help of that group. Commands and Options are padded separately.
std::string verb_list_help_text(const VerbCommandDescription& command,
                                std::string_view usage_name) {
    std::string out;
    if (!command.about.empty()) {
        fmt::format_to(std::back_inserter(out), "{}\n\n", command.about);
    }
    fmt::format_to(std::back_inserter(out), "{}\n\n", verb_usage_line(usage_name));
    std::vector<HelpEntry> verbs;
    for (const Verb& verb : command.verbs) {
        verbs.push_back({verb.name, verb.command.about});
    }
    verbs.push_back({std::string(kHelpVerb), "Print the list of commands or the help of one"});
    append_section(out, "Commands", verbs);
    out += '\n';
    append_section(out, "Options",
                   {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
    return out;
}

namespace {

// Walks depth first in declared order. The prefix ends in a space, so "remote " and "add" join to
// "remote add". Groups themselves are not added, and an empty group contributes nothing.
void append_leaves(std::vector<std::pair<std::string, const Verb*>>& leaves,
                   const std::vector<Verb>& verbs, const std::string& prefix) {
    for (const Verb& verb : verbs) {
        if (verb.is_group()) {
            append_leaves(leaves, verb.verbs, prefix + verb.name + " ");
        } else {
            leaves.emplace_back(prefix + verb.name, &verb);
        }
    }
}

} // namespace

// The pointers refer into the verbs of the command passed in, so it must outlive the result; a
// temporary would leave them dangling.
std::vector<std::pair<std::string, const Verb*>> leaf_verbs(const VerbCommandDescription& command) {
    std::vector<std::pair<std::string, const Verb*>> leaves;
    append_leaves(leaves, command.verbs, "");
    return leaves;
}

// Lets a group be handled like a command of its own, which is what the recursion in parse_verbs
// and help_of relies on. The about text and verbs come from the group, the name and version from
// the whole command.
VerbCommandDescription group_command(const VerbCommandDescription& command, const Verb& group) {
    return {.name = command.name,
            .version = command.version,
            .about = group.command.about,
            .verbs = group.verbs};
}

tl::expected<ParsedVerb, CommandLineExit>
parse_verb_command_line(const VerbCommandDescription& command, std::span<const std::string> args) {
    const CommandDescription named{.name = command.name,
                                   .version = command.version,
                                   .about = command.about,
                                   .positional = {},
                                   .options = {}};
    // The first argument is the program name and is skipped. An empty span must not be cut, since
    // subspan(1) would be out of range; passed on as it is, it ends in the missing subcommand
    // error.
    const std::span<const std::string> arguments = args.empty() ? args : args.subspan(1);
    return parse_verbs(command, usage_name(named, args), arguments);
}

} // namespace quellmar::cli
