// SPDX-License-Identifier: MIT
#include "command_line_usage.hpp"
#include "quellmar/cli/command_line.hpp"
#include "quellmar/platform/path_component.hpp"
#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <fmt/format.h>
#include <iterator>
#include <vector>

namespace quellmar::cli {

using platform::decode_utf8_lossy;
using platform::find_utf8_error;
using platform::last_path_component;
using platform::Utf8Error;

// Labels padded to the widest one of their section, then two spaces and the help text.
void append_section(std::string& out, std::string_view heading,
                    const std::vector<HelpEntry>& entries) {
    // The width must be known before the first line is written, hence two passes over the entries.
    // Labels "-h, --help" (10) and "-V, --version" (13) give 13, so the first gets 3 spaces of
    // padding plus the 2 that separate it from its help.
    std::size_t width = 0;
    for (const HelpEntry& entry : entries) {
        width = std::max(width, entry.label.size());
    }
    fmt::format_to(std::back_inserter(out), "{}:\n", heading);
    for (const HelpEntry& entry : entries) {
        // Without help text the label goes out unpadded, so the line has no trailing spaces. Such
        // a label still counts towards the width above.
        if (entry.help.empty()) {
            fmt::format_to(std::back_inserter(out), "  {}\n", entry.label);
        } else {
            fmt::format_to(std::back_inserter(out), "  {:<{}}  {}\n", entry.label, width,
                           entry.help);
        }
    }
}

namespace {

// Keeps the declared order of the options and puts help and version last. Those two are not read
// from command.options, so a description that declares them as well would list them twice.
std::vector<HelpEntry> option_entries(const CommandDescription& command) {
    std::vector<HelpEntry> entries;
    for (const ValuedOption& option : command.options) {
        // Long-only options are indented past the column where "-h, " stands.
        std::string help = option.default_value
                               ? fmt::format("{} [default: {}]", option.help, *option.default_value)
                               : option.help;
        const std::string label =
            option.short_name ? fmt::format("-{}, {}", *option.short_name, option_display(option))
                              : fmt::format("    {}", option_display(option));
        entries.push_back({label, std::move(help)});
    }
    entries.push_back({"-h, --help", "Print help"});
    entries.push_back({"-V, --version", "Print version"});
    return entries;
}

} // namespace

// A positional that takes several values gets dots after the bracket: value name PATH gives
// "<PATH>..." instead of "<PATH>".
std::string positional_display(const PositionalArgument& positional) {
    if (positional.many) {
        return fmt::format("<{}>...", positional.value_name);
    }
    return fmt::format("<{}>", positional.value_name);
}

// A flag takes no value, so its value_name is not read and only "--id" is shown.
std::string option_display(const ValuedOption& option) {
    if (option.kind == ValueKind::flag) {
        return fmt::format("--{}", option.id);
    }
    return fmt::format("--{} <{}>", option.id, option.value_name);
}

// Required options are spelled out after [OPTIONS], followed by the positionals in order,
// command.positional first. The result has no line break at its end; callers add what they need.
std::string usage_line(const CommandDescription& command, std::string_view usage_name) {
    std::string line = fmt::format("Usage: {} [OPTIONS]", usage_name);
    for (const ValuedOption& option : command.options) {
        if (option.required) {
            fmt::format_to(std::back_inserter(line), " {}", option_display(option));
        }
    }
    fmt::format_to(std::back_inserter(line), " {}", positional_display(command.positional));
    for (const PositionalArgument& positional : command.more_positionals) {
        fmt::format_to(std::back_inserter(line), " {}", positional_display(positional));
    }
    return line;
}

std::string usage_name(const CommandDescription& command, std::span<const std::string> args) {
    if (args.empty()) {
        return command.name;
    }
    const std::optional<std::string_view> name = last_path_component(args.front());
    // The order matters: the name is dereferenced only once it is known to exist. A name that is
    // not valid UTF-8 is dropped for command.name, so the usage text stays printable.
    if (!name || find_utf8_error(*name)) {
        return command.name;
    }
    return std::string(*name);
}

std::string help_text(const CommandDescription& command, std::string_view usage_name) {
    std::string out;
    if (!command.about.empty()) {
        fmt::format_to(std::back_inserter(out), "{}\n\n", command.about);
    }
    fmt::format_to(std::back_inserter(out), "{}\n\n", usage_line(command, usage_name));
    // The main positional is put in unconditionally, so the Arguments section has at least one
    // entry.
    std::vector<HelpEntry> arguments{
        {positional_display(command.positional), command.positional.help}};
    for (const PositionalArgument& positional : command.more_positionals) {
        arguments.push_back({positional_display(positional), positional.help});
    }
    append_section(out, "Arguments", arguments);
    out += '\n';
    append_section(out, "Options", option_entries(command));
    if (!command.details.empty()) {
        fmt::format_to(std::back_inserter(out), "\n{}", command.details);
        // Details may or may not bring their own final line break; one is added only if missing,
        // so the help text ends with a line break either way.
        if (!command.details.ends_with('\n'))
            out += '\n';
    }
    return out;
}

std::string version_text(const CommandDescription& command) {
    return fmt::format("{} {}\n", command.name, command.version);
}

} // namespace quellmar::cli
