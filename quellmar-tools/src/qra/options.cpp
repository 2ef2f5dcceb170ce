// SPDX-License-Identifier: MIT
#include "qra/options.hpp"

#include "common/color_option.hpp"
#include "qra/files.hpp"
#include "quellmar/cli/command_line_verbs.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/utf8.hpp"
#include "version.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string>

namespace quellmar::tools {
namespace {

using cli::PositionalArgument;
using cli::ValuedOption;
using cli::ValueKind;

// Declares the tool's command line and turns what was typed into a QraCli. qra_command() builds
// the tree of verbs, whose options carry the check functions below; parse_qra_cli() has the parser
// run over it and then copies the values out by option id. The ids link the two halves, so a new
// option needs both. A check returns an error text, or nothing when the value is accepted. The
// later conversions do not test again, so a check must stay as strict as the conversion behind it.
// apply_log_options() acts on the result after parsing.
std::optional<std::string> key_problem(std::string_view text) {
    auto key = content::parse_resource_key(text);
    return key ? std::nullopt : std::optional<std::string>(key.error());
}

// Accepts one id and no range. It is the check of table build's --id, whose value parse_qra_cli()
// later passes to the same content::parse_file_id and dereferences untested, so loosening it here
// would break that step.
std::optional<std::string> id_problem(std::string_view text) {
    auto id = content::parse_file_id(text);
    return id ? std::nullopt : std::optional<std::string>(id.error());
}

// Builds a ResourceNamespace only to learn whether the label is valid, then drops it;
// cli.namespaces keeps the text, so code that needs the namespace itself has to build it again.
std::optional<std::string> label_problem(std::string_view text) {
    auto label = dat::ResourceNamespace::new_(text);
    return label ? std::nullopt : std::optional<std::string>(label.error().text());
}

// Runs the whole of parse_id_range(), so a malformed end and a reversed range such as 9..3 are
// both refused while the command line is parsed, before a QraCli exists.
std::optional<std::string> id_range_problem(std::string_view text) {
    auto range = parse_id_range(text);
    return range ? std::nullopt : std::optional<std::string>(range.error());
}

// Between 1 and 1024 threads.
std::optional<std::string> jobs_problem(std::string_view text) {
    // std::stoull throws on text without a number and on one too large for its type, so this check
    // belongs only on options whose kind is unsigned_integer. The copy is needed because stoull
    // does not take a string_view.
    const std::string digits(text);
    const unsigned long long jobs = std::stoull(digits);
    // Both ends are accepted: 1 and 1024 pass, 0 and 1025 do not. The upper bound also keeps the
    // later casts of --jobs and --threads to unsigned from losing bits. The wording says jobs for
    // both options, since mount's --threads shares this check.
    if (jobs < 1 || jobs > 1024)
        return std::string("the number of jobs must be between 1 and 1024");
    return std::nullopt;
}

std::optional<std::string> level_problem(std::string_view text) {
    // The type has no negative values, so only the upper end needs a test: 0 and 22 pass, 23 is
    // refused. With this bound the cast to unsigned in parse_qra_cli() cannot cut the value.
    if (std::stoull(std::string(text)) > 22)
        return std::string("the level must be between 0 (no compression) and 22");
    return std::nullopt;
}

// `work` starts the help sentence, so "Check" reads "Check on N threads". There is no default
// value: without -j, parse_qra_cli() leaves cli.jobs as QraCli initialises it, and the choice of a
// thread count falls to the code that reads it.
ValuedOption jobs_option(std::string_view work) {
    return {.id = "jobs",
            .value_name = "N",
            .help = fmt::format("{} on N threads (default: the CPUs this process may use, fewer "
                                "when its address space is limited)",
                                work),
            .kind = ValueKind::unsigned_integer,
            .default_value = std::nullopt,
            .short_name = 'j',
            .check = jobs_problem};
}

// The options that every verb takes: the colour of what goes to the terminal and how much is
// logged, which beat NO_COLOR, TERM, QRA_LOG_STYLE and QRA_LOG.
std::vector<ValuedOption> common_options() {
    // Returns a new set on every call, so a caller may move the options out. The clash of --quiet
    // and --verbose is declared on --quiet alone, and --verbose is repeatable because
    // parse_qra_cli() takes the number of times it occurs as the verbosity.
    return {color_option("QRA_LOG_STYLE"),
            {.id = "quiet",
             .value_name = "",
             .help = "Report errors only: no warning and no progress line (as QRA_LOG=error "
                     "with --no-progress)",
             .kind = ValueKind::flag,
             .default_value = std::nullopt,
             .short_name = 'q',
             .conflicts_with = {"verbose"}},
            {.id = "verbose",
             .value_name = "",
             .help = "Log more: info records, and debug records when given twice (-vv); beats "
                     "QRA_LOG",
             .kind = ValueKind::flag,
             .default_value = std::nullopt,
             .repeatable = true,
             .short_name = 'v'}};
}

// Walks the tree depth first and changes the verbs in place. Run it once, on a finished list: a
// second run would append the same options again, and a verb added afterwards would go without
// them.
void add_common_options(std::vector<cli::Verb>& verbs) {
    for (cli::Verb& verb : verbs) {
        // A group such as table takes no options of its own here; its dump, check and build get
        // them instead, through the recursion.
        if (verb.is_group()) {
            add_common_options(verb.verbs);
            continue;
        }
        // Each verb needs its own copies, so common_options() is called anew per verb. The
        // temporary vector lives until the loop ends, so its elements can be moved from.
        for (ValuedOption& option : common_options())
            verb.command.options.push_back(std::move(option));
    }
}

// --mount-first CONTENT of the verbs that write an archive.
ValuedOption mount_first_option() {
    // Used by pack and repack alike. It carries no check function: parse_qra_cli() stores the path
    // in cli.mount_first, and comparing FILE's name with the archives there is not done while
    // parsing.
    return {.id = "mount-first",
            .value_name = "CONTENT",
            .help = "FILE is to go among the archives of CONTENT (a QRA directory or a single "
                    "archive) and mount before each of them: declare every namespace that they "
                    "declare, and refuse a FILE whose name would still rank it after one of "
                    "them",
            .kind = ValueKind::path,
            .default_value = std::nullopt};
}

// The kinds of diff's rows, as its CHANGE column and "change" field write them: what --only
// takes and what completion offers.
const std::vector<std::string> kDiffChanges = {"added", "removed", "changed", "moved",
                                               "unreadable"};

// Checks every piece between commas and accepts only once the last one has passed. "added,moved"
// is read as "added" from 0 and "moved" from 6. An empty piece is not in the list, so "added," and
// ",moved" are refused. parse_qra_cli() splits the same way and relies on this.
std::optional<std::string> changes_problem(std::string_view text) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // Without a further comma, `comma` is npos and the length comes out far past the end;
        // substr cuts it to what is left, so the last piece needs no case of its own.
        const std::string_view kind = text.substr(start, comma - start);
        // A kind added to kDiffChanges is accepted at once, but the message here and the help of
        // --only list the kinds by hand and have to be changed with it.
        if (std::find(kDiffChanges.begin(), kDiffChanges.end(), kind) == kDiffChanges.end())
            return std::string("expected kinds of rows separated by commas: added, removed, "
                               "changed, moved, unreadable");
        if (comma == std::string_view::npos)
            return std::nullopt;
        // For a trailing comma this is text.size(), a start that substr still allows: the next
        // turn sees an empty piece rather than an exception.
        start = comma + 1;
    }
}

// Why --mount-first is there, for the verbs that write an archive to go among others.
constexpr const char* kMountFirstRule =
    "Where FILE goes among the content's archives decides what it serves: a mount asks the\n"
    "archives with more namespaces first, then by file name, and for each key the first that\n"
    "holds an unmarked copy serves it (a fallback copy serves only when no archive holds an\n"
    "unmarked one). An archive of a few changed files declares few namespaces, so it mounts\n"
    "after every archive that declares more, whatever its name, and they go on serving their\n"
    "copies. --mount-first CONTENT declares in FILE every namespace that the archives of\n"
    "CONTENT declare, so that it has at least as many as any of them, and checks FILE's name\n"
    "against theirs, since the name decides among archives of as many namespaces: a FILE that\n"
    "would still mount after one of them, or take the place of one of its name, is refused\n"
    "before anything is written. FILE may be written anywhere: it is ranked by its name, as it\n"
    "will be once it lies among them.\n";

// How verify reports a payload that fails, whichever entries share it.
constexpr const char* kVerifyPayloadFindings =
    "A payload that does not decompress, or that gives another size than its entry says, is one\n"
    "finding for all the entries that share it (the same offset, stored size, size and flags),\n"
    "where the first of them lies: with the decoder's reason, the payload's offset and stored\n"
    "size, and the entries, the first three and then how many more (JSON: \"payload\", with\n"
    "\"offset\", \"stored_size\", \"reason\", \"entries\" and every key in \"keys\"). It\n"
    "counts as an error of each entry. An archive of more than 65,536 entries is checked in\n"
    "parts, each with its own finding for the entries it holds.\n"
    "\n";

// What --fail-on takes: what the check accepts and what completion offers.
const std::vector<std::string> kFailOnValues = {"shadowed", "differing"};

// Matches the whole word, case included. parse_qra_cli() compares the value with "shadowed" alone
// and takes anything else for differing, so a third value in kFailOnValues would need a branch
// there as well as new wording here.
std::optional<std::string> fail_on_problem(std::string_view text) {
    if (std::find(kFailOnValues.begin(), kFailOnValues.end(), text) != kFailOnValues.end())
        return std::nullopt;
    return std::string("expected 'shadowed' or 'differing'");
}

// What --algorithm and --format of digest take: what the checks accept and what completion
// offers.
const std::vector<std::string> kDigestAlgorithms = {"sha256", "blake2b-256", "xxh128"};
const std::vector<std::string> kDigestFormats = {"list", "sha256sum", "b2sum", "xxh128sum"};

// Unlike changes_problem() and fail_on_problem(), builds its message from the list, so the two
// stay in step: for the formats it reads "expected list, sha256sum, b2sum, xxh128sum". The value
// is compared whole; commas are not split.
std::optional<std::string> one_of(std::string_view text, const std::vector<std::string>& values) {
    if (std::find(values.begin(), values.end(), text) != values.end())
        return std::nullopt;
    return fmt::format("expected {}", fmt::join(values, ", "));
}

// For switches that take no value and need nothing further. An option with a short name or with
// conflicts, such as --name-only, is written out in full instead. parse_qra_cli() finds the switch
// by `id`, so it must match the text used there.
ValuedOption flag(std::string id, std::string help) {
    return {.id = std::move(id),
            .value_name = "",
            .help = std::move(help),
            .kind = ValueKind::flag,
            .default_value = std::nullopt};
}

// For verbs whose --json fits this wording. Others call flag() with the same id and words of their
// own, so cli.json is set alike whichever of them declared it.
ValuedOption json_flag() {
    return flag("json", "Write JSON (one object per line for listings) instead of text");
}

ValuedOption no_progress_flag() {
    return flag("no-progress", "Show no progress line, even when standard error is a terminal");
}

ValuedOption human_flag() {
    return flag("human", "Show sizes in KiB, MiB and GiB instead of bytes");
}

// --namespace NS... and --id ID|LO..HI: which keys a verb visits.
ValuedOption namespace_option() {
    return {.id = "namespace",
            .value_name = "NS",
            .help = "Only this namespace (may be repeated)",
            .kind = ValueKind::text,
            .default_value = std::nullopt,
            .repeatable = true,
            .check = label_problem};
}

ValuedOption id_option() {
    // Not repeatable: one id or one range per run. The text is parsed twice, by the check for its
    // error and in parse_qra_cli() for its bounds. table build declares another option under the
    // same id, "id", with a check that takes a single id.
    return {.id = "id",
            .value_name = "ID",
            .help = "Only this id, or the ids LO..HI",
            .kind = ValueKind::text,
            .default_value = std::nullopt,
            .check = id_range_problem};
}

PositionalArgument mount_path() {
    // The id "path" is what parse_qra_cli() collects first, so the mounted content is
    // cli.paths[0], ahead of a second positional such as DIR or MOUNTPOINT.
    return {.id = "path",
            .value_name = "PATH",
            .help = "QRA directory or single QRA archive to mount, as posecat mounts it"};
}

PositionalArgument keys(bool many) {
    // which passes true and takes several keys, cat passes false and takes one. key_problem() has
    // to stay attached, because parse_qra_cli() dereferences the parsed key without looking at an
    // error.
    return {.id = "key",
            .value_name = "KEY",
            .help = many ? "Keys such as eor/portal:0x0E000007 (id in hex with 0x, or decimal)"
                         : "Key such as eor/portal:0x0E000007 (id in hex with 0x, or decimal)",
            .kind = ValueKind::text,
            .many = many,
            .check = key_problem};
}

// Where dump and check find the table.
std::vector<ValuedOption> table_source_options() {
    // --key shares its id with the KEY argument of which and cat, so its value lands in cli.keys.
    // Its default is named only in the help: with no --key, cli.keys stays empty and the default
    // is left to the code that reads it. --file rules out the other two, since a bare file has
    // neither keys nor archives to choose from.
    return {{.id = "key",
             .value_name = "NS:ID",
             .help = "The table at this key (default: eor/portal:0x0E000007)",
             .kind = ValueKind::text,
             .default_value = std::nullopt,
             .check = key_problem},
            {.id = "from",
             .value_name = "ARCHIVE",
             .help = "Take the copy in this archive, even when it is shadowed",
             .kind = ValueKind::text,
             .default_value = std::nullopt},
            {.id = "file",
             .value_name = "",
             .help = "PATH is a bare chat pose table file, not content to mount",
             .kind = ValueKind::flag,
             .default_value = std::nullopt,
             .conflicts_with = {"key", "from"}}};
}

PositionalArgument table_path() {
    return {.id = "path",
            .value_name = "PATH",
            .help = "QRA directory or single QRA archive to mount, as posecat mounts it; with "
                    "--file, a chat pose table file"};
}

// Builds the one verb that is a group: a name, a description without arguments or options, and the
// verbs inside it. verb_of() knows these as "table dump", "table check" and "table build", so
// renaming one here means changing it there.
cli::Verb table_verbs() {
    // Two lists are made because each is moved into its own verb, and because --json differs: dump
    // writes one object per entry in place of its text, while check uses the shared wording.
    std::vector<ValuedOption> dump_options = table_source_options();
    dump_options.push_back(flag("json", "Write one JSON object per entry instead of text"));
    std::vector<ValuedOption> check_options = table_source_options();
    check_options.push_back(json_flag());
    return {
        "table",
        {.about = "Show, check and build the chat pose table", .positional = {}, .options = {}},
        {{"dump",
          {.about = "Write every entry of the chat pose table as the text that build reads",
           .positional = table_path(),
           .options = std::move(dump_options)}},
         {"check",
          {.about = "Find the authoring mistakes in the chat pose table (status 3 when it "
                    "finds any)",
           .positional = table_path(),
           .options = std::move(check_options)}},
         {"build",
          {.about = "Write a chat pose table from the text that dump writes",
           .positional = {.id = "path",
                          .value_name = "TSV",
                          .help = "Tab-separated text: token, pose, my_emote, other_emote "
                                  "and encoding"},
           .options = {{.id = "output",
                        .value_name = "TABLE",
                        .help = "The table file to write: replaced whole or left as it was; - "
                                "writes the table on standard output, unless it is a terminal",
                        .kind = ValueKind::path,
                        .default_value = std::nullopt,
                        .short_name = 'o',
                        .required = true},
                       {.id = "id",
                        .value_name = "ID",
                        .help = "The id stored in the table",
                        .kind = ValueKind::text,
                        .default_value = "0x0E000007",
                        .check = id_problem}},
           .details = "Every fill byte is written as 0. The two bytes after each map's count, "
                      "which the client\nignores, are those of the line that dump writes in its "
                      "header when they are not 0:\n"
                      "  # bytes after the counts: chat_pose_hash 80 00, chat_emote_hash 80 00\n"
                      "so that a dump that was not edited builds the same table, byte for byte "
                      "(0 without the\nline).\n"}}}};
}

} // namespace

// Builds the description from scratch on each call. Verbs may give one id different help or
// meaning, but parse_qra_cli() reads --raw or --force, for example, into the same field whichever
// verb declared it. To add a verb, declare it, put it in `verbs` below and give it a line in
// verb_of().
cli::VerbCommandDescription qra_command() {
    // The positional is called "archive", not "path", and parse_qra_cli() has a special case for
    // it. ls and extract use the same id for their --archive filter, so for info the names end up
    // in cli.archives as well as in cli.paths.
    cli::Verb info{
        "info",
        {.about = "Show the header, namespaces, index and entry counts of each archive",
         .positional = {.id = "archive",
                        .value_name = "ARCHIVE",
                        .help = "Archive files to describe, whatever their names; a directory "
                                "stands for its *.qra files",
                        .many = true},
         .options = {json_flag(), human_flag()}}};
    // --namespace and --id are the shared options, so their values arrive checked; --archive has
    // no check function, so a name that matches no archive is not noticed while parsing. --all and
    // --shadowed are independent switches here: neither excludes the other.
    cli::Verb ls{
        "ls",
        {.about = "List the mounted content as the client resolves it",
         .positional = mount_path(),
         .options = {flag("all", "Show every copy of each key, in mount order, with its state"),
                     namespace_option(),
                     id_option(),
                     {.id = "archive",
                      .value_name = "NAME",
                      .help = "Only rows whose copy lies in this archive (may be repeated)",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .repeatable = true},
                     flag("shadowed", "Only keys held by more than one archive"),
                     flag("long", "Add type_id, storage_id and offset"),
                     no_progress_flag(),
                     json_flag(),
                     human_flag()}}};
    // The first argument is PATH and the rest are keys: `which content eor/portal:1 eor/portal:2`
    // gives one path and two keys. The open-ended argument comes last, as otherwise nothing would
    // tell where it ends.
    cli::Verb which{
        "which",
        {.about = "Show which archive serves each key, why, and the copies it hides",
         .positional = mount_path(),
         .options = {json_flag(), human_flag()},
         .more_positionals = {keys(true)},
         .details = "Every copy of each key is listed with its state, as ls --all shows it: wins, "
                    "shadowed,\nunused fallback, unreachable duplicate, or unreachable (an entry "
                    "out of order in its\nspan, which the archive's lookup never reaches). Each "
                    "archive's span of the key's\nnamespace is read whole to find them. A key that "
                    "only such entries hold is not served,\nand its copies are listed all the "
                    "same.\n"}};
    // No conflict is declared among --raw, --json, --force and --output, so the description lets
    // them be combined. `-o -` is undone in parse_qra_cli(), which makes it the same as leaving -o
    // out.
    cli::Verb cat{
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
                      .help = "Write to FILE instead of standard output: a regular FILE is "
                              "replaced whole or left as it was (a FIFO or device written in "
                              "place), and never a mounted archive; - is standard output",
                      .kind = ValueKind::path,
                      .default_value = std::nullopt,
                      .short_name = 'o'},
                     flag("force", "Write binary data to a terminal all the same"),
                     flag("json", "Write one JSON object with the data in base64")},
         .more_positionals = {keys(false)}}};
    // kVerifyPayloadFindings is a plain char pointer, so the text after it is wrapped in
    // std::string: two char pointers cannot be added. The blank line that ends the first text
    // separates the two paragraphs.
    cli::Verb verify{
        "verify",
        {.about = "Check every entry of every archive: index order, payload ranges, reads and "
                  "decompression",
         .positional = {.id = "path",
                        .value_name = "PATH",
                        .help = "QRA directories (their *.qra files) and single archives to check",
                        .many = true},
         .options = {jobs_option("Check"),
                     flag("fast", "Check the structure and every index entry, but read no payload"),
                     no_progress_flag(), json_flag()},
         .details = kVerifyPayloadFindings +
                    std::string(
                        "The summary counts the payload bytes checked, a payload once for each "
                        "entry that names it, and the bytes read from the archives, a payload that "
                        "entries share once (JSON: \"bytes_checked\", also under its old name "
                        "\"bytes_read\", and \"payload_bytes_read\").")}};
    // --fail-on differing implies --content, but nothing in this description says so to the
    // parser: parse_qra_cli() sets cli.content after reading both. `check` and `choices` rest on
    // the same list, so what is accepted and what is offered cannot drift apart.
    cli::Verb conflicts{
        "conflicts",
        {.about = "List the keys that more than one archive holds: the winner and the copies it "
                  "hides",
         .positional = mount_path(),
         .options = {flag("content", "Compare each hidden copy's data with the winner's, "
                                     "decompressed, byte for byte"),
                     {.id = "fail-on",
                      .value_name = "WHAT",
                      .help = "End with status 3 when a key is held more than once (shadowed) "
                              "or a hidden copy's data differs (differing; implies --content)",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .check = fail_on_problem,
                      .choices = kFailOnValues},
                     no_progress_flag(),
                     json_flag()},
         .details =
             "With --content, CONTENT says how each hidden copy compares with the winner: "
             "identical (the\nsame data and the same fields), differs, or unreadable. The "
             "fields compared are those that\nthe client reads with the data: type_id, "
             "storage_id and the flag bits other than the\ncompressed bit and the fallback mark, "
             "which say only how a copy is stored and which copy\nwins. A copy that differs in "
             "a field says in what, data first: \"differs: data, type_id\";\nwith --json, its "
             "\"differing_fields\" list them.\n"}};
    // OLD and NEW have different ids, "path" and "new", and parse_qra_cli() reads them in that
    // order, so cli.paths is {OLD, NEW}. --only and --name-only shape the rows, which --patch
    // replaces with an archive, so both refuse to stand beside it; --json and --content may.
    cli::Verb diff{
        "diff",
        {.about = "Compare two contents as the client resolves them: keys added, removed, "
                  "changed, and served by another archive",
         .positional = {.id = "path",
                        .value_name = "OLD",
                        .help = "The content before: a QRA directory, a single archive, or a "
                                "digest list that qra digest wrote"},
         .options = {flag("content", "Also compare the data of copies of equal size, "
                                     "decompressed, byte for byte"),
                     {.id = "patch",
                      .value_name = "FILE",
                      .help = "Instead of listing the differences, write the archive that, "
                              "placed beside OLD's archives (a *.qra in their directory), makes "
                              "every key resolve as in NEW: replaced whole once it is checked, or "
                              "left as it was; never a FIFO, a device, standard output (-) or a "
                              "mounted archive",
                      .kind = ValueKind::path,
                      .default_value = std::nullopt},
                     {.id = "only",
                      .value_name = "KINDS",
                      .help = "List only the rows of these kinds, separated by commas: added, "
                              "removed, changed, moved, unreadable (may be repeated)",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .repeatable = true,
                      .check = changes_problem,
                      .conflicts_with = {"patch"},
                      .choices = kDiffChanges},
                     {.id = "name-only",
                      .value_name = "",
                      .help = "Write each row's key alone, one a line, without the header "
                              "(with --json, each object holds the change and the key)",
                      .kind = ValueKind::flag,
                      .default_value = std::nullopt,
                      .conflicts_with = {"patch"}},
                     no_progress_flag(),
                     json_flag()},
         .more_positionals = {{.id = "new",
                               .value_name = "NEW",
                               .help = "The content after: a QRA directory, a single archive, "
                                       "or a digest list"}},
         .details =
             "Every field of an index entry that the archive writers carry is compared: size, "
             "flags (the\nwhole byte), type_id and storage_id, and with --content the data. A "
             "changed row's WHAT\nnames what changed, in this order: \"size 3 -> 5\", \"flags "
             "c- -> cf\" (c compressed,\nf fallback mark; as bytes, \"flags 0x01 -> 0x03\", "
             "when a bit without a letter changed),\n\"type_id 0 -> 7\", \"storage_id 0 -> "
             "2\", \"data\", and \"archive\" when an archive of another\nname serves it. "
             "With --json, a row in which type_id, storage_id or a flag bit without a\nletter "
             "changed also holds \"changed_fields\": each of those that changed as "
             "{\"old\": .., \"new\": ..}.\n"
             "What was not compared is null: \"data_changed\" without --content, between "
             "copies of different\nsizes or when a copy could not be read, and the "
             "\"..._changed\" fields of a key that one side lacks.\n"
             "\n"
             "When OLD or NEW is a digest list (qra digest; its first line names the format), "
             "each key is\ncompared by its size and digest, the data of a content side "
             "digested with the list's\nalgorithm on every CPU: changed rows name \"size\" "
             "and \"data\", and \"archive\" when another\narchive serves it. Flags, type_id "
             "and storage_id are not in a list, so not compared. A list\nis read whole first, "
             "and one cut short or edited is refused; two lists must hold digests\nof the "
             "same algorithm.\n"
             "\n"
             "--only and --name-only choose what the rows show, never what is compared: the "
             "summary line\ncounts every key, and the status is that of the whole comparison "
             "(3 when anything differs\nthat the client may see, shown or not).\n"
             "\n"
             "With --patch, FILE must be a *.qra directly in OLD's directory, or in the "
             "directory that holds\nOLD when OLD is one archive: where a mount of that directory "
             "takes it. Anywhere else it would\nnever be mounted, and nothing is written. FILE "
             "takes the place of what lies there once the\nmount of that directory with FILE in "
             "it, as the client mounts it, resolves every key as NEW\ndoes. A key whose copies "
             "differ only in the compressed bit is left out: the client reads\nthe same bytes. "
             "A key that OLD serves and NEW does not, which no patch can remove, and one\nwhose "
             "new copy is a fallback copy where OLD's is unmarked, which a patch serves from an "
             "unmarked\ncopy (or not at all when OLD's copy reads the same), are each reported "
             "on a line of their own\n(with --json, an object of type \"removed\" or "
             "\"fallback_not_kept\"), and the run ends with\nstatus 3.\n"}};
    // The lambdas bind a list to one_of(), since a check is given the text alone; they capture
    // nothing because the lists live at namespace scope. Neither --algorithm nor --format has a
    // default value: parse_qra_cli() stores an empty string when one is missing, which keeps "not
    // given" apart from an explicit sha256 or list. --check excludes the options that would pick
    // another algorithm, form or set of keys.
    cli::Verb digest{
        "digest",
        {.about = "Write the digest of the data that the client reads for every served key, "
                  "and a root line that digests them all: a list to keep, check content "
                  "against (--check) and compare (qra diff)",
         .positional = mount_path(),
         .options =
             {{.id = "algorithm",
               .value_name = "ALG",
               .help = "sha256 (the default), blake2b-256 (as b2sum -l 256), or xxh128 (fast, "
                       "to see whether anything changed; not for security: data can be made to "
                       "share an xxh128 digest)",
               .kind = ValueKind::text,
               .default_value = std::nullopt,
               .check = [](std::string_view text) { return one_of(text, kDigestAlgorithms); },
               .choices = kDigestAlgorithms},
              {.id = "format",
               .value_name = "FORM",
               .help = "list (the default): the digest list; sha256sum, b2sum or xxh128sum: "
                       "that tool's lines, with the paths that qra extract writes, so that "
                       "`sha256sum -c` (`b2sum -l 256 -c`, `xxh128sum -c`) checks an extracted "
                       "tree; each implies its algorithm",
               .kind = ValueKind::text,
               .default_value = std::nullopt,
               .check = [](std::string_view text) { return one_of(text, kDigestFormats); },
               .conflicts_with = {"algorithm"},
               .choices = kDigestFormats},
              {.id = "check",
               .value_name = "LIST",
               .help = "Compare PATH with a kept digest list instead: one line per key added, "
                       "removed or changed, the two roots, and status 3 when they differ",
               .kind = ValueKind::path,
               .default_value = std::nullopt,
               .conflicts_with = {"algorithm", "format", "namespace", "id"}},
              namespace_option(),
              id_option(),
              jobs_option("Read, decompress and digest"),
              no_progress_flag(),
              json_flag()},
         .details =
             "Each line of the list gives a key's digest tagged with its algorithm, the size of "
             "its data,\nthe key and the archive that serves it; the last line is the root. "
             "Digests are of the\nbytes that the client reads, decompressed. A payload that "
             "several keys share is read once.\nSee DIGEST LISTS in qra(1) for the format and "
             "what the root covers.\nWith --namespace or --id the list holds those keys alone, "
             "and its root covers\nthem alone.\n"
             "\n"
             "A key whose data cannot be read gets no line: its failure is reported, the list "
             "gets no\nroot line (so that nobody keeps it as whole), and the run ends with status "
             "1. With --check,\nthe list is read whole first, and one cut short or edited (its "
             "root line does not match\nits lines) is refused. The list holds no flags: a "
             "fallback mark that changes which copy is\nserved shows as the data that changed, "
             "and one that does not, as nothing.\n"}};
    // The argument is open-ended in the description although report takes at most two paths;
    // parse_qra_cli() counts them afterwards and refuses a third, and also refuses --verify beside
    // two. Those rules stand there because conflicts_with names options, not a number of paths.
    cli::Verb report{
        "report",
        {.about = "Write one HTML page of the mounted content: what each archive serves and "
                  "hides, what it costs, and with two paths what changed",
         .positional = {.id = "path",
                        .value_name = "PATH",
                        .help = "QRA directory or single QRA archive to mount; given two, OLD "
                                "and NEW, the page compares them",
                        .many = true},
         .options = {{.id = "output",
                      .value_name = "REPORT",
                      .help = "The HTML page to write: replaced whole or left as it was (a FIFO "
                              "or device written in place), and never a mounted archive; - is "
                              "standard output",
                      .kind = ValueKind::path,
                      .default_value = std::nullopt,
                      .short_name = 'o',
                      .required = true},
                     flag("json", "Also write the page's data, one JSON object, on standard "
                                  "output"),
                     flag("verify", "Also check every entry of every archive, as qra verify "
                                    "does, and show its findings; the page is written, and "
                                    "the run ends with status 3 when the check finds an error"),
                     {.id = "top",
                      .value_name = "N",
                      .help = "List the first N of each kind of finding and of the archives "
                              "that hide one another; count the rest",
                      .kind = ValueKind::unsigned_integer,
                      .default_value = "20"},
                     jobs_option("Check (with --verify)"),
                     no_progress_flag()},
         .details =
             "The page opens from disk in any current browser and fetches nothing: its script, "
             "style and\ndata are inside it, and its Content-Security-Policy forbids the rest. "
             "Its views filter one\nanother: click an archive.\n"
             "  Summary           archives mounted and skipped, keys served, copies hidden, "
             "fallback copies\n                    in use, bytes stored and served, per "
             "namespace\n"
             "  Who shadows whom  each archive's keys won (+), lost (-) or both, and the "
             "archives that hide\n                    most of another's keys; an archive that "
             "serves nothing is dead weight\n"
             "  Where the bytes   a treemap of archives and their namespaces by stored bytes, "
             "redder where\n  are               no lookup serves them, and stored against "
             "served bytes\n"
             "  Findings          hidden copies whose index entry differs from the winner's "
             "(size, type_id,\n                    storage_id, flags), spans out of order, "
             "unreadable indexes, and with\n                    --verify what verify finds\n"
             "With OLD and NEW, the page shows per archive and namespace the keys and bytes "
             "added, removed,\nchanged and served by another archive, as qra diff counts them "
             "(data not compared).\n"
             "Stored bytes are a payload's bytes as the archive holds it; the served size is "
             "the data as the\nclient reads it. --json writes the same object that the page "
             "holds, with \"schema\": 1.\n"}};
    // PATH comes first and DIR second, so cli.paths is {PATH, DIR}. --raw and --force are read
    // into the same fields as cat's, though --force means here that a folder with files in it may
    // be written into.
    cli::Verb extract{
        "extract",
        {.about = "Write what the client reads for every key into a folder, one file per key, "
                  "with a manifest of their flags that marks the folder as partial until every "
                  "file is in place",
         .positional = mount_path(),
         .options = {namespace_option(),
                     id_option(),
                     {.id = "archive",
                      .value_name = "NAME",
                      .help = "Only keys whose winning copy lies in this archive (may be repeated)",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .repeatable = true},
                     flag("raw", "Write each stored payload as it is, compressed or not, and "
                                 "record it so that qra pack stores it as it is again"),
                     flag("force", "Write into a folder that is not empty, replacing its files"),
                     jobs_option("Read, decompress and write"),
                     no_progress_flag(),
                     flag("json", "Write a JSON summary")},
         .more_positionals = {{.id = "dir",
                               .value_name = "DIR",
                               .help = "The folder to write into, made when it does not exist"}},
         .details = "The manifest declares every namespace of the content that no file lies in, "
                    "with --namespace,\n--id and --archive too, so that qra pack makes of the "
                    "folder an archive that declares\nas many namespaces as the content: see "
                    "qra help pack for why that counts, and the\nmanifest's lines.\n"}};
    // --unlisted is about a folder and the manifest inside it, so it is refused together with
    // --manifest, where SOURCE is the manifest itself. The default of --level is written as text
    // because values are handed over as strings and converted in parse_qra_cli().
    cli::Verb pack{
        "pack",
        {.about = "Make one archive of an extracted folder, whose manifest must list exactly the "
                  "files in it, or of the files a manifest names",
         .positional = {.id = "path",
                        .value_name = "SOURCE",
                        .help = "A folder that qra extract wrote, or with --manifest a manifest"},
         .options = {{.id = "output",
                      .value_name = "FILE",
                      .help = "The archive to write: replaced whole or left as it was; never a "
                              "FIFO, a device, standard output (-), the manifest or a file that it "
                              "packs",
                      .kind = ValueKind::path,
                      .default_value = std::nullopt,
                      .short_name = 'o',
                      .required = true},
                     flag("manifest", "SOURCE is a manifest whose files may lie anywhere"),
                     mount_first_option(),
                     {.id = "unlisted",
                      .value_name = "",
                      .help = "Pack the files that the folder's manifest does not list, or that "
                              "begin as zstd frames under a folder without one, as data with "
                              "default flags (refused otherwise: another extract may have left "
                              "them)",
                      .kind = ValueKind::flag,
                      .default_value = std::nullopt,
                      .conflicts_with = {"manifest"}},
                     {.id = "level",
                      .value_name = "N",
                      .help = "zstd level, 0 to store every payload as it is",
                      .kind = ValueKind::unsigned_integer,
                      .default_value = "3",
                      .check = level_problem},
                     jobs_option("Read and compress"),
                     no_progress_flag(),
                     flag("json", "Write a JSON summary")},
         .details =
             std::string(kMountFirstRule) +
             "A folder that extract wrote declares every namespace of the content it came from\n"
             "already, whatever part of the keys it holds.\n"
             "\n"
             "The manifest is JSON Lines: one object per line, empty lines skipped. In a folder "
             "it is\n.qra-manifest.jsonl at the root, and each file is packed with the fields of "
             "the record of its\nkey, which its path names; with --manifest, the file of each "
             "record is packed, taken from\nthe manifest's folder when its path is relative. A "
             "record:\n"
             "  {\"key\":\"eor/portal:0x0E000007\",\"namespace\":\"eor/portal\","
             "\"file_id\":234881031,\n"
             "   \"file\":\"eor/portal/0E000007\",\"flags\":1,\"type_id\":0,"
             "\"storage_id\":0,\"archive\":\"core.qra\",\n"
             "   \"archive_name\":\"core.qra\",\"archive_path\":\"content/core.qra\"}\n"
             "  key, namespace, file_id  the entry's key: \"key\" as the command line writes "
             "keys, or\n"
             "                           \"namespace\" with \"file_id\" (a number, or a "
             "string such as\n"
             "                           \"0x0E000007\"); one of the two is required, and "
             "given both, they\n"
             "                           must name the same key or the line is refused\n"
             "  file                     required, not empty: the file that holds the data\n"
             "  flags                    0: the index entry's flags byte, every bit (1 "
             "compressed, stored\n"
             "                           compressed at --level; 4 the fallback mark; the "
             "others carried)\n"
             "  type_id, storage_id      0: carried into the index entry\n"
             "  reserved                 0: the index entry's two reserved bytes, carried\n"
             "  raw                      false: true when the file holds the stored payload as "
             "it is\n"
             "                           (extract --raw), which is stored as it is\n"
             "  size                     required when raw is true: the length of the data "
             "that the\n"
             "                           payload holds, which a compressed one must "
             "decompress to\n"
             "  archive, archive_name,   \"\": the file name of the archive it came from, and "
             "its path,\n"
             "  archive_path             for people; not read\n"
             "Two lines of other kinds have a \"type\":\n"
             "  {\"type\":\"namespace\",\"namespace\":\"eor/empty\"}\n"
             "                           a namespace that FILE declares though no entry lies "
             "in it: the\n"
             "                           mount order counts it\n"
             "  {\"type\":\"partial\"}       the mark of a folder that an extract did not "
             "finish: refused\n"
             "A line of any other kind, and a field of the wrong kind, is refused, naming the "
             "line.\n"}};
    // Has neither --level nor --jobs, as the payloads are copied without being compressed again.
    // --verify uses the same id as report's switch and both end in cli.verify, so a reader of that
    // field has to know the verb.
    cli::Verb repack{
        "repack",
        {.about = "Make one archive that serves exactly what PATH serves, its payloads copied as "
                  "they are: neither decompressed nor checked, unless --verify",
         .positional = mount_path(),
         .options = {{.id = "output",
                      .value_name = "FILE",
                      .help = "The archive to write: replaced whole or left as it was; never a "
                              "FIFO, a device, standard output (-) or a mounted archive",
                      .kind = ValueKind::path,
                      .default_value = std::nullopt,
                      .short_name = 'o',
                      .required = true},
                     flag("verify", "Check each distinct payload before copying it (read it, "
                                    "and decompress a compressed one to its entry's size): "
                                    "damage fails the run and leaves no FILE"),
                     mount_first_option(),
                     no_progress_flag(),
                     flag("json", "Write a JSON summary")},
         .details = kMountFirstRule}};
    // Kept apart from unmount's argument, which has the same id but other help. In mount it
    // follows PATH, so MOUNTPOINT is cli.paths[1]; in unmount it is the only path, cli.paths[0].
    const PositionalArgument mountpoint{.id = "mountpoint",
                                        .value_name = "MOUNTPOINT",
                                        .help = "An empty folder to mount the tree on"};
    // -o stands for --option here and for --output in the verbs that write a file, which works
    // because no verb declares both. --threads borrows jobs_problem() and its limits but is kept
    // in cli.threads, not cli.jobs. The default of --cache-size is 256 * 1024 * 1024 bytes, or 256
    // MiB.
    cli::Verb mount{
        "mount",
        {.about = "Show what the client reads as a read-only file system: the folder that qra "
                  "extract writes, with each file's provenance in extended attributes",
         .positional = mount_path(),
         .options = {flag("raw", "Show each stored payload as it is, as extract --raw writes it"),
                     {.id = "threads",
                      .value_name = "N",
                      .help = "Answer up to N requests at once (default: the CPUs this process "
                              "may use)",
                      .kind = ValueKind::unsigned_integer,
                      .default_value = std::nullopt,
                      .check = jobs_problem},
                     {.id = "cache-size",
                      .value_name = "BYTES",
                      .help = "Keep up to BYTES of decompressed files, the least recently read "
                              "dropped first; a larger file is decompressed as it is read",
                      .kind = ValueKind::unsigned_integer,
                      .default_value = "268435456"},
                     flag("foreground", "Stay attached until unmounted, SIGINT or SIGTERM, and "
                                        "log to standard error"),
                     {.id = "option",
                      .value_name = "FUSE_OPTION",
                      .help = "A mount option for FUSE, such as allow_other (may be repeated)",
                      .kind = ValueKind::text,
                      .default_value = std::nullopt,
                      .repeatable = true,
                      .short_name = 'o'},
                     flag("json", "Write the start-up summary as JSON")},
         .more_positionals = {mountpoint},
         .details =
             "Returns once the tree is mounted and served (status 0), or with status 1 and the "
             "reason, with\nnothing mounted. MOUNTPOINT shows the folder that qra extract PATH "
             "DIR writes, its manifest\n.qra-manifest.jsonl included, byte for byte. Every file "
             "has the extended attributes\nuser.qra.key, user.qra.archive, user.qra.position, "
             "user.qra.state and user.qra.reason (as qra\nwhich words them), user.qra.flags and "
             "user.qra.stored_size. Nothing can be written: every\nchange fails with EROFS. A "
             "damaged payload, or one in an archive changed or replaced since\nthe mount, fails "
             "its reads with EIO and is logged (to standard error with --foreground, to\nthe "
             "system log otherwise). MOUNTPOINT/.copies/ARCHIVE holds what the client would "
             "read from\nthat archive alone, each copy's state in user.qra.state; it is not "
             "listed in the root.\nqra unmount MOUNTPOINT, or fusermount3 -u, ends the mount.\n"}};
    cli::Verb unmount{"unmount",
                      {.about = "End a mount that qra mount made",
                       .positional = {.id = "mountpoint",
                                      .value_name = "MOUNTPOINT",
                                      .help = "The folder that qra mount mounted the tree on"},
                       .options = {}}};
    // A verb is reachable only through this list. The locals have been moved from after it, so a
    // change to a verb has to be made above this line or on the element in `verbs`.
    std::vector<cli::Verb> verbs = {std::move(info),    std::move(ls),     std::move(which),
                                    std::move(cat),     std::move(verify), std::move(conflicts),
                                    std::move(diff),    std::move(digest), std::move(report),
                                    std::move(extract), std::move(pack),   std::move(repack),
                                    table_verbs(),      std::move(mount),  std::move(unmount)};
    add_common_options(verbs);
    return {.name = "quellmar-tools",
            .version = kVersion,
            .about = "Inspect mounted QRA content: which archive serves a file, what it hides, "
                     "what an archive holds, and the bytes themselves; extract it, and pack it "
                     "into archives",
            .verbs = std::move(verbs)};
}

namespace {

// Maps the parser's name for a verb to its enumerator. A verb inside a group is named with its
// group and one space, as in "table dump". The order of the tests does not matter, since the names
// are distinct and compared whole.
QraVerb verb_of(std::string_view name) {
    if (name == "ls")
        return QraVerb::ls;
    if (name == "which")
        return QraVerb::which;
    if (name == "cat")
        return QraVerb::cat;
    if (name == "verify")
        return QraVerb::verify;
    if (name == "conflicts")
        return QraVerb::conflicts;
    if (name == "diff")
        return QraVerb::diff;
    if (name == "digest")
        return QraVerb::digest;
    if (name == "report")
        return QraVerb::report;
    if (name == "table dump")
        return QraVerb::table_dump;
    if (name == "table check")
        return QraVerb::table_check;
    if (name == "table build")
        return QraVerb::table_build;
    if (name == "extract")
        return QraVerb::extract;
    if (name == "pack")
        return QraVerb::pack;
    if (name == "repack")
        return QraVerb::repack;
    if (name == "mount")
        return QraVerb::mount;
    if (name == "unmount")
        return QraVerb::unmount;
    // Reached for "info", and also for a name that has no line above: a verb added to
    // qra_command() but not here would be taken for info without an error.
    return QraVerb::info;
}

} // namespace

// Gives the bounds as a pair with both ends included: "7" is (7, 7) and "0x10..0x1F" is (16, 31).
// The first bad part decides the error, so with two bad ends the message is about LO. It serves
// both the check of --id and the conversion in parse_qra_cli().
tl::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>
parse_id_range(std::string_view text) {
    // Splits at the first pair of dots. In "1..2..3" the second part is "2..3", which goes to
    // content::parse_file_id whole instead of being split again.
    const std::size_t dots = text.find("..");
    if (dots == std::string_view::npos) {
        auto id = content::parse_file_id(text);
        if (!id)
            return tl::unexpected(std::move(id.error()));
        return std::pair{*id, *id};
    }
    auto first = content::parse_file_id(text.substr(0, dots));
    if (!first)
        return tl::unexpected(std::move(first.error()));
    // dots + 2 is at most the length of the text, so "5.." gives an empty second part here and not
    // an exception; content::parse_file_id rules on it.
    auto last = content::parse_file_id(text.substr(dots + 2));
    if (!last)
        return tl::unexpected(std::move(last.error()));
    // Equal ends are allowed: 7..7 is the same as 7. Refusing LO above HI here means that, when
    // --id was given, first_id is never above last_id.
    if (*last < *first)
        return tl::unexpected(std::string("the range LO..HI ends below its start"));
    return std::pair{*first, *last};
}

// A failure of the parser is handed on unchanged. The lookups below are not split by verb: an id
// that the verb does not declare is looked up all the same and has to read as absent. Tests on
// cli.verb appear where one id has two meanings or where a rule belongs to one verb.
tl::expected<QraCli, cli::CommandLineExit> parse_qra_cli(std::span<const std::string> args) {
    auto parsed = cli::parse_verb_command_line(qra_command(), args);
    if (!parsed)
        return tl::unexpected(std::move(parsed.error()));
    const cli::ParsedArguments& arguments = parsed->arguments;
    // The variable has the name of the namespace cli. cli::CommandLineExit still works below,
    // because the name before :: is looked up among namespaces and types, not variables.
    QraCli cli;
    cli.verb = verb_of(parsed->verb);
    // The four loops fill cli.paths in a fixed order: PATH or OLD, then NEW, DIR or MOUNTPOINT.
    // Only the index tells them apart afterwards, so the loops must not change places. `extract
    // content out` gives {content, out}; `unmount mnt` gives {mnt}, as it has no "path".
    for (const std::string& path : arguments.values(cli.verb == QraVerb::info ? "archive" : "path"))
        cli.paths.emplace_back(path);
    for (const std::string& path : arguments.values("new"))
        cli.paths.emplace_back(path);
    for (const std::string& path : arguments.values("dir"))
        cli.paths.emplace_back(path);
    for (const std::string& path : arguments.values("mountpoint"))
        cli.paths.emplace_back(path);
    // The parser checked every key and id range already.
    for (const std::string& key : arguments.values("key"))
        cli.keys.push_back(*content::parse_resource_key(key));
    cli.json = arguments.flag("json");
    cli.human = arguments.flag("human");
    cli.all = arguments.flag("all");
    cli.shadowed = arguments.flag("shadowed");
    cli.long_rows = arguments.flag("long");
    cli.namespaces = arguments.values("namespace");
    // Without --id the bounds keep the values that QraCli gives them. The dereference leans on
    // id_range_problem(), or on id_problem() for table build, whose single id becomes a range of
    // one here and is read a second time near the end.
    if (auto range = arguments.value("id")) {
        const auto ids = *parse_id_range(*range);
        cli.first_id = ids.first;
        cli.last_id = ids.second;
    }
    cli.archives = arguments.values("archive");
    cli.from = arguments.value("from");
    // Kept as a path without being opened or compared here. For verbs other than cat, a - stays in
    // cli.output, and it is up to them to write to standard output or refuse it.
    if (auto output = arguments.value("output"))
        cli.output = std::filesystem::path(*output);
    // cat -o - is cat without -o: the bytes go to standard output.
    if (cli.verb == QraVerb::cat && cli.output && names_standard_output(*cli.output))
        cli.output.reset();
    if (auto patch = arguments.value("patch"))
        cli.patch = std::filesystem::path(*patch);
    if (auto beside = arguments.value("mount-first"))
        cli.mount_first = std::filesystem::path(*beside);
    cli.raw = arguments.flag("raw");
    cli.force = arguments.flag("force");
    // The cast cannot lose bits: jobs_problem() let nothing above 1024 through. cli.jobs keeps its
    // initial value when -j is missing.
    if (auto jobs = arguments.value("jobs"))
        cli.jobs = static_cast<unsigned>(std::stoul(*jobs));
    cli.fast = arguments.flag("fast");
    // At most 22 after level_problem(), so unsigned holds it. 0 is a real level, which stores
    // payloads as they are, and must not be taken for a missing one.
    if (auto level = arguments.value("level"))
        cli.level = static_cast<unsigned>(std::stoul(*level));
    cli.manifest = arguments.flag("manifest");
    cli.unlisted = arguments.flag("unlisted");
    cli.verify = arguments.flag("verify");
    cli.content = arguments.flag("content");
    cli.color = arguments.value("color");
    cli.quiet = arguments.flag("quiet");
    // One entry per use, so -v gives 1 and -vv gives 2. The entries themselves are not read.
    cli.verbosity = static_cast<unsigned>(arguments.values("verbose").size());
    // Has to follow the line that sets cli.quiet. With it, -q alone turns the progress line off,
    // and later code need only look at cli.no_progress.
    cli.no_progress = arguments.flag("no-progress") || cli.quiet;
    // Gathers the kinds of all uses: --only added,moved --only changed ends as three kinds. The
    // pieces need no test, since changes_problem() has refused unknown and empty ones. The split
    // has to stay the same in both places.
    for (const std::string& kinds : arguments.values("only"))
        for (std::size_t start = 0;;) {
            const std::size_t comma = kinds.find(',', start);
            cli.only_changes.insert(kinds.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    cli.name_only = arguments.flag("name-only");
    // Empty stands for not given. The default, and the algorithm that a --format implies, are left
    // to the code that reads these fields.
    cli.algorithm = arguments.value("algorithm").value_or("");
    cli.digest_format = arguments.value("format").value_or("");
    if (auto list = arguments.value("check"))
        cli.check_list = std::filesystem::path(*list);
    // Only two names pass fail_on_problem(), so whatever is not shadowed is differing. Without the
    // option cli.fail_on is left as it was.
    if (auto fail_on = arguments.value("fail-on"))
        cli.fail_on =
            *fail_on == "shadowed" ? ConflictFailure::shadowed : ConflictFailure::differing;
    // Must come after both --content and --fail-on have been read: any earlier, the plain copy of
    // the --content flag would put it back to false.
    if (cli.fail_on == ConflictFailure::differing)
        cli.content = true;
    if (auto top = arguments.value("top"))
        cli.top = static_cast<std::size_t>(std::stoull(*top));
    // The description sets no limit on report's paths, so the count is checked here. Two pass; the
    // third, cli.paths[2], is the one named in the message. A path may hold bytes that are not
    // UTF-8, so it is decoded lossily for printing.
    if (cli.verb == QraVerb::report && cli.paths.size() > 2)
        return tl::unexpected(cli::CommandLineExit{
            cli::OutputStream::standard_error,
            fmt::format("error: unexpected argument '{}' found: qra report takes PATH, or OLD "
                        "and NEW\n\nUsage: qra report [OPTIONS] --output <REPORT> <PATH>..."
                        "\n\nFor more information, try '--help'.\n",
                        platform::decode_utf8_lossy(cli.paths[2].native())),
            2});
    // The check runs on one content: with two, --verify would be dropped without a word.
    if (cli.verb == QraVerb::report && cli.paths.size() == 2 && cli.verify)
        return tl::unexpected(cli::CommandLineExit{
            cli::OutputStream::standard_error,
            "error: the argument '--verify' cannot be used with OLD and NEW: qra report "
            "--verify checks one PATH\n\nUsage: qra report [OPTIONS] --output <REPORT> "
            "<PATH>...\n\nFor more information, try '--help'.\n",
            2});
    if (auto threads = arguments.value("threads"))
        cli.threads = static_cast<unsigned>(std::stoul(*threads));
    // Read with std::stoull, not std::stoul as the counts above, because a number of bytes can
    // pass 32 bits, and unsigned long is that narrow on some platforms.
    if (auto cache_size = arguments.value("cache-size"))
        cli.cache_size = std::stoull(*cache_size);
    cli.foreground = arguments.flag("foreground");
    cli.fuse_options = arguments.values("option");
    cli.table_file = arguments.flag("file");
    // For table build --id is the id stored in the table, not a filter, so it gets a field of its
    // own. The test on the verb keeps a range from ls, extract or digest, such as 1..5, away from
    // content::parse_file_id, whose result is dereferenced untested.
    if (auto id = arguments.value("id"); id && cli.verb == QraVerb::table_build)
        cli.table_id = *content::parse_file_id(*id);
    return cli;
}

// Call it once parsing has succeeded and before work that logs. With neither --quiet nor --verbose
// the level is left alone, so the one set up at program start, from QRA_LOG or warnings by
// default, stays in force.
void apply_log_options(const QraCli& cli) {
    namespace logging = platform::logging;
    apply_color_option(cli.color);
    // --quiet is tested first and would win over --verbose, though the two are declared as
    // conflicting. -vv and anything longer give the same level, Debug.
    if (cli.quiet)
        logging::set_level(logging::Level::Error);
    else if (cli.verbosity == 1)
        logging::set_level(logging::Level::Info);
    else if (cli.verbosity > 1)
        logging::set_level(logging::Level::Debug);
}

} // namespace quellmar::tools
