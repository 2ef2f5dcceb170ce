// SPDX-License-Identifier: MIT
#include "common/mount.hpp"
#include "qra/listing_row_text.hpp"
#include "qra/listing_warnings.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace quellmar::tools {
namespace {

using content::ArchiveCopy;
using content::ListedKey;

// Writes the rows of a merged listing as they come: text in aligned columns of fixed width,
// or one JSON object per line.
class RowWriter final : public TellsListingWarnings<content::ListingObserver> {
public:
    RowWriter(const QraCli& cli, std::span<const content::MountedArchive> archives, OutputSink& out)
        : TellsListingWarnings(out), cli_(cli), archives_(archives) {
        // The rows keep the names in a block of their own, the notes of copies not listed
        // take them from names_.
        for (const auto& archive : archives) {
            names_.push_back(shown_name(archive));
            shown_.push_back(platform::display_path(archive.path));
            wanted_.push_back(
                cli.archives.empty() ||
                std::any_of(cli.archives.begin(), cli.archives.end(), [&](const std::string& name) {
                    return archive_is_named(archive, name);
                }));
            for (const auto& span : archive.reader->namespace_spans())
                label_width_ = std::max(label_width_, shown_label(span.namespace_).size());
        }
        label_width_ = std::max(label_width_, std::string_view("NAMESPACE").size());
        text_.emplace(ListingColumns{label_width_, cli.all, cli.long_rows, cli.human}, names_);
    }

    // The header goes out with the first row, or at the end of a listing that has none: a run
    // that fails before its first row writes nothing on standard output.
    void header() {
        if (cli_.json || header_written_)
            return;
        header_written_ = true;
        std::string line = fmt::format("{:<{}}  {:<10}  {:>10}  {:>10}  FLAGS  ", "NAMESPACE",
                                       label_width_, "ID", "SIZE", "STORED");
        if (cli_.all)
            line += fmt::format("{:<{}}  ", "STATE", kListingStateWidth);
        if (cli_.long_rows)
            line += fmt::format("{:<10}  {:>7}  {:>20}  ", "TYPE", "STORAGE", "OFFSET");
        out_.print("{}ARCHIVE\n", line);
    }

    void key(const ListedKey& key) override {
        if (cli_.shadowed && key.archives_holding < 2)
            return;
        if (key.namespace_ != current_namespace_)
            start_namespace(*key.namespace_);
        if (!cli_.all) {
            const ArchiveCopy& winner = key.copies[key.winner];
            if (!wanted_[winner.archive])
                return;
            if (winner.left_out > 0) [[unlikely]]
                return served_row(key, winner);
            row(key, winner);
            return;
        }
        all_rows(key);
    }

    // Copies that no lookup reaches are shown with the rest of --all.
    void unserved_key(const ListedKey& key) override {
        if (!cli_.all || (cli_.shadowed && key.archives_holding < 2))
            return;
        if (key.namespace_ != current_namespace_)
            start_namespace(*key.namespace_);
        all_rows(key);
    }

    // A row for every copy, or JSON, costs enough to overlap the merge; one text row per key
    // does not win back the handing over.
    bool overlaps_merge() const override { return cli_.all || cli_.json; }

private:
    void all_rows(const ListedKey& key) {
        for (const ArchiveCopy& copy : key.copies)
            if (wanted_[copy.archive]) {
                row(key, copy);
                if (copy.left_out > 0 && !cli_.json) [[unlikely]]
                    not_listed_row(key, copy);
            }
    }

    // Only --all tells of the copies that the listing leaves out.
    [[gnu::noinline]] void served_row(const ListedKey& key, const ArchiveCopy& winner) {
        ArchiveCopy shown = winner;
        shown.left_out = 0;
        row(key, shown);
    }

    // After the last copy listed of an archive, how many more it holds.
    [[gnu::noinline]] void not_listed_row(const ListedKey& key, const ArchiveCopy& copy) {
        out_.print("{}0x{:08X}  {}\n", text_label_, key.file_id,
                   copies_not_listed_text(copy.left_out, names_[copy.archive]));
    }

    void start_namespace(const dat::ResourceNamespace& ns) {
        current_namespace_ = &ns;
        text_->start_namespace(shown_label(ns));
        json_label_ = platform::json_string(ns.as_str());
        text_label_ = shown_label(ns);
        text_label_.resize(std::max(text_label_.size(), label_width_) + 2, ' ');
        // The key's JSON string is the label's, the closing quote left for the id.
        json_key_start_ = platform::json_string(fmt::format("{}:", ns.as_str()));
        json_key_start_.pop_back();
    }

    // Inlined into its callers, as it was with fewer of them: a call per row costs ls a few
    // per cent.
    [[gnu::always_inline]] void row(const ListedKey& key, const ArchiveCopy& copy) {
        if (cli_.json)
            return json_row(key, copy);
        header();
        // Written in place in the output's buffer: a listing can have millions of rows.
        out_.commit(text_->write(out_.reserve(text_->room()), key.file_id, copy));
    }

    void json_row(const ListedKey& key, const ArchiveCopy& copy) {
        std::string line = "{\"schema\":1,\"key\":";
        line += json_key_start_;
        fmt::format_to(std::back_inserter(line), "0x{:08X}\",\"namespace\":", key.file_id);
        line += json_label_;
        fmt::format_to(std::back_inserter(line), ",\"id\":{},\"id_hex\":\"0x{:08X}\",", key.file_id,
                       key.file_id);
        append_copy_json(line, copy, shown_[copy.archive]);
        fmt::format_to(std::back_inserter(line), ",\"copies\":{},\"archives_holding\":{}}}\n",
                       key.copies.size() + key.copies_left_out, key.archives_holding);
        out_.print("{}", line);
    }

    const QraCli& cli_;
    std::span<const content::MountedArchive> archives_;
    std::vector<std::string> names_; // as text rows show them
    std::vector<bool> wanted_;       // --archive
    std::size_t label_width_ = 0;
    const dat::ResourceNamespace* current_namespace_ = nullptr;
    std::optional<ListingRowText> text_;
    std::string json_label_;
    std::string text_label_;     // padded to the label column and its gap
    std::string json_key_start_; // "label: without the id and the closing quote
    bool header_written_ = false;
};

} // namespace

tl::expected<int, platform::ErrorChain> run_qra_ls(const QraCli& cli, OutputSink& out) {
    ProgressLine progress_line(kListingProgress, progress_wanted(cli.no_progress, true));
    auto repository = mount_content(cli.paths.front(), {.whole_index = true});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<content::MountedArchive>& archives = repository->archives;
    for (const std::string& name : cli.archives)
        if (std::none_of(archives.begin(), archives.end(), [&](const content::MountedArchive& a) {
                return archive_is_named(a, name);
            }))
            return tl::unexpected(no_archive_named(name, repository->mounted_from));
    content::ListingFilter filter{.first_id = cli.first_id, .last_id = cli.last_id};
    for (const std::string& label : cli.namespaces)
        filter.namespaces.push_back(*dat::ResourceNamespace::new_(label));
    RowWriter writer(cli, archives, out);
    if (auto listed = content::list_merged(archives, filter, writer, progress_line.counters());
        !listed)
        return tl::unexpected(std::move(listed.error()));
    if (writer.failed())
        return kStatusFailed;
    writer.header();
    return kStatusDone;
}

} // namespace quellmar::tools
