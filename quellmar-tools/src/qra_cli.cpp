/*
 * Describes the verbs, arguments and options of the command line and turns the given arguments
 * into a QraCli. qra_command builds the description, the platform's parser applies it, and
 * parse_qra_cli copies the parsed values into typed fields. The two halves are joined only by the
 * id strings, such as "path" or "shadowed", so an id must be spelled the same in both. The check
 * functions run inside the parser, which is why parse_qra_cli later dereferences the results of
 * the same parse functions without testing them.
 */
#include "qra_cli.hpp"

#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/command_line_verbs.hpp"

namespace quellmar::tools {
namespace {

using platform::PositionalArgument;
using platform::ValuedOption;
using platform::ValueKind;

// The contract of a check: nullopt accepts the text, a string says what is wrong with it. It calls
// the function that parse_qra_cli calls again to get the key, so the two cannot disagree on what
// is valid.
std::optional<std::string> key_problem(std::string_view text) {
    auto key = content::parse_resource_key(text);
    return key ? std::nullopt : std::optional<std::string>(key.error());
}

// run_qra_ls builds the namespaces again from the accepted labels and dereferences them untested,
// so it depends on this check staying attached to the "namespace" option.
std::optional<std::string> label_problem(std::string_view text) {
    auto label = dat::ResourceNamespace::new_(text);
    return label ? std::nullopt : std::optional<std::string>(label.error().text());
}

// Runs the full range parse, so a reversed range is refused here as well as a malformed id.
std::optional<std::string> id_range_problem(std::string_view text) {
    auto range = parse_id_range(text);
    return range ? std::nullopt : std::optional<std::string>(range.error());
}

// The empty value_name and missing default go with ValueKind::flag: a flag is either given or not.
ValuedOption flag(std::string id, std::string help) {
    return {.id = std::move(id),
            .value_name = "",
            .help = std::move(help),
            .kind = ValueKind::flag,
            .default_value = std::nullopt};
}

// Shared by info, ls and which. The cat verb declares its own flag under the same id with another
// help text, so one lookup of "json" serves all four.
ValuedOption json_flag() {
    return flag("json", "Write JSON (one object per line for listings) instead of text");
}

ValuedOption human_flag() {
    return flag("human", "Show sizes in KiB, MiB and GiB instead of bytes");
}

// Used by ls, which and cat. The info verb takes a list of archives under another id instead.
PositionalArgument mount_path() {
    return {.id = "path",
            .value_name = "PATH",
            .help = "QRA directory or single QRA archive to mount, as posecat mounts it"};
}

// With many set the verb takes a list of keys, as which does; cat passes false and takes one. The
// check applies in both cases.
PositionalArgument keys(bool many) {
    return {.id = "key",
            .value_name = "KEY",
            .help = many ? "Keys such as eor/portal:0x0E000007 (id in hex with 0x, or decimal)"
                         : "Key such as eor/portal:0x0E000007 (id in hex with 0x, or decimal)",
            .kind = ValueKind::text,
            .many = many,
            .check = key_problem};
}

} // namespace

// Built anew on each call. Besides its entry here, a new verb needs a branch in verb_of, or it
// would run as info.
platform::VerbCommandDescription qra_command() {
    platform::Verb info{
        "info",
        {.about = "Show the header, namespaces, index and entry counts of each archive",
         .positional = {.id = "archive",
                        .value_name = "ARCHIVE",
                        .help = "Archives to describe; a directory stands for its *.qra files",
                        .many = true},
         .options = {json_flag(), human_flag()}}};
    // The id "archive" is a repeatable filter here but the positional argument of info, so
    // parse_qra_cli has to look at the verb before it chooses the list of paths.
    platform::Verb ls{
        "ls",
        {.about = "List the mounted content as the client resolves it",
         .positional = mount_path(),
         .options = {flag("all", "Show every copy of each key, in mount order, with its state"),
                     {.id = "namespace",
                      .value_name = "NS",
                      .help = "Only this namespace (may be repeated)",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .repeatable = true,
                      .check = label_problem},
                     {.id = "id",
                      .value_name = "ID",
                      .help = "Only this id, or the ids LO..HI",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .check = id_range_problem},
                     {.id = "archive",
                      .value_name = "NAME",
                      .help = "Only rows whose copy lies in this archive (may be repeated)",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .repeatable = true},
                     flag("shadowed", "Only keys held by more than one archive"),
                     flag("long", "Add type_id, storage_id and offset"),
                     json_flag(),
                     human_flag()}}};
    platform::Verb which{
        "which",
        {.about = "Show which archive serves each key, why, and the copies it hides",
         .positional = mount_path(),
         .options = {json_flag(), human_flag()},
         .more_positionals = {keys(true)}}};
    // Here --json wraps the data of one key in base64, which is why the shared json_flag with its
    // wording about listings is not used.
    platform::Verb cat{
        "cat",
        {.about = "Write the bytes that the client reads for a key",
         .positional = mount_path(),
         .options = {{.id = "from",
                      .value_name = "ARCHIVE",
                      .help = "Take the copy in this archive, even when it is shadowed",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt},
                     flag("raw", "Write the stored payload without decompressing it"),
                     {.id = "output",
                      .value_name = "FILE",
                      .help = "Write to FILE instead of standard output",
                      .kind = ValueKind::path,
                      .default_value = std::nullopt,
                      .short_name = 'o'},
                     flag("force", "Write binary data to a terminal all the same"),
                     flag("json", "Write one JSON object with the data in base64")},
         .more_positionals = {keys(false)}}};
    return {.name = "quellmar-tools",
            .version = "0.1.0",
            .about = "Inspect mounted QRA content: which archive serves a file, what it hides, "
                     "what an archive holds, and the bytes themselves",
            .verbs = {std::move(info), std::move(ls), std::move(which), std::move(cat)}};
}

namespace {

// Falls back to info for a name it does not know, so it relies on the parser to let through only
// verbs that qra_command declares.
QraVerb verb_of(std::string_view name) {
    if (name == "ls")
        return QraVerb::ls;
    if (name == "which")
        return QraVerb::which;
    if (name == "cat")
        return QraVerb::cat;
    return QraVerb::info;
}

} // namespace

// Gives both ends of an inclusive range. A single id is a range of one: "7" becomes (7, 7), and
// "0x10..0x1F" becomes (16, 31).
tl::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>
parse_id_range(std::string_view text) {
    // The first ".." splits the text, and any later dots stay in the second half: "1..2..3" is
    // tried as "1" and "2..3".
    const std::size_t dots = text.find("..");
    if (dots == std::string_view::npos) {
        auto id = content::parse_file_id(text);
        if (!id)
            return tl::unexpected(std::move(id.error()));
        return std::pair{*id, *id};
    }
    // The start is parsed before the end, so when both are bad the message is about the start.
    auto first = content::parse_file_id(text.substr(0, dots));
    if (!first)
        return tl::unexpected(std::move(first.error()));
    // Skips the two dots: in "0x10..0x1F" they are at 4, and the end begins at 6.
    auto last = content::parse_file_id(text.substr(dots + 2));
    if (!last)
        return tl::unexpected(std::move(last.error()));
    // Equal ends pass, so "5..5" means the same as "5".
    if (*last < *first)
        return tl::unexpected(std::string("the range LO..HI ends below its start"));
    return std::pair{*first, *last};
}

// A parser result that is not a set of arguments goes back to the caller unchanged, and no QraCli
// is made.
tl::expected<QraCli, platform::CommandLineExit> parse_qra_cli(std::span<const std::string> args) {
    auto parsed = platform::parse_verb_command_line(qra_command(), args);
    if (!parsed)
        return tl::unexpected(std::move(parsed.error()));
    const platform::ParsedArguments& arguments = parsed->arguments;
    QraCli cli;
    cli.verb = verb_of(parsed->verb);
    // The verb must be set before this, because it decides which id holds the paths.
    for (const std::string& path : arguments.values(cli.verb == QraVerb::info ? "archive" : "path"))
        cli.paths.emplace_back(path);
    // The parser checked every key and id range already.
    for (const std::string& key : arguments.values("key"))
        cli.keys.push_back(*content::parse_resource_key(key));
    // From here on the fields are filled without regard to the verb, so ids that it does not
    // declare are asked for too, such as "raw" under ls.
    cli.json = arguments.flag("json");
    cli.human = arguments.flag("human");
    cli.all = arguments.flag("all");
    cli.shadowed = arguments.flag("shadowed");
    cli.long_rows = arguments.flag("long");
    cli.namespaces = arguments.values("namespace");
    // Without --id both ends keep the values that QraCli starts with. The dereference relies on
    // id_range_problem having run the same parse.
    if (auto range = arguments.value("id")) {
        const auto ids = *parse_id_range(*range);
        cli.first_id = ids.first;
        cli.last_id = ids.second;
    }
    cli.archives = arguments.values("archive");
    cli.from = arguments.value("from");
    if (auto output = arguments.value("output"))
        cli.output = std::filesystem::path(*output);
    cli.raw = arguments.flag("raw");
    cli.force = arguments.flag("force");
    return cli;
}

} // namespace quellmar::tools
