// SPDX-License-Identifier: MIT
// qra conflicts: the keys that more than one archive holds, one row per hidden copy, found by
// the library's conflict search over the same merge as `ls`.
#include "quellmar/toolkit/conflicts.hpp"

#include "common/mount.hpp"
#include "qra/listing_warnings.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quellmar::tools {
namespace {

using content::ArchiveCopy;

// rows() pads each state to kStateWidth + 2 characters with an unsigned subtraction, so no text
// from copy_state_text may be longer than 23 characters, or the count would wrap round. The text
// quoted here has 21.
constexpr std::size_t kStateWidth = 21; // "unreachable duplicate"

// Turns what find_conflicts reports into table rows or JSON lines while the search is still
// running. header() comes first, then conflict() for the keys as they are found, then summary();
// failed() is asked last. out_, shown_ and failed_ are not declared here: they come from the base
// class.
class ConflictWriter final : public TellsListingWarnings<toolkit::ConflictObserver> {
public:
    ConflictWriter(const QraCli& cli, std::span<const content::MountedArchive> archives,
                   OutputSink& out)
        : TellsListingWarnings(out), cli_(cli) {
        // The widths are measured over all archives up front, because rows are written as they are
        // found and cannot be realigned later.
        std::size_t label_width = 0;
        for (const auto& archive : archives) {
            // names_, shown_ and padded_names_ get one element per archive in the same order,
            // since a copy's archive position is the index into each of them.
            names_.push_back(shown_name(archive));
            shown_.push_back(platform::display_path(archive.path));
            name_width_ = std::max(name_width_, names_.back().size());
            for (const auto& span : archive.reader->namespace_spans())
                label_width = std::max(label_width, shown_label(span.namespace_).size());
        }
        // Eleven is ":0x" and eight hexadecimal digits, so a longest label of 4 characters gives a
        // column of 15. The floors 3 and 6 here and below are the lengths of the headings KEY, and
        // WINNER or HIDDEN.
        key_width_ = std::max<std::size_t>(label_width + 11, 3);
        name_width_ = std::max<std::size_t>(name_width_, 6);
        // name_width_ has its final value by now and is at least as long as each name, so the
        // subtraction leaves two blanks or more: in a column of 12, a name of 9 gets 5.
        for (const std::string& name : names_)
            padded_names_.push_back(name + std::string(name_width_ + 2 - name.size(), ' '));
    }

    void header() {
        if (cli_.json)
            return;
        std::string line =
            fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}", "KEY", key_width_, "WINNER", name_width_,
                        "HIDDEN", name_width_, "STATE", kStateWidth);
        if (cli_.content)
            line += "  CONTENT";
        // When STATE is the last column its padding would be left at the end of the line.
        trim_end(line);
        out_.print("{}\n", line);
    }

    void conflict(const toolkit::KeyConflict& conflict) override {
        if (cli_.json)
            json(conflict);
        else
            rows(conflict);
        // Comes after the key's own output, so that the failure message follows the rows it is
        // about.
        if (conflict.read_error)
            report_read_failure(conflict);
    }

    void rows(const toolkit::KeyConflict& conflict) {
        const content::ListedKey& key = conflict.key;
        // Rows are put together by hand in one reused buffer: content with millions of
        // conflicts has as many rows.
        const ArchiveCopy& winner = key.copies[key.winner];
        row_.clear();
        append_escaped_text(row_, key.namespace_->as_str());
        row_ += ":0x";
        append_hex(row_, key.file_id);
        // The std::min keeps the unsigned subtraction from wrapping when a key is longer than its
        // column; such a key still gets two blanks. In a column of 15, a key of 13 characters gets
        // 17 - 13 = 4.
        row_.append(key_width_ + 2 - std::min(key_width_, row_.size()), ' ');
        row_ += padded_names_[winner.archive];
        // Everything up to here, the key and the winner's name, is the same for all rows of the
        // key. Each row cuts the buffer back to this length and appends only its own part.
        const std::size_t prefix = row_.size();
        for (std::size_t i = 0; i < key.copies.size(); ++i) {
            const ArchiveCopy& copy = key.copies[i];
            if (i != key.winner) {
                row_.resize(prefix);
                row_ += padded_names_[copy.archive];
                const std::string_view state = content::copy_state_text(copy.state);
                row_ += state;
                if (cli_.content) {
                    row_.append(kStateWidth + 2 - state.size(), ' ');
                    row_ += toolkit::copy_content_text(conflict.content[i]);
                    // "differs: data, type_id" once a field differs, the data aside.
                    if (const toolkit::CopyDifferences& d = conflict.differences[i]; d.fields()) {
                        row_ += ": ";
                        append_differing_fields(row_, d, ", ", "");
                    }
                }
                row_ += '\n';
                out_.write(row_);
            }
            // The hidden copies of that archive that the listing leaves out, in one row.
            if (copy.left_out > 0) {
                // This stands outside the test for the winner because the winner's archive can
                // have copies left out too.
                row_.resize(prefix);
                row_ += copies_not_listed_text(copy.left_out, names_[copy.archive]);
                row_ += '\n';
                out_.write(row_);
            }
        }
    }

    void summary(const toolkit::ConflictSummary& s) {
        if (cli_.json) {
            // The not_compared field is written only when its count is above zero, so a reader
            // must take its absence as 0.
            out_.print(R"({{"schema":1,"type":"summary","keys":{},"hidden_copies":{},)"
                       R"("content_compared":{},"identical":{},"identical_stored_bytes":{},)"
                       R"("differing":{},"unreadable":{}{}}})"
                       "\n",
                       s.keys, s.hidden_copies, cli_.content, s.identical, s.identical_bytes,
                       s.differing, s.unreadable,
                       s.not_compared > 0 ? fmt::format(R"(,"not_compared":{})", s.not_compared)
                                          : std::string());
            return;
        }
        std::string line =
            fmt::format("{} held by more than one archive, {}", counted(s.keys, "key"),
                        counted(s.hidden_copies, "hidden copy", "hidden copies"));
        if (cli_.content)
            line += fmt::format("; {} ({} stored bytes shipped for nothing), {} differing, {} "
                                "unreadable",
                                counted(s.identical, "identical copy", "identical copies"),
                                s.identical_bytes, s.differing, s.unreadable);
        if (s.not_compared > 0)
            line += fmt::format(", {} left out of the listing and not compared", s.not_compared);
        out_.print("{}\n", line);
    }

private:
    // Damage that the comparison had to read: the run ends with status 1, whatever the log
    // level, since some copies of the key were not compared.
    void report_read_failure(const toolkit::KeyConflict& conflict) {
        // run_qra_conflicts reads this after the search and returns kStatusFailed, even when the
        // search itself came to its end.
        failed_ = true;
        const content::ListedKey& key = conflict.key;
        const ArchiveCopy& copy = key.copies[conflict.read_error->copy];
        (void)out_.flush();
        // read_error->copy is a position in the key's copies, not an archive; the archive comes
        // from the copy found there.
        report_failure(
            chain_of(conflict.read_error->error)
                .context(fmt::format("failed to read {}:0x{:08X} from {}, so its "
                                     "copies were not all compared",
                                     *key.namespace_, key.file_id, shown_[copy.archive])));
    }

    // The names of what differs, in the order data, type_id, storage_id, flags, each between
    // `quote`s and after the first one `separator`.
    static void append_differing_fields(std::string& out, const toolkit::CopyDifferences& d,
                                        std::string_view separator, std::string_view quote) {
        // With ", " and no quote, a copy that differs in data and type_id gives "data, type_id";
        // the JSON caller passes a comma and a double quote and gets a list of strings.
        bool first = true;
        for (const auto& [differs, name] :
             {std::pair{d.data, "data"}, std::pair{d.type_id, "type_id"},
              std::pair{d.storage_id, "storage_id"}, std::pair{d.other_flags, "flags"}}) {
            if (!differs)
                continue;
            if (!first)
                out += separator;
            first = false;
            out += quote;
            out += name;
            out += quote;
        }
    }

    // Eight upper-case hexadecimal digits.
    static void append_hex(std::string& out, std::uint32_t value) {
        static constexpr std::string_view kDigits = "0123456789ABCDEF";
        // Takes four bits at a time from the top: 0x2A gives six zeros, then 2 at shift 4 and A at
        // shift 0. The shift must be signed, since the loop ends when it reaches -4.
        for (int shift = 28; shift >= 0; shift -= 4)
            out += kDigits[(value >> shift) & 15];
    }

    // A line of nothing but blanks gives npos, and npos + 1 is 0, so the whole line is erased.
    static void trim_end(std::string& line) { line.erase(line.find_last_not_of(' ') + 1); }

    void json(const toolkit::KeyConflict& conflict) {
        const content::ListedKey& key = conflict.key;
        std::string line = R"({"schema":1,"type":"conflict",)";
        append_key_json(line, key.namespace_->as_str(), key.file_id);
        line += R"(,"copies":[)";
        // The winner is in this list as well, while the table has rows for the hidden copies only.
        for (std::size_t i = 0; i < key.copies.size(); ++i) {
            line += i == 0 ? "{" : ",{";
            append_copy_json(line, key.copies[i], shown_[key.copies[i].archive]);
            if (cli_.content) {
                // The text goes between the quotes as it is, so copy_content_text must not return
                // characters that JSON needs escaped.
                fmt::format_to(std::back_inserter(line), R"(,"content":"{}")",
                               toolkit::copy_content_text(conflict.content[i]));
                if (const toolkit::CopyDifferences& d = conflict.differences[i]; d.fields()) {
                    line += R"(,"differing_fields":[)";
                    append_differing_fields(line, d, ",", "\"");
                    line += ']';
                }
            }
            line += "}";
        }
        line += "]}\n";
        out_.print("{}", line);
    }

    // Held by reference, so the parsed command line must outlive the writer.
    const QraCli& cli_;
    std::vector<std::string> names_;
    std::vector<std::string> padded_names_; // file names filling their column and its gap
    std::string row_;
    std::size_t key_width_ = 0;
    std::size_t name_width_ = 0;
};

} // namespace

// Mounts the content, lets find_conflicts drive the writer, then turns the outcome into an exit
// status. An error from mounting or from the search is returned to the caller and no summary is
// written.
tl::expected<int, platform::ErrorChain> run_qra_conflicts(const QraCli& cli, OutputSink& out) {
    // Comparing data can take a while between two rows, even on a terminal.
    ProgressLine progress_line(kListingProgress, progress_wanted(cli.no_progress, !cli.content));
    auto repository = mount_content(cli.paths.front(), {.whole_index = true});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<content::MountedArchive>& archives = repository->archives;
    ConflictWriter writer(cli, archives, out);
    writer.header();
    const auto summary =
        toolkit::find_conflicts(archives, cli.content, writer, progress_line.counters());
    if (!summary)
        return tl::unexpected(summary.error());
    progress_line.finish();
    writer.summary(*summary);
    // Tested before --fail-on, because findings from an incomplete comparison must not hide that
    // it was incomplete.
    if (writer.failed())
        return kStatusFailed;
    // A copy that was not compared may differ: --fail-on differing cannot call it clean.
    const bool fails = (cli.fail_on == ConflictFailure::shadowed && summary->keys > 0) ||
                       (cli.fail_on == ConflictFailure::differing &&
                        summary->differing + summary->not_compared > 0);
    // With `shadowed`, one key is enough for kStatusProblemFound; with `differing`, so is 0
    // differing and 1 not compared. With neither value, conflicts are listed and the run still
    // ends with kStatusDone.
    return fails ? kStatusProblemFound : kStatusDone;
}

} // namespace quellmar::tools
