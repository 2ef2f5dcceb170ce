// SPDX-License-Identifier: MIT
// qra table dump, check and build: the chat pose table as text, its authoring mistakes, and a
// table made from the text. The table's reading, its check, its text form and its writing are
// the libraries'; this file finds the table and writes what they give.
#include "common/mount.hpp"
#include "qra/files.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "qra/verbs/fetch.hpp"
#include "quellmar/dat/file_type/chat_pose_table_check.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/toolkit/chat_pose_table_text.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace quellmar::tools {
namespace {

using dat::StoredChatPoseTable;
using dat::StoredChatText;
using platform::ErrorChain;

// A table that was read, and the words that name where it came from.
struct LoadedTable {
    // The parsed table owns the bytes it was read from or what was made of them: load_table moves
    // its buffer into the parser and keeps no other copy.
    StoredChatPoseTable table;
    std::string source; // "eor/portal:0x0E000007 from core.qra", or the file's path
    // What the source is made of, for JSON: the key and the archive's path (display form) of
    // a table taken from content, or the file's path (display form) of a bare table.
    std::optional<content::OwnedResourceKey> key{};
    // Set together with key, and then file is empty; a bare table has file set and the other two
    // empty. write_summary_json turns the empty ones into null.
    std::optional<std::string> archive{};
    std::optional<std::string> file{};
};

// The table that the command line names; empty when no archive holds it, which was reported.
tl::expected<std::optional<LoadedTable>, ErrorChain> load_table(const QraCli& cli) {
    // Two routes fill the same locals: a bare file gives bytes, source and file, while mounted
    // content gives bytes, source, archive and table_key. Parsing is shared after them, so a parse
    // failure names its source the same way on both routes.
    const std::filesystem::path& path = cli.paths.front();
    std::string source;
    std::optional<content::OwnedResourceKey> table_key;
    std::optional<std::string> archive;
    std::optional<std::string> file;
    platform::ByteBuffer bytes;
    if (cli.table_file) {
        auto read = read_whole_file(path);
        if (!read)
            return tl::unexpected(std::move(read.error()));
        bytes = std::move(*read);
        source = platform::display_path(path);
        file = source;
    } else {
        // Without a key on the command line the well-known chat pose table key is used; otherwise
        // the first key given.
        const content::OwnedResourceKey key =
            cli.keys.empty()
                ? content::OwnedResourceKey{std::string(content::kChatPoseTableKey.namespace_),
                                            content::kChatPoseTableKey.file_id}
                : cli.keys.front();
        // The mount is told the one key that will be looked up, where ls and repack ask for the
        // whole index.
        const std::vector<dat::ResourceKey> lookups{key.key()};
        auto repository = mount_content(path, {.lookups = lookups});
        if (!repository)
            return tl::unexpected(std::move(repository.error()));
        const auto& archives = repository->archives;
        auto served = served_bytes(*repository, archives, key, cli.from, false);
        if (!served)
            return tl::unexpected(std::move(served.error()));
        // This is a success holding nothing, not an error: callers see a true outer result with an
        // empty optional inside and end with kStatusProblemFound.
        if (!*served)
            return std::nullopt;
        bytes = std::move((*served)->data);
        // served_bytes gives the archive as an index into the same list that was passed to it, so
        // the path has to be taken from that list.
        archive = platform::display_path(archives[(*served)->archive].path);
        source = fmt::format("{} from {}",
                             content::format_resource_key(key.namespace_, key.file_id), *archive);
        table_key = key;
    }
    // The buffer is given up here, so source, which the error text needs, was made beforehand and
    // is moved from only in the return below.
    auto table = StoredChatPoseTable::read(std::move(bytes));
    if (!table)
        return tl::unexpected(ErrorChain::from_links(
            fmt::format("failed to parse the {} {}", content::kChatPoseTableDescription, source),
            {table.error().text()}));
    return LoadedTable{std::move(*table), std::move(source), std::move(table_key),
                       std::move(archive), std::move(file)};
}

// Starts with a comma, so at least one field must already be in the line. For the field "pose" it
// adds "pose" with the text and "pose_encoding" with the encoding's name.
void append_json_text(std::string& line, std::string_view field, const StoredChatText& text) {
    fmt::format_to(std::back_inserter(line), R"(,"{}":)", field);
    platform::append_json_string(line, text.text);
    fmt::format_to(std::back_inserter(line), R"(,"{}_encoding":"{}")", field,
                   toolkit::chat_text_encoding_name(text.encoding));
}

// Closes the object and ends the line, so it must be the last append for an entry. With
// replaced_by 5 the line ends in "replaced_by":5} and without a value in "replaced_by":null}. The
// brace is doubled in the first branch alone, because only that one is a format string.
void append_json_replaced(std::string& line, std::optional<std::size_t> replaced_by) {
    if (replaced_by)
        fmt::format_to(std::back_inserter(line), R"(,"replaced_by":{}}})", *replaced_by);
    else
        line += R"(,"replaced_by":null})";
    line += '\n';
}

// Each entry becomes one object on a line of its own, with "map" telling the two kinds apart.
// Entry numbers are positions within their map, so they start again at 0 for chat_emote_hash. One
// string is cleared and reused for all lines.
void write_dump_json(const StoredChatPoseTable& table, OutputSink& out) {
    std::string line;
    for (std::size_t i = 0; i < table.chat_pose_hash.size(); ++i) {
        const dat::StoredTokenEntry& entry = table.chat_pose_hash[i];
        line.clear();
        fmt::format_to(std::back_inserter(line),
                       R"({{"schema":1,"map":"chat_pose_hash","entry":{},"offset":{})", i,
                       entry.offset);
        append_json_text(line, "token", entry.token);
        append_json_text(line, "pose", entry.pose);
        append_json_replaced(line, entry.replaced_by);
        out.print("{}", line);
    }
    for (std::size_t i = 0; i < table.chat_emote_hash.size(); ++i) {
        const dat::StoredPoseEntry& entry = table.chat_emote_hash[i];
        line.clear();
        fmt::format_to(std::back_inserter(line),
                       R"({{"schema":1,"map":"chat_emote_hash","entry":{},"offset":{})", i,
                       entry.offset);
        append_json_text(line, "pose", entry.pose);
        append_json_text(line, "my_emote", entry.my_emote);
        append_json_text(line, "other_emote", entry.other_emote);
        append_json_replaced(line, entry.replaced_by);
        out.print("{}", line);
    }
}

// Findings about the whole table have no entry.
bool names_an_entry(const dat::ChatPoseFinding& finding) {
    // Both finding writers rely on this test before they use the map, entry and key of a finding.
    // A new kind that concerns the whole table has to be added here, or it would be shown as
    // belonging to an entry.
    return finding.kind != dat::ChatPoseFindingKind::trailing_bytes &&
           finding.kind != dat::ChatPoseFindingKind::count_at_limit;
}

// "chat_pose_hash[3] at 0x1C: text", or "at 0x1C: text" for the whole table.
void write_finding_text(const dat::ChatPoseFinding& finding, OutputSink& out) {
    const std::string place =
        names_an_entry(finding)
            ? fmt::format("{}[{}] at 0x{:X}", dat::chat_pose_map_name(finding.map), finding.entry,
                          finding.offset)
            : fmt::format("at 0x{:X}", finding.offset);
    // The finding's text can quote what the table holds, so it is escaped for the text form; the
    // JSON form leaves that to append_json_string.
    out.print("{}: {}\n", place, escaped_text(finding.text()));
}

// Both branches write the same field names in the same order and end with a comma for "text" to
// follow, so a reader finds the same shape for every finding.
void write_finding_json(const dat::ChatPoseFinding& finding, OutputSink& out) {
    std::string line = fmt::format(R"({{"schema":1,"type":"finding","kind":"{}",)",
                                   dat::chat_pose_finding_kind_name(finding.kind));
    if (names_an_entry(finding)) {
        // "key" is the entry's key in its map here, as it was before every other verb's "key"
        // named a content key; "entry_key" says the same under its own name.
        fmt::format_to(std::back_inserter(line), R"("map":"{}","entry":{},"offset":{},"key":)",
                       dat::chat_pose_map_name(finding.map), finding.entry, finding.offset);
        platform::append_json_string(line, finding.key);
        line += R"(,"entry_key":)";
        platform::append_json_string(line, finding.key);
        fmt::format_to(std::back_inserter(line), R"(,"field":"{}",)", finding.field);
    } else {
        // The offset stays a number here, since a finding about the whole table still has a place
        // in it.
        fmt::format_to(std::back_inserter(line),
                       R"("map":null,"entry":null,"offset":{},"key":null,"entry_key":null,)"
                       R"("field":null,)",
                       finding.offset);
    }
    line += R"("text":)";
    platform::append_json_string(line, finding.text());
    line += "}\n";
    out.print("{}", line);
}

// `value` as a JSON string, or null.
void append_json_or_null(std::string& line, const std::optional<std::string>& value) {
    if (value)
        platform::append_json_string(line, *value);
    else
        line += "null";
}

// The summary of table check: where the table came from, as text and field by field (null
// where it does not apply), and what was found.
void write_summary_json(const LoadedTable& loaded, std::size_t findings, OutputSink& out) {
    // The fields key, archive_name, archive_path and file are present in every summary, null or
    // not. A bare table gives null for the first three, a table from content gives null for file.
    std::string line = R"({"schema":1,"type":"summary","source":)";
    platform::append_json_string(line, loaded.source);
    line += R"(,"key":)";
    // The value is wrapped in an optional by hand because the two arms of the conditional need a
    // common type with nullopt.
    append_json_or_null(line, loaded.key ? std::optional<std::string>(content::format_resource_key(
                                               loaded.key->namespace_, loaded.key->file_id))
                                         : std::nullopt);
    line += R"(,"archive_name":)";
    append_json_or_null(line, loaded.archive ? std::optional<std::string>(std::string(
                                                   content::archive_file_name(*loaded.archive)))
                                             : std::nullopt);
    line += R"(,"archive_path":)";
    append_json_or_null(line, loaded.archive);
    line += R"(,"file":)";
    append_json_or_null(line, loaded.file);
    fmt::format_to(std::back_inserter(line), R"(,"tokens":{},"poses":{},"findings":{}}})",
                   loaded.table.chat_pose_hash.size(), loaded.table.chat_emote_hash.size(),
                   findings);
    out.print("{}\n", line);
}

} // namespace

tl::expected<int, ErrorChain> run_qra_table_dump(const QraCli& cli, OutputSink& out) {
    auto loaded = load_table(cli);
    if (!loaded)
        return tl::unexpected(std::move(loaded.error()));
    // No archive held the table. load_table has reported that already, so the run just ends with
    // the status and prints no table.
    if (!*loaded)
        return kStatusProblemFound;
    if (cli.json) {
        write_dump_json((*loaded)->table, out);
        return kStatusDone;
    }
    // The text goes out piece by piece as it is made. A success carries no value, so map supplies
    // the exit status, and an error passes through unchanged.
    return toolkit::write_chat_pose_table_text(
               (*loaded)->table, [&](std::string_view piece) { out.print("{}", piece); })
        .map([] { return kStatusDone; });
}

tl::expected<int, ErrorChain> run_qra_table_check(const QraCli& cli, OutputSink& out) {
    auto loaded = load_table(cli);
    if (!loaded)
        return tl::unexpected(std::move(loaded.error()));
    if (!*loaded)
        return kStatusProblemFound;
    const StoredChatPoseTable& table = (*loaded)->table;
    auto checked = dat::check_chat_pose_table(table);
    // A check that could not be carried out is an error of the run; mistakes found in the table
    // are results, printed below and told by the status.
    if (!checked)
        return tl::unexpected(ErrorChain::from_links(fmt::format("failed to check the {} {}",
                                                                 content::kChatPoseTableDescription,
                                                                 (*loaded)->source),
                                                     {checked.error().text()}));
    const std::vector<dat::ChatPoseFinding>& findings = *checked;
    // Findings are printed before the summary in both forms, so the summary is the last line even
    // when there are none.
    for (const dat::ChatPoseFinding& finding : findings) {
        if (cli.json)
            write_finding_json(finding, out);
        else
            write_finding_text(finding, out);
    }
    if (cli.json) {
        write_summary_json(**loaded, findings.size(), out);
    } else {
        out.print("checked the {} {}: {}, {}, {}\n", content::kChatPoseTableDescription,
                  escaped_text((*loaded)->source), counted(table.chat_pose_hash.size(), "token"),
                  counted(table.chat_emote_hash.size(), "pose"),
                  counted(findings.size(), "finding"));
    }
    // The same status as for a table that no archive holds; the printed summary tells the two
    // cases apart.
    return findings.empty() ? kStatusDone : kStatusProblemFound;
}

tl::expected<int, ErrorChain> run_qra_table_build(const QraCli& cli, OutputSink& out) {
    const std::filesystem::path& input = cli.paths.front();
    // The input is named as a file of this run for both check_replacing and write_replacing, so
    // that the output can be held against it.
    const platform::RunInput inputs[] = {{.path = input, .called = "the input"}};
    // -o - writes the table on standard output.
    const bool to_standard_output = names_standard_output(*cli.output);
    // Done before the input is read and the table built, so a refused output costs no work.
    // Standard output replaces no file and skips this check.
    if (!to_standard_output) {
        if (auto refused = check_replacing(*cli.output, inputs); !refused)
            return tl::unexpected(std::move(refused.error()));
    }
    auto text = read_whole_file(input);
    if (!text)
        return tl::unexpected(std::move(text.error()));
    // A view into the buffer of text, which has to stay alive until the table has been built from
    // it.
    const std::string_view chars(reinterpret_cast<const char*>(text->data()), text->size());
    auto table = toolkit::chat_pose_table_from_text(chars, cli.table_id);
    if (!table)
        return tl::unexpected(std::move(table.error())
                                  .context(fmt::format("failed to build a {} from {}",
                                                       content::kChatPoseTableDescription,
                                                       platform::display_path(input))));
    // Reached only with a finished table, so mistakes in the text are reported even when standard
    // output is a terminal.
    if (to_standard_output) {
        // A table is binary data, which a terminal shows as noise.
        if (::isatty(STDOUT_FILENO) == 1)
            return tl::unexpected(ErrorChain::msg(
                "refusing to write a chat pose table to a terminal; redirect standard output"));
        // The length is given explicitly, so zero bytes within the table do not cut it short, and
        // no newline is added.
        out.write(std::string_view(reinterpret_cast<const char*>(table->data()), table->size()));
        return kStatusDone;
    }
    return write_replacing(*cli.output, *table, inputs).map([] { return kStatusDone; });
}

} // namespace quellmar::tools
