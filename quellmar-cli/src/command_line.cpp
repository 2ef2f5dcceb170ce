// SPDX-License-Identifier: MIT
#include "quellmar/cli/command_line.hpp"

#include "command_line_usage.hpp"
#include "quellmar/platform/utf8.hpp"
#include "similar_name.hpp"
#include "unsigned_decimal.hpp"
#include "utf8_characters.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <utility>

namespace quellmar::cli {

using platform::decode_utf8_lossy;
using platform::find_utf8_error;
using platform::Utf8Error;
namespace {

using Step = tl::expected<void, CommandLineExit>;

// Whether a usage error repeats the usage line.
enum class UsageLine { omitted, repeated };

// The argument that a value belongs to.
struct ValueTarget {
    // A view into the command's description, so the description has to outlive the target.
    std::string_view id;
    std::string display;
    ValueKind kind;
    bool repeatable = false;
    // Null when a target has no check. The targets built below point at the description's own
    // check, which may itself be empty, so check_further tests for both cases.
    const ValueCheck* check = nullptr;
};

// An argument whose value is known (or still awaited) but not yet checked and stored. The
// check happens when the next argument is acted on, so a bad value is reported before a
// help request that follows it.
struct PendingValue {
    ValueTarget target;
    // Empty while an option still waits for its value; store turns that state into the
    // missing-value error.
    std::optional<std::string> value;
};

// Reads the arguments in one pass and holds the latest value back in `pending_` until a later step
// resolves it. Each step returns nothing on success or the CommandLineExit that ends the parse;
// help and version screens travel the same error path, with exit code 0. A parser serves one run,
// because run moves the collected values out.
class Parser {
public:
    Parser(const CommandDescription& command, std::string usage_name)
        : command_(command), usage_name_(std::move(usage_name)) {}

    [[nodiscard]] tl::expected<ParsedArguments, CommandLineExit>
    run(std::span<const std::string> arguments);

private:
    [[nodiscard]] Step take_long(std::string_view argument);
    [[nodiscard]] Step take_short_cluster(std::string_view argument);
    [[nodiscard]] Step take_flag(const ValuedOption& option,
                                 std::optional<std::string_view> attached);
    [[nodiscard]] Step take_positional(const std::string& argument);
    [[nodiscard]] CommandLineExit answer_request(std::string_view flag);
    [[nodiscard]] Step resolve_pending();
    [[nodiscard]] Step store(const ValueTarget& target, std::optional<std::string> value);
    [[nodiscard]] Step check_value(const ValueTarget& target, std::string_view value) const;
    [[nodiscard]] Step check_further(const ValueTarget& target, std::string_view value) const;
    [[nodiscard]] Step add_defaults();

    const ValuedOption* find_option(std::string_view id) const;
    ValueTarget option_target(const ValuedOption& option) const;
    ValueTarget positional_target(std::size_t index) const;
    std::vector<const PositionalArgument*> positionals() const;

    [[nodiscard]] CommandLineExit fail(std::string_view description,
                                       UsageLine usage = UsageLine::omitted,
                                       std::optional<std::string> tip = std::nullopt) const;
    [[nodiscard]] CommandLineExit unexpected_flag(std::string shown,
                                                  std::optional<std::string_view> typed_long) const;

    // Targets and `awaiting_value_` point into this description, so it must stay alive and
    // unchanged during run.
    const CommandDescription& command_;
    std::string usage_name_;
    ParsedArguments::Values values_;
    std::optional<PendingValue> pending_;
    // Non-null only while `pending_` holds an option without its value. If a step resolves the
    // entry in that state, store fails and the parse ends, so the two fields cannot drift apart.
    const ValuedOption* awaiting_value_ = nullptr;
    // Counts filled positional slots, not arguments: a last slot that takes many values counts
    // once.
    std::size_t positionals_taken_ = 0;
    bool after_double_dash_ = false;
};

tl::expected<ParsedArguments, CommandLineExit> Parser::run(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments) {
        if (!after_double_dash_) {
            // Tested ahead of the long options, since "--" would otherwise be read as a long
            // option with an empty name. A second "--" is a positional argument, because this
            // whole block is skipped from then on.
            if (argument == "--") {
                after_double_dash_ = true;
                continue;
            }
            if (argument.starts_with("--")) {
                if (Step step = take_long(argument); !step) {
                    return tl::make_unexpected(std::move(step.error()));
                }
                continue;
            }
            // A lone "-" is a value, not a flag.
            if (argument.starts_with('-') && argument.size() > 1) {
                if (Step step = take_short_cluster(argument); !step) {
                    return tl::make_unexpected(std::move(step.error()));
                }
                continue;
            }
            // Both flag tests come first, so a waiting option does not swallow an argument that
            // looks like a flag: `--count -5` reads `-5` as a cluster, while `--count=-5` attaches
            // it.
            if (awaiting_value_ != nullptr) {
                pending_->value = argument;
                awaiting_value_ = nullptr;
                continue;
            }
        }
        if (Step step = take_positional(argument); !step) {
            return tl::make_unexpected(std::move(step.error()));
        }
    }
    // The last value has no later argument to trigger its check. An option that ends the line
    // without its value is also caught here.
    if (Step step = resolve_pending(); !step) {
        return tl::make_unexpected(std::move(step.error()));
    }
    // Defaults go in before the required options are tested, so an option with a default counts as
    // provided.
    if (Step step = add_defaults(); !step) {
        return tl::make_unexpected(std::move(step.error()));
    }
    for (const ValuedOption& option : command_.options) {
        for (const std::string& other : option.conflicts_with) {
            const ValuedOption* conflicting = find_option(other);
            // By now an option with a default is in `values_` whether it was typed or not, so its
            // presence says nothing and it is exempt as the other side of a conflict. An id that
            // matches no option is skipped.
            if (values_.contains(option.id) && conflicting != nullptr && values_.contains(other) &&
                !conflicting->default_value) {
                return tl::make_unexpected(
                    fail(fmt::format("the argument '{}' cannot be used with '{}'",
                                     option_display(option), option_display(*conflicting)),
                         UsageLine::repeated));
            }
        }
    }
    const std::vector<const PositionalArgument*> all = positionals();
    std::string missing;
    for (const ValuedOption& option : command_.options) {
        if (option.required && !values_.contains(option.id)) {
            fmt::format_to(std::back_inserter(missing), "\n  {}", option_display(option));
        }
    }
    // Each positional slot must be filled, one that takes many values at least once. With two
    // slots and one argument typed, `positionals_taken_` is 1 and the loop adds slot 1 to the
    // list, after the missing options.
    if (positionals_taken_ < all.size() || !missing.empty()) {
        for (std::size_t i = positionals_taken_; i < all.size(); ++i) {
            fmt::format_to(std::back_inserter(missing), "\n  {}", positional_display(*all[i]));
        }
        return tl::make_unexpected(
            fail(fmt::format("the following required arguments were not provided:{}", missing),
                 UsageLine::repeated));
    }
    return ParsedArguments(std::move(values_));
}

Step Parser::take_long(std::string_view argument) {
    std::string_view name = argument.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first '=': `--out=a=b` gives the name `out` and the value `a=b`, and `--out=`
    // attaches an empty value, which is not the same as no value.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        attached = name.substr(equals + 1);
        name = name.substr(0, equals);
    }
    // Only the name is tested here. An attached value waits for check_value, because a path may
    // hold bytes that are not UTF-8.
    if (find_utf8_error(name)) {
        return tl::make_unexpected(
            unexpected_flag(fmt::format("--{}", decode_utf8_lossy(name)), name));
    }
    if (name == "help" || name == "version") {
        if (attached) {
            return tl::make_unexpected(
                fail(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                 decode_utf8_lossy(*attached), name),
                     UsageLine::repeated));
        }
        return tl::make_unexpected(answer_request(name));
    }
    const ValuedOption* option = find_option(name);
    // An unknown name is reported before the held-back value is checked: with a numeric option,
    // `--count abc --bogus` complains about `--bogus`, not about `abc`.
    if (option == nullptr) {
        return tl::make_unexpected(unexpected_flag(fmt::format("--{}", name), name));
    }
    if (option->kind == ValueKind::flag) {
        return take_flag(*option, attached);
    }
    if (Step step = resolve_pending(); !step) {
        return step;
    }
    if (attached) {
        awaiting_value_ = nullptr;
        return store(option_target(*option), std::string(*attached));
    }
    // The entry stays open: run fills in the next argument if it is not a flag, and otherwise the
    // next resolve_pending reports the value as missing.
    pending_ = PendingValue{option_target(*option), std::nullopt};
    awaiting_value_ = option;
    return {};
}

// Besides -h and -V, which end the parse, a cluster holds flags in their short forms, one
// after another (`-vv`, `-qv`), and may end with an option that takes a value, whose value is
// the rest of the cluster or else the next argument.
Step Parser::take_short_cluster(std::string_view argument) {
    const std::string_view flags = argument.substr(1);
    const std::optional<Utf8Error> invalid = find_utf8_error(flags);
    const std::string_view valid = flags.substr(0, invalid ? invalid->valid_up_to : flags.size());
    // run does not pass a lone "-" here, so `flags` has at least one byte and an empty valid part
    // means that the first byte is already broken.
    if (valid.empty()) {
        return tl::make_unexpected(
            unexpected_flag(fmt::format("-{}", decode_utf8_lossy(flags)), std::nullopt));
    }
    std::size_t at = 0;
    for (const std::string_view character : utf8_characters(valid)) {
        // A byte offset just past the current character, so `flags.substr(at)` is all that follows
        // it, broken bytes included.
        at += character.size();
        // What follows in the cluster is not read: `-hx` shows the help even if there is no `-x`.
        if (character == "h" || character == "V") {
            return tl::make_unexpected(answer_request(character == "h" ? "help" : "version"));
        }
        const auto option = std::find_if(command_.options.begin(), command_.options.end(),
                                         [&](const ValuedOption& candidate) {
                                             // A short name is a single char, so a character of
                                             // several bytes matches no option and is reported as
                                             // unexpected.
                                             return candidate.short_name && character.size() == 1 &&
                                                    character[0] == *candidate.short_name;
                                         });
        if (option == command_.options.end()) {
            return tl::make_unexpected(
                unexpected_flag(fmt::format("-{}", character), std::nullopt));
        }
        if (option->kind == ValueKind::flag) {
            if (Step step = take_flag(*option, std::nullopt); !step) {
                return step;
            }
            continue;
        }
        if (Step step = resolve_pending(); !step) {
            return step;
        }
        // Cut from `flags` and not from `valid`, so that a path may hold bytes that are not UTF-8.
        // Both `-ofile` and `-o=file` give `file`.
        std::string_view rest = flags.substr(at);
        if (rest.starts_with('=')) {
            rest.remove_prefix(1);
        }
        if (!rest.empty()) {
            awaiting_value_ = nullptr;
            return store(option_target(*option), std::string(rest));
        }
        pending_ = PendingValue{option_target(*option), std::nullopt};
        awaiting_value_ = &*option;
        return {};
    }
    // Reached when the valid part held nothing but flags, all of them stored by now; the message
    // shows the bytes from the first broken one on.
    if (invalid) {
        return tl::make_unexpected(
            unexpected_flag(fmt::format("-{}", decode_utf8_lossy(flags.substr(at))), std::nullopt));
    }
    return {};
}

Step Parser::take_flag(const ValuedOption& option, std::optional<std::string_view> attached) {
    if (attached) {
        return tl::make_unexpected(
            fail(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                             decode_utf8_lossy(*attached), option.id),
                 UsageLine::repeated));
    }
    if (Step step = resolve_pending(); !step) {
        return step;
    }
    awaiting_value_ = nullptr;
    // Each occurrence adds one empty string, so the number of stored values tells how often a
    // repeatable flag was given: `-vv` leaves two.
    return store(option_target(option), std::string());
}

// A help or version request, answered once the value before it has passed its checks.
CommandLineExit Parser::answer_request(std::string_view flag) {
    // The callers wrap either result as the error that ends the parse. With `--out --help`, where
    // `--out` takes a value, the missing value is reported and no help is shown.
    if (Step step = resolve_pending(); !step) {
        return std::move(step.error());
    }
    if (flag == "help") {
        return {OutputStream::standard_output, help_text(command_, usage_name_), 0};
    }
    return {OutputStream::standard_output, version_text(command_), 0};
}

Step Parser::take_positional(const std::string& argument) {
    const std::vector<const PositionalArgument*> all = positionals();
    // The list starts with the command's own positional argument, so it is not empty and both
    // `back()` and `size() - 1` are valid.
    const bool last_takes_many = all.back()->many;
    if (positionals_taken_ >= all.size() && !last_takes_many) {
        return tl::make_unexpected(
            fail(fmt::format("unexpected argument '{}' found", decode_utf8_lossy(argument)),
                 UsageLine::repeated));
    }
    if (Step step = resolve_pending(); !step) {
        return step;
    }
    // Extra arguments stay on the last slot. With two slots and the arguments `a b c`, the index
    // runs 0, 1, 1 and `positionals_taken_` runs 1, 2, 2.
    const std::size_t index = std::min(positionals_taken_, all.size() - 1);
    positionals_taken_ = std::max(positionals_taken_, index + 1);
    pending_ = PendingValue{positional_target(index), argument};
    return {};
}

Step Parser::resolve_pending() {
    if (!pending_) {
        return {};
    }
    PendingValue pending = std::move(*pending_);
    pending_.reset();
    return store(pending.target, std::move(pending.value));
}

// Tests for a missing value, then a repeat, then a bad value, so a second `--count abc` is
// reported as a repeat if the option is not repeatable. Defaults pass through here too and must
// satisfy the same checks.
Step Parser::store(const ValueTarget& target, std::optional<std::string> value) {
    if (!value) {
        return tl::make_unexpected(fail(
            fmt::format("a value is required for '{}' but none was supplied", target.display)));
    }
    if (values_.contains(target.id) && !target.repeatable) {
        return tl::make_unexpected(
            fail(fmt::format("the argument '{}' cannot be used multiple times", target.display),
                 UsageLine::repeated));
    }
    if (Step step = check_value(target, *value); !step) {
        return step;
    }
    values_[std::string(target.id)].push_back(std::move(*value));
    return {};
}

Step Parser::check_value(const ValueTarget& target, std::string_view value) const {
    if (target.kind == ValueKind::flag) {
        return {};
    }
    // Paths skip the UTF-8 test below, but an empty one is treated as if no value had been given.
    if (target.kind == ValueKind::path) {
        if (value.empty()) {
            return tl::make_unexpected(fail(
                fmt::format("a value is required for '{}' but none was supplied", target.display)));
        }
        return check_further(target, value);
    }
    if (find_utf8_error(value)) {
        return tl::make_unexpected(
            fail("invalid UTF-8 was detected in one or more arguments", UsageLine::repeated));
    }
    // Parsed here just to refuse bad numbers early; the text is what gets stored. The UTF-8 test
    // above lets the message quote the value without a lossy copy.
    if (target.kind == ValueKind::unsigned_integer) {
        if (auto number = parse_unsigned_decimal(value); !number) {
            return tl::make_unexpected(fail(fmt::format("invalid value '{}' for '{}': {}", value,
                                                        target.display, number.error())));
        }
    }
    return check_further(target, value);
}

Step Parser::check_further(const ValueTarget& target, std::string_view value) const {
    if (target.check == nullptr || !*target.check) {
        return {};
    }
    if (std::optional<std::string> reason = (*target.check)(value)) {
        return tl::make_unexpected(fail(fmt::format(
            "invalid value '{}' for '{}': {}", decode_utf8_lossy(value), target.display, *reason)));
    }
    return {};
}

Step Parser::add_defaults() {
    for (const ValuedOption& option : command_.options) {
        if (option.default_value && !values_.contains(option.id)) {
            if (Step step = store(option_target(option), *option.default_value); !step) {
                return step;
            }
        }
    }
    return {};
}

const ValuedOption* Parser::find_option(std::string_view id) const {
    for (const ValuedOption& option : command_.options) {
        if (option.id == id) {
            return &option;
        }
    }
    return nullptr;
}

ValueTarget Parser::option_target(const ValuedOption& option) const {
    return {option.id, option_display(option), option.kind, option.repeatable, &option.check};
}

ValueTarget Parser::positional_target(std::size_t index) const {
    // The vector is a temporary, but its pointers lead into `command_`, so the reference stays
    // valid after the vector is gone.
    const PositionalArgument& positional = *positionals()[index];
    return {positional.id, positional_display(positional), positional.kind, positional.many,
            &positional.check};
}

std::vector<const PositionalArgument*> Parser::positionals() const {
    std::vector<const PositionalArgument*> all{&command_.positional};
    for (const PositionalArgument& positional : command_.more_positionals) {
        all.push_back(&positional);
    }
    return all;
}

CommandLineExit Parser::fail(std::string_view description, UsageLine usage,
                             std::optional<std::string> tip) const {
    std::string text = fmt::format("error: {}", description);
    if (tip) {
        fmt::format_to(std::back_inserter(text), "\n\n  tip: {}", *tip);
    }
    if (usage == UsageLine::repeated) {
        fmt::format_to(std::back_inserter(text), "\n\n{}", usage_line(command_, usage_name_));
    }
    text += "\n\nFor more information, try '--help'.\n";
    return {OutputStream::standard_error, std::move(text), 2};
}

// A flag that does not exist. The tip points at a long option of a similar name, or else at
// "--", which lets a value that begins with "-" through.
CommandLineExit Parser::unexpected_flag(std::string shown,
                                        std::optional<std::string_view> typed_long) const {
    std::optional<std::string> tip;
    // Short flags come without `typed_long` and go straight to the "--" tip: `-x` suggests `--
    // -x`.
    if (typed_long) {
        std::vector<std::string_view> longs;
        for (const ValuedOption& option : command_.options) {
            longs.push_back(option.id);
        }
        longs.push_back("help");
        longs.push_back("version");
        if (auto similar = most_similar_name(decode_utf8_lossy(*typed_long), longs)) {
            tip = fmt::format("a similar argument exists: '--{}'", *similar);
        }
    }
    if (!tip) {
        tip = fmt::format("to pass '{}' as a value, use '-- {}'", shown, shown);
    }
    return fail(fmt::format("unexpected argument '{}' found", shown), UsageLine::repeated,
                std::move(tip));
}

} // namespace

// Gives the first stored value. For a flag that is an empty string, so its presence shows in the
// optional and not in the text.
std::optional<std::string> ParsedArguments::value(std::string_view id) const {
    if (auto found = values_.find(id); found != values_.end() && !found->second.empty()) {
        return found->second.front();
    }
    return std::nullopt;
}

std::vector<std::string> ParsedArguments::values(std::string_view id) const {
    if (auto found = values_.find(id); found != values_.end()) {
        return found->second;
    }
    return {};
}

// Parses the stored text again. The result is empty both when nothing was stored and when the text
// is not a number, as can happen for an option of another kind.
std::optional<std::uint64_t> ParsedArguments::unsigned_value(std::string_view id) const {
    const std::optional<std::string> text = value(id);
    if (!text) {
        return std::nullopt;
    }
    auto number = parse_unsigned_decimal(*text);
    if (!number) {
        return std::nullopt;
    }
    return *number;
}

tl::expected<ParsedArguments, CommandLineExit>
parse_command_line(const CommandDescription& command, std::span<const std::string> args) {
    Parser parser(command, usage_name(command, args));
    // The first element is the program's name and is skipped; an empty span is passed on as it is,
    // because `subspan(1)` needs at least one element.
    return parser.run(args.empty() ? args : args.subspan(1));
}

tl::expected<ParsedArguments, CommandLineExit>
parse_command_line_as(const CommandDescription& command, std::string usage_name,
                      std::span<const std::string> arguments) {
    // Here `arguments` holds no program name, so parsing starts at its first element.
    Parser parser(command, std::move(usage_name));
    return parser.run(arguments);
}

} // namespace quellmar::cli
