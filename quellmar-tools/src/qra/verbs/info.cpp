// SPDX-License-Identifier: MIT
#include "common/mount.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/content/archive_set.hpp"
#include "quellmar/dat/archive_entries.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/dat/span_order.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <iterator>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;

// The index is read once, a large block at a time.
constexpr std::size_t kInfoBlockBytes = 1 << 20;

// Totals over all the spans of one archive. The number of stored entries is not kept, because the
// writers derive it: 10 entries of which 4 are compressed print as 6 stored. Fallback is counted
// independently of compression, so it is not a third share of the total.
struct EntryCounts {
    std::uint64_t total = 0;
    std::uint64_t compressed = 0;
    std::uint64_t fallback = 0;
    std::uint64_t stored_bytes = 0;
    std::uint64_t decompressed_bytes = 0;
};

// Counts the entries of every span; the error of the first block that cannot be read.
dat::DatResult<EntryCounts> count_entries(const dat::QraReader& reader, std::string_view shown) {
    EntryCounts counts;
    for (const dat::NamespaceSpan& span : reader.namespace_spans()) {
        dat::QraSpanEntries entries(reader, span, kInfoBlockBytes);
        // Made anew for each span, so file ids are compared only within their own namespace and
        // the first id of a span is not measured against the last id of the span before.
        dat::SpanOrder order;
        for (;;) {
            // advance has three results: an error, which drops the counts gathered so far, false
            // at the end of the span, and true when entry() holds the next entry.
            auto more = entries.advance();
            if (!more)
                return tl::unexpected(std::move(more.error()));
            if (!*more)
                break;
            const dat::QraEntry& e = entries.entry();
            // An id out of order only causes a warning; the entry is still counted below.
            if (order.first_descent_at(entries.position(), e.file_id))
                warn_span_out_of_order(shown, span.namespace_, entries.position());
            ++counts.total;
            counts.compressed += e.compressed() ? 1U : 0U;
            counts.fallback += e.fallback() ? 1U : 0U;
            // Both sums come from the sizes in the index entries; no payload is read for them.
            counts.stored_bytes += e.comp_size;
            counts.decompressed_bytes += e.size;
        }
    }
    return counts;
}

void write_text(const dat::QraReader& reader, const EntryCounts& counts, std::string_view shown,
                bool human, OutputSink& out) {
    const dat::QraHeader& h = reader.header();
    // The count is widened before the multiplication, so the product is not limited to the width
    // of the header field.
    const std::uint64_t index_size = std::uint64_t{h.entry_count} * dat::QraEntry::kSize;
    const std::uint64_t index_end = h.index_offset + index_size;
    // The metadata block ends where the index begins, so its start is found by counting back:
    // index offset 1000 and metadata size 200 give 800. This holds only while the metadata size
    // does not exceed the index offset.
    const std::uint64_t metadata_offset = h.index_offset - h.metadata_size;
    // Used for lengths only; offsets and counts print as plain numbers even with `human`.
    auto size = [human](std::uint64_t bytes) {
        return human ? size_text(bytes, true) : fmt::format("{} bytes", bytes);
    };
    out.print("{}\n", escaped_text(shown));
    out.print("  file length      {}\n", size(reader.file_len()));
    out.print("  header           QRA version {}, {} entries, index offset {}, metadata size {}\n",
              h.version, h.entry_count, h.index_offset, h.metadata_size);
    out.print("  metadata block   {}..{} ({})\n", metadata_offset, h.index_offset,
              size(h.metadata_size));
    out.print("  index            {}..{} ({})\n", h.index_offset, index_end, size(index_size));
    out.print("  after index      {}\n", size(reader.file_len() - index_end));
    out.print("  namespaces       {}\n", reader.namespace_spans().size());
    std::vector<std::string> labels;
    std::size_t width = 0;
    // A first pass escapes the labels and finds the longest, since the column width must be known
    // before the first row is printed. The width is taken from the escaped text because that is
    // what gets printed: labels of 3 and 8 characters are both padded to 8.
    for (const dat::NamespaceSpan& span : reader.namespace_spans()) {
        labels.push_back(escaped_text(span.namespace_.as_str()));
        width = std::max(width, labels.back().size());
    }
    // Labels were collected in span order, so index i means the same namespace in both lists.
    for (std::size_t i = 0; i < labels.size(); ++i)
        out.print("    {:<{}}  first {:>10}  count {:>10}\n", labels[i], width,
                  reader.namespace_spans()[i].start_index, reader.namespace_spans()[i].entry_count);
    out.print("  entries          {}: {} stored, {} compressed, {} fallback\n", counts.total,
              counts.total - counts.compressed, counts.compressed, counts.fallback);
    out.print("  stored bytes     {}\n", size(counts.stored_bytes));
    out.print("  decompressed     {} (as the entries claim)\n", size(counts.decompressed_bytes));
}

// Builds one object on a single line in a string and prints it in one call. Sizes are plain byte
// counts, with no counterpart to the `human` choice of write_text.
void write_json(const dat::QraReader& reader, const EntryCounts& counts, std::string_view shown,
                OutputSink& out) {
    const dat::QraHeader& h = reader.header();
    const std::uint64_t index_size = std::uint64_t{h.entry_count} * dat::QraEntry::kSize;
    std::string line = "{\"schema\":1,";
    append_archive_json(line, shown);
    // The text starts with a comma, so append_archive_json must leave the line without a trailing
    // one. Doubled braces print as single ones, and the array opened at the end is closed by the
    // last format call.
    fmt::format_to(std::back_inserter(line),
                   ",\"file_length\":{},\"header\":{{\"magic\":\"QRA\",\"version\":{},"
                   "\"entry_count\":{},\"index_offset\":{},\"metadata_size\":{}}},"
                   "\"metadata\":{{\"offset\":{},\"size\":{}}},\"index\":{{\"offset\":{},"
                   "\"size\":{}}},\"bytes_after_index\":{},\"namespaces\":[",
                   reader.file_len(), h.version, h.entry_count, h.index_offset, h.metadata_size,
                   h.index_offset - h.metadata_size, h.metadata_size, h.index_offset, index_size,
                   reader.file_len() - h.index_offset - index_size);
    // The comma goes in front of each span but the first, so an archive without spans gives an
    // empty array.
    bool first = true;
    for (const dat::NamespaceSpan& span : reader.namespace_spans()) {
        line += first ? "{\"namespace\":" : ",{\"namespace\":";
        first = false;
        platform::append_json_string(line, span.namespace_.as_str());
        fmt::format_to(std::back_inserter(line), ",\"first_index\":{},\"count\":{}}}",
                       span.start_index, span.entry_count);
    }
    fmt::format_to(std::back_inserter(line),
                   "],\"entries\":{{\"total\":{},\"stored\":{},\"compressed\":{},\"fallback\":{}}},"
                   "\"stored_bytes\":{},\"decompressed_bytes\":{}}}\n",
                   counts.total, counts.total - counts.compressed, counts.compressed,
                   counts.fallback, counts.stored_bytes, counts.decompressed_bytes);
    // The line is passed as an argument because its own braces would be read as placeholders in a
    // format string. It already ends with the newline.
    out.print("{}", line);
}

// A directory stands for its archives (extension exactly "qra"), by name; any other path for
// the file it names, whatever its name.
tl::expected<std::vector<std::string>, platform::ErrorChain>
archives_named(const std::vector<fs::path>& paths) {
    std::vector<std::string> archives;
    for (const fs::path& path : paths) {
        // A path that is not a directory is taken without a further check here; if it cannot be
        // opened, run_qra_info reports that in its turn.
        if (!platform::is_directory(path)) {
            archives.push_back(content::archive_file_path(path));
            continue;
        }
        auto inside = content::list_directory_archives(path, log_skipped_archive);
        if (!inside)
            return tl::unexpected(std::move(inside.error()));
        // A directory without archives ends the whole verb before any archive is opened, unlike an
        // archive that fails later, which does not stop the others.
        if (inside->empty())
            return tl::unexpected(
                content::no_archive_error({platform::display_path(path), true, {}}));
        // Sorting covers one directory at a time, so the order of the paths on the command line is
        // kept. Duplicates are kept too: a file given both by itself and through its directory is
        // reported twice.
        std::sort(inside->begin(), inside->end());
        archives.insert(archives.end(), std::make_move_iterator(inside->begin()),
                        std::make_move_iterator(inside->end()));
    }
    return archives;
}

} // namespace

// Resolves the paths to archives, then opens, counts and prints them one by one. A failure in one
// archive is reported, and the loop goes on to the next; the status then stays kStatusFailed
// whatever follows. The error return is left for paths that cannot be resolved to archives.
tl::expected<int, platform::ErrorChain> run_qra_info(const QraCli& cli, OutputSink& out) {
    int status = kStatusDone;
    bool first = true;
    auto named = archives_named(cli.paths);
    if (!named)
        return tl::unexpected(std::move(named.error()));
    const std::vector<std::string>& paths = *named;
    // Every archive's whole index is counted, so it is read ahead with the opening.
    dat::QraOpenQueue queue(paths, {.whole_index = true});
    for (const std::string& path : paths) {
        const std::string shown = platform::display_path(path);
        // next() is called exactly once per path, before any `continue`, which keeps the reader
        // paired with the name in `shown`.
        auto reader = std::move(*queue.next());
        // An open error is turned into a failed count, so one branch handles both kinds of
        // failure; `reader` is tested again there to choose the wording.
        auto counts = reader ? count_entries(*reader, shown)
                             : dat::DatResult<EntryCounts>(tl::unexpected(reader.error()));
        if (!counts) {
            status = kStatusFailed;
            // With JSON a failed archive still gets its own line, holding the error text, so there
            // is one object per archive. In text mode it prints nothing to `out`.
            if (cli.json) {
                std::string line = "{\"schema\":1,";
                append_archive_json(line, shown);
                line += ",\"error\":";
                platform::append_json_string(line, counts.error().text());
                out.print("{}}}\n", line);
            }
            (void)out.flush();
            // Comes after the flush, so that output already printed for earlier archives appears
            // ahead of this report.
            report_failure(chain_of(counts.error())
                               .context(reader
                                            ? fmt::format("failed to read the index of {}", shown)
                                            : fmt::format("failed to open QRA archive {}", shown)));
            continue;
        }
        if (cli.json) {
            write_json(*reader, *counts, shown, out);
        } else {
            // Puts a blank line between text reports. `first` is cleared only after a successful
            // report, so failures at the start do not leave a leading blank line.
            if (!first)
                out.print("\n");
            write_text(*reader, *counts, shown, cli.human, out);
        }
        first = false;
    }
    return status;
}

} // namespace quellmar::tools
