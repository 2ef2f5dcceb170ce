// SPDX-License-Identifier: MIT
#include "quellmar/cli/command_line_docs.hpp"

#include "command_line_usage.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <iterator>

namespace quellmar::cli {
namespace {

// This verb is not part of a description's list of verbs, so the generators below add it by hand
// wherever they list or dispatch verbs.
constexpr std::string_view kHelpVerb = "help";
constexpr std::string_view kHelpVerbAbout = "Print the list of commands or the help of one";

// ---- roff ----

// Text as roff shows it literally: backslashes escaped, and a line that starts with a control
// character made plain.
std::string roff_text(std::string_view text) {
    std::string out;
    // The text is taken to begin a line, so a leading '.' is guarded as well: `.x` becomes `\&.x`,
    // where `\&` prints nothing but keeps roff from seeing a request.
    bool line_start = true;
    for (const char c : text) {
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

// An option name or a usage line: also every '-' as the minus sign that can be typed.
std::string roff_literal(std::string_view text) {
    std::string out;
    // Works on the output of roff_text, whose escapes contain no '-'. In the reverse order the
    // backslash of each `\-` would itself be escaped. `--out` becomes `\-\-out`.
    for (const char c : roff_text(text)) {
        if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned because `std::toupper` is undefined for negative values, which a
    // plain char can have for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Returns finished roff that must not be escaped again. Short name `o`, id `out` and value name
// `FILE` give `\fB\-o\fR, \fB\-\-out\fR \fI<FILE>\fR`: the names in bold, the value in italics.
std::string option_label(const ValuedOption& option) {
    std::string label;
    if (option.short_name) {
        label = fmt::format("\\fB\\-{}\\fR, ", roff_text(std::string(1, *option.short_name)));
    }
    fmt::format_to(std::back_inserter(label), "\\fB\\-\\-{}\\fR", roff_literal(option.id));
    if (option.kind != ValueKind::flag) {
        fmt::format_to(std::back_inserter(label), " \\fI<{}>\\fR", roff_text(option.value_name));
    }
    return label;
}

void append_entry(std::string& out, std::string_view label, std::string_view help) {
    // `.TP` takes the next line as the tag and indents what follows. The label arrives as roff
    // with its font escapes in place, while the help is plain text and is escaped here.
    fmt::format_to(std::back_inserter(out), ".TP\n{}\n{}\n", label, roff_text(help));
}

void append_prose(std::string& out, std::string_view text);

// Under their own sections for a command, under bold headings inside a verb's subsection; the
// command's details follow.
void append_arguments_and_options(std::string& out, const CommandDescription& command,
                                  bool top_level) {
    const auto heading = [&](std::string_view title) {
        // A `.SH` would end the verb's `.SS` subsection, so inside one the heading is a bold line
        // in a new paragraph: `.SH ARGUMENTS` becomes `.B Arguments:`.
        if (top_level) {
            fmt::format_to(std::back_inserter(out), ".SH {}\n", upper(title));
        } else {
            fmt::format_to(std::back_inserter(out), ".PP\n.B {}:\n", title);
        }
    };
    heading("Arguments");
    append_entry(out, fmt::format("\\fI{}\\fR", roff_text(positional_display(command.positional))),
                 command.positional.help);
    for (const PositionalArgument& positional : command.more_positionals) {
        append_entry(out, fmt::format("\\fI{}\\fR", roff_text(positional_display(positional))),
                     positional.help);
    }
    heading("Options");
    for (const ValuedOption& option : command.options) {
        // The default is joined to the help before append_entry escapes it, so backslashes in a
        // default are covered too.
        append_entry(out, option_label(option),
                     option.default_value
                         ? fmt::format("{} [default: {}]", option.help, *option.default_value)
                         : option.help);
    }
    // The parser answers these two itself and they are not among `command.options`, so they are
    // written out here.
    append_entry(out, "\\fB\\-h\\fR, \\fB\\-\\-help\\fR", "Print help");
    append_entry(out, "\\fB\\-V\\fR, \\fB\\-\\-version\\fR", "Print version");
    if (!command.details.empty())
        append_prose(out, command.details);
}

// "Usage: qra ls [OPTIONS] <PATH>" without its "Usage: ".
std::string synopsis(const CommandDescription& command, std::string_view usage_name) {
    std::string line = usage_line(command, usage_name);
    constexpr std::string_view kUsage = "Usage: ";
    // The prefix is cut by length without being compared, so `kUsage` must match what usage_line
    // writes at the start of its line.
    return line.substr(kUsage.size());
}

void append_header(std::string& out, std::string_view program, std::string_view version,
                   std::string_view about) {
    // `.TH` has to come before the other man macros. The NAME line keeps the form `name \-
    // description`, which the tools that index manual pages look for.
    fmt::format_to(std::back_inserter(out),
                   ".TH {} 1 \"\" \"{}\" \"User Commands\"\n.SH NAME\n{} \\- {}\n", upper(program),
                   roff_text(version), roff_literal(program), roff_text(about));
}

// Paragraphs separated by blank lines; lines that start with two spaces are shown as they stand.
// Paragraphs separated by blank lines, each line starting with "  " taken as it stands.
void append_prose(std::string& out, std::string_view text) {
    // `in_paragraph` holds back `.PP` until there is text to show, so several blank lines in a row
    // act as one and trailing ones leave nothing behind. `in_example` tracks whether `.nf` is
    // open. For `Run:`, `  qra ls`, `Done` the output is `.PP`, `Run:`, `.nf`, `qra ls`, `.fi`,
    // `Done`.
    bool in_paragraph = false;
    bool in_example = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // The last line may lack a newline; `rest` then becomes empty and ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const bool example = line.starts_with("  ");
        // Comes before the test for a blank line, so that a blank line closes the example as well.
        // A line of just two spaces counts as part of the example and keeps an empty line in it.
        if (in_example && !example) {
            out += ".fi\n";
            in_example = false;
        }
        if (line.empty()) {
            in_paragraph = false;
            continue;
        }
        if (!in_paragraph) {
            out += ".PP\n";
            in_paragraph = true;
        }
        if (example && !in_example) {
            out += ".nf\n";
            in_example = true;
        }
        // Commands to type keep their minus signs.
        out += example ? roff_literal(line.substr(2)) : roff_text(line);
        out += '\n';
    }
    // Text that ends inside an example would otherwise leave filling switched off for whatever is
    // written after it.
    if (in_example) {
        out += ".fi\n";
    }
}

void append_sections(std::string& out, const std::vector<ManSection>& sections) {
    for (const ManSection& section : sections) {
        fmt::format_to(std::back_inserter(out), ".SH {}\n", upper(section.title));
        append_prose(out, section.text);
    }
}

void append_description(std::string& out, std::string_view about, const ManPageText& text) {
    out += ".SH DESCRIPTION\n";
    if (text.description.empty())
        fmt::format_to(std::back_inserter(out), "{}\n", roff_text(about));
    else
        append_prose(out, text.description);
}

// ---- shells ----

bool completes_files(const CommandDescription& command) {
    if (command.positional.kind == ValueKind::path) {
        return true;
    }
    return std::any_of(command.more_positionals.begin(), command.more_positionals.end(),
                       [](const PositionalArgument& p) { return p.kind == ValueKind::path; });
}

std::vector<std::string> option_words(const CommandDescription& command) {
    std::vector<std::string> words;
    for (const ValuedOption& option : command.options) {
        words.push_back("--" + option.id);
        if (option.short_name) {
            words.push_back(std::string("-") + *option.short_name);
        }
    }
    // Added by hand, since the description does not list the options that the parser answers
    // itself.
    for (const char* word : {"-h", "--help", "-V", "--version"}) {
        words.emplace_back(word);
    }
    return words;
}

// The body of a bash completion for one command: `cur` and `prev` are set.
std::string bash_body(const CommandDescription& command, std::string_view indent) {
    std::string out;
    std::vector<std::string> path_values;
    std::vector<std::string> other_values;
    std::vector<const ValuedOption*> with_choices;
    for (const ValuedOption& option : command.options) {
        if (option.kind == ValueKind::flag) {
            continue;
        }
        // Fixed choices win over the kind: such an option gets an arm of its own and is left out
        // of both name lists.
        if (!option.choices.empty()) {
            with_choices.push_back(&option);
            continue;
        }
        auto& names = option.kind == ValueKind::path ? path_values : other_values;
        names.push_back("--" + option.id);
        if (option.short_name) {
            names.push_back(std::string("-") + *option.short_name);
        }
    }
    const bool any_values = !path_values.empty() || !other_values.empty() || !with_choices.empty();
    if (any_values) {
        fmt::format_to(std::back_inserter(out), "{}case \"$prev\" in\n", indent);
    }
    // One arm serves all path options: `out` with short name `o` contributes `--out|-o)`.
    if (!path_values.empty()) {
        fmt::format_to(std::back_inserter(out),
                       "{0}    {1})\n{0}        _quellmar_complete_files\n{0}        return ;;\n",
                       indent, fmt::join(path_values, "|"));
    }
    // These values cannot be guessed. Returning with `COMPREPLY` still empty keeps the option
    // names and files below from being offered in their place.
    if (!other_values.empty()) {
        fmt::format_to(std::back_inserter(out), "{0}    {1})\n{0}        return ;;\n", indent,
                       fmt::join(other_values, "|"));
    }
    for (const ValuedOption* option : with_choices) {
        std::string names = "--" + option->id;
        if (option->short_name) {
            names += std::string("|-") + *option->short_name;
        }
        fmt::format_to(std::back_inserter(out),
                       "{0}    {1})\n{0}        mapfile -t COMPREPLY < <(compgen -W \"{2}\" -- "
                       "\"$cur\")\n{0}        return ;;\n",
                       indent, names, fmt::join(option->choices, " "));
    }
    if (any_values) {
        fmt::format_to(std::back_inserter(out), "{}esac\n", indent);
    }
    fmt::format_to(std::back_inserter(out),
                   "{0}if [[ \"$cur\" == -* ]]; then\n"
                   "{0}    mapfile -t COMPREPLY < <(compgen -W \"{1}\" -- \"$cur\")\n",
                   indent, fmt::join(option_words(command), " "));
    // The `else` branch is optional but sits between the `if` above and the `fi` below, which are
    // both written in either case.
    if (completes_files(command)) {
        fmt::format_to(std::back_inserter(out), "{0}else\n{0}    _quellmar_complete_files\n",
                       indent);
    }
    fmt::format_to(std::back_inserter(out), "{}fi\n", indent);
    return out;
}

// Turns the program's name into a shell identifier, for bash and zsh alike: `qra-x` becomes
// `_qra_x`. The scripts still register the unchanged name.
std::string bash_function_name(std::string_view program) {
    std::string name = "_";
    for (const char c : program) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// Reads `cur` from the calling function, which works because bash locals are visible in the
// functions that are called. The text goes into the script as a format argument, so its braces
// stay single, unlike those in the format strings below.
constexpr std::string_view kBashFileHelper =
    "_quellmar_complete_files() {\n"
    "    compopt -o filenames 2>/dev/null\n"
    "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
    "}\n\n";

std::string bash_script(const CommandDescription& command, std::string_view program) {
    const std::string function = bash_function_name(program);
    // The doubled braces come out as single ones. The result of bash_body is an argument and not
    // part of the format, so braces in it are left alone.
    return fmt::format("# bash completion for {0}\n\n{1}"
                       "{2}() {{\n"
                       "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
                       "    local prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
                       "    COMPREPLY=()\n"
                       "{3}"
                       "}}\n\n"
                       "complete -F {2} {0}\n",
                       program, kBashFileHelper, function, bash_body(command, "    "));
}

std::vector<std::string> verb_names(const std::vector<Verb>& verbs) {
    std::vector<std::string> names;
    for (const Verb& verb : verbs) {
        names.push_back(verb.name);
    }
    return names;
}

std::vector<std::string> verb_names(const VerbCommandDescription& command) {
    return verb_names(command.verbs);
}

// The words after a group's name: the group's verb, then that verb's arguments.
std::string bash_group_body(const Verb& group, std::string_view indent) {
    std::string out;
    // Word 0 is the program, word 1 the group and word 2 the group's verb. At index 2 that verb is
    // still being typed, so the names are offered and the function returns before the `case` looks
    // at it.
    fmt::format_to(std::back_inserter(out),
                   "{0}if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
                   "{0}    mapfile -t COMPREPLY < <(compgen -W \"{1} {2}\" -- \"$cur\")\n"
                   "{0}    return\n"
                   "{0}fi\n"
                   "{0}case \"${{COMP_WORDS[2]}}\" in\n",
                   indent, fmt::join(verb_names(group.verbs), " "), kHelpVerb);
    // Eight columns deeper than the group's `case`: with an indent of 12 the arms stand at 16 and
    // their bodies at 20.
    const std::string inner = std::string(indent) + "        ";
    for (const Verb& verb : group.verbs) {
        // The verbs of a group are written as plain commands, so groups are followed one level
        // deep.
        fmt::format_to(std::back_inserter(out), "{}    {})\n{}{};;\n", indent, verb.name,
                       bash_body(verb.command, inner), inner);
    }
    fmt::format_to(std::back_inserter(out), "{}esac\n", indent);
    return out;
}

std::string bash_script(const VerbCommandDescription& command, std::string_view program) {
    const std::string function = bash_function_name(program);
    const std::vector<std::string> verbs = verb_names(command);
    std::string cases;
    // After `help`, the second word completes as one of the top-level verbs and later words get no
    // suggestions.
    fmt::format_to(std::back_inserter(cases),
                   "        {})\n"
                   "            if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
                   "                mapfile -t COMPREPLY < <(compgen -W \"{}\" -- \"$cur\")\n"
                   "            fi\n"
                   "            ;;\n",
                   kHelpVerb, fmt::join(verbs, " "));
    // Each arm runs with `cur` and `prev` already set by the function around it, as bash_body
    // expects.
    for (const Verb& verb : command.verbs) {
        fmt::format_to(std::back_inserter(cases), "        {})\n{}            ;;\n", verb.name,
                       verb.is_group() ? bash_group_body(verb, "            ")
                                       : bash_body(verb.command, "            "));
    }
    // While word 1 is being typed it is not a finished verb, so that position is answered first
    // and returns; from word 2 on, the `case` picks the arm by the verb.
    return fmt::format("# bash completion for {0}\n\n{1}"
                       "{2}() {{\n"
                       "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
                       "    local prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
                       "    COMPREPLY=()\n"
                       "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
                       "        if [[ \"$cur\" == -* ]]; then\n"
                       "            mapfile -t COMPREPLY < <(compgen -W \"-h --help -V --version\" "
                       "-- \"$cur\")\n"
                       "        else\n"
                       "            mapfile -t COMPREPLY < <(compgen -W \"{3} {4}\" -- \"$cur\")\n"
                       "        fi\n"
                       "        return\n"
                       "    fi\n"
                       "    case \"${{COMP_WORDS[1]}}\" in\n"
                       "{5}"
                       "    esac\n"
                       "}}\n\n"
                       "complete -F {2} {0}\n",
                       program, kBashFileHelper, function, fmt::join(verbs, " "), kHelpVerb, cases);
}

// Inside single quotes and an _arguments or _describe description.
std::string zsh_description(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so this closes the string,
            // adds an escaped quote and opens it again: `it's` becomes `it'\''s`.
            out += "'\\''";
        } else if (c == '[' || c == ']' || c == '\\' || c == ':') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string zsh_action(const ValuedOption& option) {
    if (!option.choices.empty()) {
        return fmt::format("({})", fmt::join(option.choices, " "));
    }
    // An action of one space tells `_arguments` that a value is expected but that there are no
    // matches to offer.
    return option.kind == ValueKind::path ? "_files" : " ";
}

std::string zsh_action(const PositionalArgument& positional) {
    return positional.kind == ValueKind::path ? "_files" : " ";
}

std::string zsh_arguments(const CommandDescription& command, std::string_view function) {
    // With `-S`, zsh stops offering options after a "--", in line with how the parser treats one.
    std::string out = fmt::format("{}() {{\n    _arguments -S \\\n", function);
    for (const ValuedOption& option : command.options) {
        const std::string repeat = option.repeatable ? "*" : "";
        const std::string value =
            option.kind == ValueKind::flag
                ? ""
                : fmt::format(":{}:{}", option.value_name, zsh_action(option));
        const std::string help = zsh_description(option.help);
        if (option.short_name) {
            // The braces expand to one specification per spelling, and the list in parentheses
            // stops zsh from offering either once one is present. With `o` and `out`, not
            // repeatable, it reads `'(-o --out)'{-o,--out}'[...]'`.
            fmt::format_to(std::back_inserter(out),
                           "        '{0}(-{1} --{2})'{{-{1},--{2}}}'[{3}]{4}' \\\n", repeat,
                           *option.short_name, option.id, help, value);
        } else {
            fmt::format_to(std::back_inserter(out), "        '{}--{}[{}]{}' \\\n", repeat,
                           option.id, help, value);
        }
    }
    // `(- *)` excludes all other options and arguments, so nothing more is offered after a help or
    // version request. The text ends without a line continuation, because each positional argument
    // below brings its own in front.
    out += "        '(- *)'{-h,--help}'[Print help]' \\\n"
           "        '(- *)'{-V,--version}'[Print version]'";
    std::vector<const PositionalArgument*> positionals{&command.positional};
    for (const PositionalArgument& positional : command.more_positionals) {
        positionals.push_back(&positional);
    }
    for (const PositionalArgument* positional : positionals) {
        // The `*` makes a specification cover all remaining arguments: `'*:FILE:_files'` against
        // `':FILE:_files'` for a single one.
        fmt::format_to(std::back_inserter(out), " \\\n        '{}:{}:{}'",
                       positional->many ? "*" : "", positional->value_name,
                       zsh_action(*positional));
    }
    out += "\n}\n";
    return out;
}

std::string zsh_script(const CommandDescription& command, std::string_view program) {
    const std::string function = bash_function_name(program);
    // The file is autoloaded, so its first run defines the real function over the stub; the call
    // on the last line makes that first completion work too.
    return fmt::format("#compdef {0}\n# zsh completion for {0}\n\n{1}\n{2} \"$@\"\n", program,
                       zsh_arguments(command, function), function);
}

void append_zsh_verbs(std::string& out, const std::vector<Verb>& verbs, std::string_view function,
                      bool with_help) {
    fmt::format_to(std::back_inserter(out), "{}_verbs() {{\n    local -a verbs=(\n", function);
    for (const Verb& verb : verbs) {
        // `_describe` splits each entry at its first plain colon into name and description, which
        // is why zsh_description escapes the colons in the text.
        fmt::format_to(std::back_inserter(out), "        '{}:{}'\n", verb.name,
                       zsh_description(verb.command.about));
    }
    if (with_help) {
        fmt::format_to(std::back_inserter(out), "        '{}:{}'\n", kHelpVerb,
                       zsh_description(kHelpVerbAbout));
    }
    out += "    )\n    _describe -t verbs verb verbs\n}\n\n";
}

// A group's verbs, then a function that completes the group's verb and hands the words
// after it to that verb.
std::string zsh_group(const Verb& group, const std::string& function) {
    std::string out;
    for (const Verb& verb : group.verbs) {
        // The name joins the group's function and the verb, such as `_qra_table_dump`, and must
        // agree with the one that the dispatch below calls.
        out += zsh_arguments(verb.command, fmt::format("{}_{}", function, verb.name));
        out += '\n';
    }
    append_zsh_verbs(out, group.verbs, function, true);
    // `_arguments -C` changes `curcontext` and reports through `state` and `line`, hence the
    // locals. The `*::` form narrows the words to the remaining arguments, so the verb becomes
    // word 1 and its own function can parse them like a separate command.
    fmt::format_to(std::back_inserter(out),
                   "{0}() {{\n"
                   "    local curcontext=\"$curcontext\" state line\n"
                   "    _arguments -C \\\n"
                   "        ':verb:->verb' \\\n"
                   "        '*:: :->argument'\n"
                   "    case $state in\n"
                   "        verb) {0}_verbs ;;\n"
                   "        argument)\n"
                   "            case $line[1] in\n",
                   function);
    for (const Verb& verb : group.verbs) {
        fmt::format_to(std::back_inserter(out), "                {1}) {0}_{1} ;;\n", function,
                       verb.name);
    }
    out += "            esac\n            ;;\n    esac\n}\n";
    return out;
}

std::string zsh_script(const VerbCommandDescription& command, std::string_view program) {
    const std::string function = bash_function_name(program);
    std::string out = fmt::format("#compdef {0}\n# zsh completion for {0}\n\n", program);
    // The functions of the verbs are defined ahead of the main function. A group's function has
    // the same name pattern as a plain verb's, so the dispatch below need not tell them apart.
    for (const Verb& verb : command.verbs) {
        const std::string verb_function = fmt::format("{}_{}", function, verb.name);
        out += verb.is_group() ? zsh_group(verb, verb_function)
                               : zsh_arguments(verb.command, verb_function);
        out += '\n';
    }
    append_zsh_verbs(out, command.verbs, function, true);
    fmt::format_to(std::back_inserter(out),
                   "{0}() {{\n"
                   "    local curcontext=\"$curcontext\" state line\n"
                   "    _arguments -C \\\n"
                   "        '(- *)'{{-h,--help}}'[Print help]' \\\n"
                   "        '(- *)'{{-V,--version}}'[Print version]' \\\n"
                   "        ':verb:->verb' \\\n"
                   "        '*:: :->argument'\n"
                   "    case $state in\n"
                   "        verb) {0}_verbs ;;\n"
                   "        argument)\n"
                   "            case $line[1] in\n"
                   "                {1}) (( CURRENT == 2 )) && {0}_verbs ;;\n",
                   function, kHelpVerb);
    for (const Verb& verb : command.verbs) {
        fmt::format_to(std::back_inserter(out), "                {1}) {0}_{1} ;;\n", function,
                       verb.name);
    }
    fmt::format_to(std::back_inserter(out),
                   "            esac\n"
                   "            ;;\n"
                   "    esac\n"
                   "}}\n\n"
                   "{} \"$@\"\n",
                   function);
    return out;
}

// Inside single quotes for fish.
std::string fish_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // The quote and the backslash are the two characters that fish lets a backslash escape
        // inside single quotes.
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '\'';
    return out;
}

void append_fish_command(std::string& out, const CommandDescription& command,
                         std::string_view program, std::string_view condition) {
    // `condition` is joined on without a separator, so it must be empty or begin with a space, as
    // in ` -n '...'`.
    const std::string prefix = fmt::format("complete -c {}{}", program, condition);
    for (const ValuedOption& option : command.options) {
        out += prefix;
        if (option.short_name) {
            fmt::format_to(std::back_inserter(out), " -s {}", *option.short_name);
        }
        fmt::format_to(std::back_inserter(out), " -l {}", option.id);
        // Scripts that use this start with `complete -c program -f`, which turns file names off;
        // `-F` brings them back for this option's value. `-x` requires a value but keeps files
        // off, and a flag gets neither.
        if (option.kind == ValueKind::path) {
            out += " -r -F";
        } else if (option.kind != ValueKind::flag) {
            out += " -x";
            if (!option.choices.empty()) {
                fmt::format_to(std::back_inserter(out), " -a {}",
                               fish_quoted(fmt::format("{}", fmt::join(option.choices, " "))));
            }
        }
        fmt::format_to(std::back_inserter(out), " -d {}\n", fish_quoted(option.help));
    }
    fmt::format_to(std::back_inserter(out), "{0} -s h -l help -d 'Print help'\n", prefix);
    fmt::format_to(std::back_inserter(out), "{0} -s V -l version -d 'Print version'\n", prefix);
    // Lifts the script's general `-f` for the positional arguments, under the same condition as
    // the options.
    if (completes_files(command)) {
        fmt::format_to(std::back_inserter(out), "{} -F\n", prefix);
    }
}

std::string fish_script(const CommandDescription& command, std::string_view program) {
    std::string out = fmt::format("# fish completion for {0}\n\ncomplete -c {0} -f\n", program);
    // A command without verbs has its completions apply everywhere, so the condition is empty.
    append_fish_command(out, command, program, "");
    return out;
}

std::string fish_script(const VerbCommandDescription& command, std::string_view program) {
    std::string out = fmt::format("# fish completion for {0}\n\ncomplete -c {0} -f\n", program);
    const std::vector<std::string> verbs = verb_names(command);
    // Holds while no verb has been typed yet, which confines the verbs and the general options to
    // the first word.
    const std::string first = " -n __fish_use_subcommand";
    fmt::format_to(std::back_inserter(out), "complete -c {}{} -s h -l help -d 'Print help'\n",
                   program, first);
    fmt::format_to(std::back_inserter(out), "complete -c {}{} -s V -l version -d 'Print version'\n",
                   program, first);
    for (const Verb& verb : command.verbs) {
        fmt::format_to(std::back_inserter(out), "complete -c {}{} -a {} -d {}\n", program, first,
                       verb.name, fish_quoted(verb.command.about));
    }
    fmt::format_to(std::back_inserter(out), "complete -c {}{} -a {} -d {}\n", program, first,
                   kHelpVerb, fish_quoted(kHelpVerbAbout));
    fmt::format_to(std::back_inserter(out),
                   "complete -c {} -n '__fish_seen_subcommand_from {}' -a '{}'\n", program,
                   kHelpVerb, fmt::join(verbs, " "));
    for (const Verb& verb : command.verbs) {
        const std::string seen = fmt::format("__fish_seen_subcommand_from {}", verb.name);
        if (!verb.is_group()) {
            append_fish_command(out, verb.command, program, fmt::format(" -n '{}'", seen));
            continue;
        }
        const std::string names = fmt::format("{}", fmt::join(verb_names(verb.verbs), " "));
        // Offered once the group is present but none of its verbs is. For a group `table` with
        // `dump` and `load`, the condition is `__fish_seen_subcommand_from table; and not
        // __fish_seen_subcommand_from dump load`.
        for (const Verb& inner : verb.verbs) {
            fmt::format_to(std::back_inserter(out),
                           "complete -c {} -n '{}; and not __fish_seen_subcommand_from {}' -a {} "
                           "-d {}\n",
                           program, seen, names, inner.name, fish_quoted(inner.command.about));
        }
        // The counterpart: a verb's own arguments need both the group and that verb on the line,
        // so they do not show up for its siblings.
        for (const Verb& inner : verb.verbs) {
            append_fish_command(
                out, inner.command, program,
                fmt::format(" -n '{}; and __fish_seen_subcommand_from {}'", seen, inner.name));
        }
    }
    return out;
}

} // namespace

std::string man_page(const CommandDescription& command, const ManPageText& text) {
    std::string out;
    // The header names the installed program, while the version field uses the name from the
    // description; the two may differ.
    append_header(out, text.program, fmt::format("{} {}", command.name, command.version),
                  command.about);
    fmt::format_to(std::back_inserter(out), ".SH SYNOPSIS\n{}\n",
                   roff_literal(synopsis(command, text.program)));
    append_description(out, command.about, text);
    append_arguments_and_options(out, command, true);
    append_sections(out, text.sections);
    return out;
}

std::string man_page(const VerbCommandDescription& command, const ManPageText& text) {
    std::string out;
    append_header(out, text.program, fmt::format("{} {}", command.name, command.version),
                  command.about);
    fmt::format_to(std::back_inserter(out), ".SH SYNOPSIS\n");
    // A group stands in this list as its verbs, named like `table dump`, so each entry has a usage
    // line of its own. The entries point into `command`.
    const auto leaves = leaf_verbs(command);
    for (const auto& [name, verb] : leaves) {
        // `.br` puts each usage on a separate line, where roff would otherwise fill them into one
        // paragraph. The line for `help` closes the list and needs none.
        fmt::format_to(
            std::back_inserter(out), "{}\n.br\n",
            roff_literal(synopsis(verb->command, fmt::format("{} {}", text.program, name))));
    }
    fmt::format_to(std::back_inserter(out), "{} {} <COMMAND>\n", roff_literal(text.program),
                   kHelpVerb);
    append_description(out, command.about, text);
    // A command of verbs has no options of its own in its description, so these two entries are
    // the whole section.
    out += ".SH OPTIONS\n";
    append_entry(out, "\\fB\\-h\\fR, \\fB\\-\\-help\\fR", "Print help");
    append_entry(out, "\\fB\\-V\\fR, \\fB\\-\\-version\\fR", "Print version");
    out += ".SH COMMANDS\n";
    for (const auto& [name, verb] : leaves) {
        // Repeats the verb's usage from the synopsis, so that the subsection can be read by
        // itself. The quotes keep program and verb together as one title.
        fmt::format_to(
            std::back_inserter(out), ".SS \"{} {}\"\n{}\n.PP\n{}\n", roff_literal(text.program),
            roff_literal(name), roff_text(verb->command.about),
            roff_literal(synopsis(verb->command, fmt::format("{} {}", text.program, name))));
        append_arguments_and_options(out, verb->command, false);
    }
    // `help` is missing from `leaves`, so its subsection is written by hand, without the lists of
    // arguments and options.
    fmt::format_to(std::back_inserter(out), ".SS \"{} {}\"\n{}\n.PP\n{} {} [<COMMAND>]\n",
                   roff_literal(text.program), kHelpVerb, roff_text(kHelpVerbAbout),
                   roff_literal(text.program), kHelpVerb);
    append_sections(out, text.sections);
    return out;
}

namespace {

// The script of `shell` for a command with or without verbs.
template <typename Command>
std::string script_for(const Command& command, std::string_view program, Shell shell) {
    switch (shell) {
    case Shell::bash:
        // The type of `command` selects the overload for one command or for a command of verbs, so
        // both kinds share this switch.
        return bash_script(command, program);
    case Shell::zsh:
        return zsh_script(command, program);
    case Shell::fish:
        return fish_script(command, program);
    }
    // Reached just for a value outside the enumerators; the result is then an empty script.
    return {};
}

} // namespace

std::string completion_script(const CommandDescription& command, std::string_view program,
                              Shell shell) {
    return script_for(command, program, shell);
}

std::string completion_script(const VerbCommandDescription& command, std::string_view program,
                              Shell shell) {
    return script_for(command, program, shell);
}

} // namespace quellmar::cli
