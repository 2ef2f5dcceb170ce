// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/repack.hpp"

#include "listing/merged_listing_or_throw.hpp"
#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/dat/archive_ordered_writer.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/path_display.hpp"
#include "write/archive_write_failure.hpp"
#include "write/winners_observer.hpp"

#include <fmt/format.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quellmar::toolkit {

using content::format_resource_key;

using content::ArchiveCopy;
using content::ListedKey;
using content::ListingFilter;
using content::ListingObserver;
using content::MountedArchive;

namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;

// Hands each winner of the merged listing to the writer as it comes.
class WinnerCopier final : public WinnersObserver {
public:
    // Only the span and a reference are stored, so the archives and the writer must both outlive
    // the copier. The base class keeps the span because a listed copy names its archive by index.
    WinnerCopier(std::span<const MountedArchive> archives, dat::QraOrderedWriter& writer)
        : WinnersObserver(archives), writer_(writer) {}

    void key(const ListedKey& key) override {
        // The listing is not stopped from here. After the first failure, whether from a copy or
        // from an unreadable index, the remaining keys pass through unwritten and the first error
        // is kept.
        if (failure)
            return;
        // Two index spaces meet here: key.winner selects among the key's copies, while
        // winner.archive selects among the mounted archives.
        const ArchiveCopy& winner = key.copies[key.winner];
        const dat::QraEntry& entry = winner.entry;
        // The payload is taken as stored from the winning archive's reader, and the entry's own
        // fields go with it, so the new entry repeats them.
        auto added = writer_.add_stored(key.namespace_->as_str(), key.file_id,
                                        {archives_[winner.archive].reader, entry},
                                        {.fallback = entry.fallback(),
                                         .type_id = entry.type_id,
                                         .storage_id = entry.storage_id,
                                         .carried_flags = entry.flags,
                                         .reserved = entry.reserved});
        if (!added)
            failure = ErrorChain::from_links(
                fmt::format("failed to copy {} from {}",
                            format_resource_key(key.namespace_->as_str(), key.file_id),
                            platform::display_path(archives_[winner.archive].path)),
                {added.error().text()});
    }
    // The copying, a read and a write per payload, runs beside the merge.
    bool overlaps_merge() const override { return true; }

private:
    dat::QraOrderedWriter& writer_;
};

tl::expected<dat::QraWriteTotals, ErrorChain> repack(std::span<const MountedArchive> archives,
                                                     const fs::path& out,
                                                     const RepackOptions& options) {
    // Every namespace that the archives declare, and with mount_first_among theirs too.
    std::vector<std::string> namespaces = declared_namespaces(archives);
    // The set merges the two lists without duplicates and in sorted order: labels b and a here
    // with a and c there give a, b, c.
    if (options.mount_first_among) {
        std::set<std::string> labels(namespaces.begin(), namespaces.end());
        for (std::string& label : declared_namespaces(*options.mount_first_among))
            labels.insert(std::move(label));
        namespaces.assign(labels.begin(), labels.end());
        // This needs the merged count, so it follows the union. It precedes the writer's creation,
        // so a refusal returns before a writer for out exists.
        if (auto first = check_mounts_first(*options.mount_first_among, out, namespaces.size());
            !first)
            return tl::unexpected(std::move(first.error()));
    }
    // The listing comes in index order, so each winner is written as it comes; never over an
    // archive that it reads.
    const auto inputs = mounted_archive_inputs(archives);
    auto writer = dat::QraOrderedWriter::create(
        out,
        {.progress = options.progress, .check_payloads = options.check_payloads, .inputs = inputs});
    if (!writer)
        return tl::unexpected(archive_write_failure(out, writer.error()));
    // Labels are declared before any key is added, so a namespace without a single winner is
    // declared too.
    for (const std::string& label : namespaces)
        if (auto declared = writer->declare_namespace(label); !declared)
            return tl::unexpected(ErrorChain::msg(declared.error().text()));
    WinnerCopier copier(archives, *writer);
    list_merged_or_throw(archives, ListingFilter{}, copier, options.progress);
    // The listing call returns no error of its own, so the copier must be asked before finish; a
    // failed run returns with the writer unfinished.
    if (copier.failure)
        return tl::unexpected(std::move(*copier.failure));
    auto totals = writer->finish();
    if (!totals)
        return tl::unexpected(archive_write_failure(out, totals.error()));
    return *totals;
}

} // namespace

// The whole run sits inside the wrapper, so that running out of memory at any step comes back as
// an error naming out.
tl::expected<dat::QraWriteTotals, ErrorChain>
repack_content(std::span<const MountedArchive> archives, const fs::path& out,
               const RepackOptions& options) {
    return platform::reporting_out_of_memory(
        [&] { return fmt::format("failed to write {}", platform::display_path(out)); },
        [&] { return repack(archives, out, options); });
}

} // namespace quellmar::toolkit
