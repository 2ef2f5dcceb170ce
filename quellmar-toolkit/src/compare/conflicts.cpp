// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/conflicts.hpp"

#include "compare/entry_data.hpp"
#include "listing/merged_listing_or_throw.hpp"
#include "quellmar/platform/out_of_memory.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace quellmar::toolkit {

using content::ArchiveCopy;
using content::ListedKey;
using content::ListingFilter;
using content::ListingObserver;
using content::MountedArchive;

namespace {

// The bits of the flags byte that say how a copy is stored and which copy wins.
constexpr std::uint8_t kNamedFlags = dat::QraEntry::kCompressed | dat::QraEntry::kFallback;

// The fields, the data aside, in which `copy` differs from `winner`.
CopyDifferences field_differences(const dat::QraEntry& winner, const dat::QraEntry& copy) {
    // XOR leaves the bits set in just one of the two flags bytes, and the mask then drops the
    // compressed and fallback bits. A compressed copy of an uncompressed winner therefore shows no
    // flag difference, while any other differing bit does.
    return {.type_id = copy.type_id != winner.type_id,
            .storage_id = copy.storage_id != winner.storage_id,
            .other_flags = ((copy.flags ^ winner.flags) & ~kNamedFlags) != 0};
}

// Turns the merged listing into conflicts, comparing contents where asked.
class ConflictFinder final : public ListingObserver {
public:
    // The archives and the observer are held by reference, so both must outlive the finder.
    ConflictFinder(std::span<const MountedArchive> archives, bool compare_content,
                   ConflictObserver& observer)
        : archives_(archives), compare_content_(compare_content), observer_(observer) {}

    // With contents compared, identical, differing, unreadable and not_compared add up to
    // hidden_copies; without, those four are never touched.
    ConflictSummary summary;

    void key(const ListedKey& key) override {
        if (key.archives_holding < 2)
            return;
        ++summary.keys;
        // One listed copy is the winner and the rest are hidden, as are those left out: 3 listed
        // and 2 left out give 3 - 1 + 2 = 4.
        summary.hidden_copies += key.copies.size() - 1 + key.copies_left_out;
        // Copies left out of the listing are not at hand to be read.
        if (compare_content_)
            summary.not_compared += key.copies_left_out;
        // Both vectors are reused from key to key, so the last key's results must go first. They
        // stay empty when contents are not compared.
        content_.clear();
        differences_.clear();
        std::optional<CopyReadError> read_error;
        if (compare_content_)
            compare(key, read_error);
        observer_.conflict(KeyConflict{key, content_, differences_, std::move(read_error)});
    }

    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           std::uint32_t index_position) override {
        observer_.span_out_of_order(archive, namespace_, index_position);
    }

    // Nothing is recorded in the summary here, so a caller learns of the failure through its
    // observer.
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        observer_.index_read_failed(archive, namespace_, error);
    }

    // Each conflict is written out, and with its data compared.
    bool overlaps_merge() const override { return true; }

private:
    // Copies of another size differ without being read; each of the winner's size is
    // compared with the winner window by window (compare_data_or_throw). A winner that cannot
    // be read makes every such copy unreadable, and is read no more.
    void compare(const ListedKey& key, std::optional<CopyReadError>& read_error) {
        const ArchiveCopy& winner = key.copies[key.winner];
        bool winner_unreadable = false;
        for (std::size_t i = 0; i < key.copies.size(); ++i) {
            const ArchiveCopy& copy = key.copies[i];
            if (i == key.winner) {
                // The winner gets an entry too, so that content_ and differences_ keep the same
                // indexes as key.copies. It is not counted in the summary.
                content_.push_back(CopyContent::identical);
                differences_.push_back({});
                continue;
            }
            CopyDifferences differences = field_differences(winner.entry, copy.entry);
            bool unreadable = false;
            differences.data = copy.entry.size != winner.entry.size;
            // Sizes are tested before winner_unreadable, so a copy of another size still counts as
            // differing after the winner has failed to read.
            if (!differences.data) {
                if (winner_unreadable) {
                    unreadable = true;
                } else {
                    DataComparison compared =
                        compare_data_or_throw(archives_[winner.archive], winner.entry,
                                              archives_[copy.archive], copy.entry);
                    if (compared.error) {
                        unreadable = true;
                        // Reached only while the flag is false, so the assignment cannot clear it.
                        // If the copy was the one that failed, it stays false and the next copies
                        // are still compared with the winner.
                        winner_unreadable = compared.first_failed;
                        // Only the key's first read error is kept, with the index in key.copies of
                        // the copy that failed; later failures show only as unreadable.
                        if (!read_error)
                            read_error = CopyReadError{compared.first_failed ? key.winner : i,
                                                       std::move(*compared.error)};
                    } else {
                        differences.data = !compared.same;
                    }
                }
            }
            // Unreadable takes precedence: a copy with another type_id whose data could not be
            // compared counts as unreadable, though its type_id difference is still recorded.
            // Equal data alone is not enough for identical, as any differing field makes it
            // differs.
            const CopyContent result = unreadable          ? CopyContent::unreadable
                                       : differences.any() ? CopyContent::differs
                                                           : CopyContent::identical;
            content_.push_back(result);
            differences_.push_back(differences);
            switch (result) {
            case CopyContent::identical:
                ++summary.identical;
                summary.identical_bytes += copy.entry.comp_size;
                break;
            case CopyContent::differs:
                ++summary.differing;
                break;
            case CopyContent::unreadable:
                ++summary.unreadable;
                break;
            }
        }
    }

    std::span<const MountedArchive> archives_;
    bool compare_content_;
    ConflictObserver& observer_;
    std::vector<CopyContent> content_;
    std::vector<CopyDifferences> differences_;
};

} // namespace

// Works from the index entries alone: data is set only when the sizes differ, so false does not
// mean that the contents are equal.
CopyDifferences entry_differences(const dat::QraEntry& winner, const dat::QraEntry& copy) {
    CopyDifferences differences = field_differences(winner, copy);
    differences.data = copy.size != winner.size;
    return differences;
}

std::string_view copy_content_text(CopyContent content) {
    switch (content) {
    case CopyContent::identical:
        return "identical";
    case CopyContent::differs:
        return "differs";
    case CopyContent::unreadable:
        return "unreadable";
    }
    // Reached only by a value outside the enumerators.
    return "unreadable";
}

tl::expected<ConflictSummary, platform::ErrorChain>
find_conflicts(std::span<const MountedArchive> archives, bool compare_content,
               ConflictObserver& observer, platform::ProgressCounters* progress) {
    return platform::reporting_out_of_memory(
        "failed to search the content for conflicts",
        [&]() -> tl::expected<ConflictSummary, platform::ErrorChain> {
            // The finder lives for this one listing, which fills its summary through the
            // callbacks, so the summary is complete only once the listing returns.
            ConflictFinder finder(archives, compare_content, observer);
            list_merged_or_throw(archives, ListingFilter{}, finder, progress);
            return finder.summary;
        });
}

} // namespace quellmar::toolkit
