// SPDX-License-Identifier: MIT
// qra diff: what the client would see differently in NEW than in OLD, key by key, from the
// library's content comparison.
#include "common/mount.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/toolkit/content_diff.hpp"
#include "quellmar/toolkit/digest.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quellmar::tools {
namespace {

using content::MountedArchive;
using toolkit::ContentDiffObserver;
using toolkit::KeyDifference;

// Receives the differences from diff_content as they are found and writes each as a table row, a
// bare key or a JSON line. The header must come before the comparison and the summary after it.
// Failures are remembered in failed_ along the way, because the observer methods return nothing
// through which they could end the run.
class DifferenceWriter final : public ContentDiffObserver {
public:
    DifferenceWriter(const QraCli& cli, std::span<const MountedArchive> old_archives,
                     std::span<const MountedArchive> new_archives, OutputSink& out)
        : cli_(cli), out_(out), sides_{Names(old_archives), Names(new_archives)} {
        // Both contents are measured before the first row, since a key may be in only one of them
        // and all rows share the same columns.
        std::size_t label_width = 0;
        for (const auto archives : {old_archives, new_archives})
            for (const MountedArchive& archive : archives)
                for (const auto& span : archive.reader->namespace_spans())
                    label_width = std::max(label_width, shown_label(span.namespace_).size());
        // Eleven is ":0x" and eight hexadecimal digits: a longest label of 4 characters gives 15.
        // No floor for the heading KEY is needed, as the sum is never below 11.
        key_width_ = label_width + 11;
        // One width serves both the OLD and the NEW column; 3 is the length of those headings.
        name_width_ = std::max<std::size_t>({sides_[0].width, sides_[1].width, 3});
    }

    void header() {
        if (!cli_.json && !cli_.name_only)
            out_.print("{:<10}  {:<{}}  {:<{}}  {:<{}}  WHAT\n", "CHANGE", "KEY", key_width_, "OLD",
                       name_width_, "NEW", name_width_);
    }

    void difference(const KeyDifference& d) override {
        // --only hides the row alone. A read failure is still reported below and still makes the
        // run fail, whichever changes were asked for.
        if (shown(d)) {
            if (cli_.json)
                json(d);
            else if (cli_.name_only)
                out_.print("{}\n", shown_key(d.namespace_.as_str(), d.file_id));
            else
                row(d);
        }
        if (d.read_error)
            report_read_failure(d);
    }

    void row(const KeyDifference& d) {
        const std::string key = shown_key(d.namespace_.as_str(), d.file_id);
        // A view is enough here, because the names live in sides_ as long as the writer does. A
        // side that lacks the key shows "-".
        const std::string_view old_name =
            d.old_copy ? std::string_view(sides_[0].names[d.old_copy->archive]) : "-";
        const std::string_view new_name =
            d.new_copy ? std::string_view(sides_[1].names[d.new_copy->archive]) : "-";
        std::string line =
            fmt::format("{:<10}  {:<{}}  {:<{}}  {:<{}}  {}", d.change(), key, key_width_, old_name,
                        name_width_, new_name, name_width_, what(d));
        // An added or removed key has nothing under WHAT, so the padding of the NEW column would
        // end the line.
        line.erase(line.find_last_not_of(' ') + 1);
        out_.print("{}\n", line);
    }

    void span_out_of_order(Side side, std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        // Only a warning: unlike a failed index read, it leaves failed_ as it was.
        warn_span_out_of_order(side_of(side).shown[archive], ns, position);
    }

    void index_read_failed(Side side, std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        // Keys of this span may be missing from the comparison, so the run must not end as if both
        // sides had been seen in full.
        failed_ = true;
        report_index_read_failure(out_, side_of(side).shown[archive], ns, error);
    }

    // The counts come from the library, which is not told about --only, so they include the
    // differences whose rows were hidden.
    void summary(const toolkit::ContentDiffSummary& s) {
        if (cli_.json) {
            out_.print(R"({{"schema":1,"type":"summary","added":{},"removed":{},"changed":{},)"
                       R"("moved":{},"unreadable":{},"unchanged":{},"content_compared":{}}})"
                       "\n",
                       s.added, s.removed, s.changed, s.moved, s.unreadable, s.unchanged,
                       cli_.content);
            return;
        }
        out_.print("{} added, {} removed, {} changed, {} served by another archive, {} not "
                   "compared; {} unchanged\n",
                   s.added, s.removed, s.changed, s.moved, s.unreadable, s.unchanged);
    }

    bool failed() const { return failed_; }

private:
    // The texts for one side's archives, made once. Both lists are in archive order and are
    // indexed by a served copy's archive position: `names` fills the table columns, `shown` the
    // JSON and the messages.
    struct Names {
        explicit Names(std::span<const MountedArchive> archives) {
            for (const MountedArchive& archive : archives) {
                names.push_back(shown_name(archive));
                shown.push_back(platform::display_path(archive.path));
                width = std::max(width, names.back().size());
            }
        }
        std::vector<std::string> names;
        std::vector<std::string> shown;
        std::size_t width = 0;
    };

    // Damage that the comparison had to read: the run ends with status 1, whatever the log
    // level, since the key's data was not compared.
    void report_read_failure(const KeyDifference& d) {
        failed_ = true;
        // The side that failed must hold a copy of the key, since that copy is dereferenced next
        // to find the archive to name.
        const bool old_side = d.read_error->old_side;
        const toolkit::ServedCopy& copy = old_side ? *d.old_copy : *d.new_copy;
        const Names& side = sides_[old_side ? 0 : 1];
        (void)out_.flush();
        report_failure(
            chain_of(d.read_error->error)
                .context(fmt::format("failed to read {}:0x{:08X} from {}, so its "
                                     "data was not compared",
                                     d.namespace_, d.file_id, side.shown[copy.archive])));
    }

    // Whether --only lets the row through.
    bool shown(const KeyDifference& d) const {
        // An empty set means no filter. Otherwise the set is matched against the same word that
        // the CHANGE column shows.
        return cli_.only_changes.empty() || cli_.only_changes.contains(d.change());
    }

    // Must agree with the order in which the constructor fills sides_: old at 0, new at 1.
    const Names& side_of(Side side) const { return sides_[side == Side::old_content ? 0 : 1]; }

    // "size 10 -> 12, flags c- -> cf, type_id 0 -> 7, storage_id 0 -> 2, data, archive"; flags
    // that differ in a bit other than the compressed bit and the fallback mark as bytes,
    // "flags 0x01 -> 0x03".
    static std::string what(const KeyDifference& d) {
        // With one side missing there is no pair to describe, and the CHANGE column already says
        // what happened.
        if (!d.old_copy || !d.new_copy)
            return {};
        // The failure takes the place of the whole list, so changes of size or fields do not
        // appear in this row.
        if (d.read_error)
            return "data not compared: " + d.read_error->error.text();
        const dat::QraEntry& was = d.old_copy->entry;
        const dat::QraEntry& is = d.new_copy->entry;
        std::vector<std::string> parts;
        if (d.size_changed)
            parts.push_back(fmt::format("size {} -> {}", was.size, is.size));
        // Tested before flags_changed because flags_text shows only the compressed bit and the
        // fallback mark: a change in another bit would read the same on both sides. At most one of
        // the two forms is added.
        if (d.other_flags_changed())
            parts.push_back(fmt::format("flags 0x{:02X} -> 0x{:02X}", was.flags, is.flags));
        else if (d.flags_changed)
            parts.push_back(fmt::format("flags {} -> {}", flags_text(was), flags_text(is)));
        if (d.type_id_changed)
            parts.push_back(fmt::format("type_id {} -> {}", was.type_id, is.type_id));
        if (d.storage_id_changed)
            parts.push_back(fmt::format("storage_id {} -> {}", was.storage_id, is.storage_id));
        if (d.data_changed)
            parts.emplace_back("data");
        if (d.archive_changed)
            parts.emplace_back("archive");
        // A size going from 10 to 12 in another archive gives "size 10 -> 12, archive".
        return fmt::format("{}", fmt::join(parts, ", "));
    }

    void append_copy(std::string& line, const std::optional<toolkit::ServedCopy>& copy,
                     const Names& names) {
        // A side without the key is the literal null rather than an empty object, so the field is
        // present in each full difference line.
        if (!copy) {
            line += "null";
            return;
        }
        line += '{';
        append_archive_json(line, names.shown[copy->archive]);
        const dat::QraEntry& e = copy->entry;
        // `position` counts from 1, so the archive at index 0 is written as 1; index_position is
        // passed on unchanged. The doubled brace at the end closes the object opened above.
        fmt::format_to(std::back_inserter(line),
                       R"(,"position":{},"index_position":{},"size":{},"stored_size":{},)"
                       R"("compressed":{},"fallback":{}}})",
                       copy->archive + 1, copy->index_position, e.size, e.comp_size, e.compressed(),
                       e.fallback());
    }

    // The fields that the copies above do not show, each as {"old":..,"new":..}, when one of
    // them changed: type_id, storage_id, and the flags byte when a bit other than the
    // compressed bit and the fallback mark changed.
    static void append_changed_fields(std::string& line, const KeyDifference& d) {
        if (!d.old_copy || !d.new_copy ||
            !(d.type_id_changed || d.storage_id_changed || d.other_flags_changed()))
            return;
        const dat::QraEntry& was = d.old_copy->entry;
        const dat::QraEntry& is = d.new_copy->entry;
        line += R"(,"changed_fields":{)";
        // Empty until the first field is written, then a comma, so that skipped fields leave no
        // stray separator.
        const char* separator = "";
        // The values are taken as std::uint32_t, so the flags byte is printed as a decimal number
        // and not as a character. Flags 0x01 and 0x03 come out as 1 and 3 here, while the table
        // row keeps the hexadecimal form.
        auto field = [&](bool changed, std::string_view name, std::uint32_t old_value,
                         std::uint32_t new_value) {
            if (!changed)
                return;
            fmt::format_to(std::back_inserter(line), R"({}"{}":{{"old":{},"new":{}}})", separator,
                           name, old_value, new_value);
            separator = ",";
        };
        field(d.other_flags_changed(), "flags", was.flags, is.flags);
        field(d.type_id_changed, "type_id", was.type_id, is.type_id);
        field(d.storage_id_changed, "storage_id", was.storage_id, is.storage_id);
        line += '}';
    }

    // A field that compares the two copies: null when there is no pair to compare.
    static std::string_view compared(bool both, bool changed) {
        // These are bare JSON literals, which the caller must insert without quotes.
        if (!both)
            return "null";
        return changed ? "true" : "false";
    }

    void json(const KeyDifference& d) {
        std::string line = R"({"schema":1,"type":"difference","change":")";
        line += d.change();
        line += "\",";
        append_key_json(line, d.namespace_.as_str(), d.file_id);
        // The short form ends right after the key. The doubled brace in the format closes the
        // object.
        if (cli_.name_only) {
            out_.print("{}}}\n", line);
            return;
        }
        line += R"(,"old":)";
        append_copy(line, d.old_copy, sides_[0]);
        line += R"(,"new":)";
        append_copy(line, d.new_copy, sides_[1]);
        // What was never compared is null: the fields of a key that one side lacks, and the
        // data of copies whose sizes differ, that were not asked for, or that could not be read.
        const bool both = d.old_copy && d.new_copy;
        fmt::format_to(std::back_inserter(line),
                       R"(,"size_changed":{},"flags_changed":{},"data_changed":{},)"
                       R"("archive_changed":{},"read_error":)",
                       compared(both, d.size_changed), compared(both, d.flags_changed),
                       compared(d.data_compared, d.data_changed),
                       compared(both, d.archive_changed));
        // The error text is free text and may hold quotes or backslashes, so it goes through the
        // JSON escaping; null needs none.
        if (d.read_error)
            platform::append_json_string(line, d.read_error->error.text());
        else
            line += "null";
        // Adds nothing when none of its fields changed, so changed_fields is optional in the
        // output. It has to come before the brace that closes the line.
        append_changed_fields(line, d);
        line += "}\n";
        out_.print("{}", line);
    }

    const QraCli& cli_;
    OutputSink& out_;
    // Old content at 0, new content at 1.
    std::array<Names, 2> sides_;
    std::size_t key_width_ = 0;
    std::size_t name_width_ = 0;
    // Set by the two kinds of read failure and never cleared, so one failure anywhere decides the
    // exit status.
    bool failed_ = false;
};

} // namespace

// Chooses between three ways to compare: digest lists, writing a patch, or the listing made here.
// at() throws when fewer than two paths were given, so the parser has to see to both.
tl::expected<int, platform::ErrorChain> run_qra_diff(const QraCli& cli, OutputSink& out) {
    // Decided before anything is mounted. One list is enough to send both paths there, since that
    // function takes a list or a content on either side.
    if (toolkit::is_digest_list(cli.paths.at(0)) || toolkit::is_digest_list(cli.paths.at(1)))
        return run_qra_diff_digests(cli, out);
    // Comparing data can take a while between two rows, even on a terminal.
    ProgressLine progress_line(kListingProgress, progress_wanted(cli.no_progress, !cli.content));
    auto old_content = mount_content(cli.paths.at(0), {.whole_index = true});
    if (!old_content)
        return tl::unexpected(std::move(old_content.error()));
    // Both contents stay open together, so running out of descriptors counts both.
    auto new_content =
        mount_content(cli.paths.at(1), {.whole_index = true}, old_content->archives.size());
    if (!new_content)
        return tl::unexpected(std::move(new_content.error()));
    const auto& old_archives = old_content->archives;
    const auto& new_archives = new_content->archives;
    // Needs both contents mounted, and takes over before the writer exists, so the table header
    // does not get into its output.
    if (cli.patch)
        return run_qra_diff_patch(cli, *old_content, new_archives, progress_line, out);
    DifferenceWriter writer(cli, old_archives, new_archives, out);
    // Has to be written before diff_content, which calls the writer for rows while it runs.
    writer.header();
    const auto summary = toolkit::diff_content(old_archives, new_archives, cli.content, writer,
                                               progress_line.counters());
    if (!summary)
        return tl::unexpected(summary.error());
    progress_line.finish();
    writer.summary(*summary);
    // A failed read outranks the differences found, since the comparison is not complete.
    if (writer.failed())
        return kStatusFailed;
    return summary->client_may_see_a_difference(cli.content) ? kStatusProblemFound : kStatusDone;
}

} // namespace quellmar::tools
