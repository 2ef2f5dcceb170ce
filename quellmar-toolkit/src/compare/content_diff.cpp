// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/content_diff.hpp"

#include "compare/entry_data.hpp"
#include "compare/key_stream.hpp"
#include "listing/merged_listing_or_throw.hpp"
#include "quellmar/platform/out_of_memory.hpp"

#include <optional>

namespace quellmar::toolkit {

using content::ListingFilter;
using content::ListingObserver;
using content::MountedArchive;

namespace {

using Side = ContentDiffObserver::Side;

// The bits of the flags byte that have a meaning of their own.
constexpr std::uint8_t kNamedFlags = dat::QraEntry::kCompressed | dat::QraEntry::kFallback;

// Orders keys by namespace first and by file id within one. The walk in compare_streams pairs keys
// correctly only while both listings hand them over ascending in this same order.
bool before(const ServedKey& a, const ServedKey& b) {
    if (a.namespace_ != b.namespace_)
        return a.namespace_ < b.namespace_;
    return a.file_id < b.file_id;
}

KeyStream::Listing listing_of(std::span<const MountedArchive> archives,
                              platform::ProgressCounters* progress) {
    // The span and the pointer are captured by value, but not what they refer to: the archives and
    // the counters must outlive the stream, whose listing may run on another thread.
    return [archives, progress](ListingObserver& observer) {
        list_merged_or_throw(archives, ListingFilter{}, observer, progress);
    };
}

// Compares the data of two copies of equal size, as the client reads them, window by window
// (compare_data_or_throw): the old copy's error when it cannot be read, whatever the new one
// holds.
void compare_data(const MountedArchive& old_archive, const MountedArchive& new_archive,
                  KeyDifference& difference) {
    // Both copies must be present here, since old_copy and new_copy are dereferenced unchecked;
    // compare_streams calls this only for a key found on both sides.
    DataComparison compared = compare_data_or_throw(old_archive, difference.old_copy->entry,
                                                    new_archive, difference.new_copy->entry);
    if (compared.error) {
        // Returning here leaves data_compared unset, so a failed read is not taken for a finished
        // comparison.
        difference.read_error =
            DataReadError{.old_side = compared.first_failed, .error = std::move(*compared.error)};
        return;
    }
    difference.data_changed = !compared.same;
    difference.data_compared = true;
}

// Walks the two streams side by side; empty when a listing ran out of memory, since the keys
// after that point are unknown.
std::optional<ContentDiffSummary> compare_streams(std::span<const MountedArchive> old_archives,
                                                  std::span<const MountedArchive> new_archives,
                                                  const CompareDataOf& compare_data_of,
                                                  ContentDiffObserver& observer,
                                                  KeyStream& old_keys, KeyStream& new_keys) {
    ContentDiffSummary summary;
    while (true) {
        const ServedKey* old_key = old_keys.peek();
        const ServedKey* new_key = new_keys.peek();
        // A null key means either the end or a failure, so this is asked before null is read as
        // the end. Otherwise, had the new listing run out of memory, every old key still to come
        // would be counted as removed.
        if ((old_key == nullptr && old_keys.ran_out_of_memory()) ||
            (new_key == nullptr && new_keys.ran_out_of_memory()))
            return std::nullopt;
        if (old_key == nullptr && new_key == nullptr)
            return summary;
        // The smaller key has no partner, because the other stream has already gone past it. With
        // old keys 5, 7 and new keys 7, 9, key 5 is removed and only the old stream moves on; then
        // 7 meets 7, and 9 is left as added.
        if (new_key == nullptr || (old_key != nullptr && before(*old_key, *new_key))) {
            ++summary.removed;
            observer.difference({.namespace_ = old_key->namespace_,
                                 .file_id = old_key->file_id,
                                 .old_copy = old_key->copy});
            old_keys.pop();
            continue;
        }
        if (old_key == nullptr || before(*new_key, *old_key)) {
            ++summary.added;
            observer.difference({.namespace_ = new_key->namespace_,
                                 .file_id = new_key->file_id,
                                 .new_copy = new_key->copy});
            new_keys.pop();
            continue;
        }
        // Neither key comes before the other, so both streams stand at the same key.
        KeyDifference difference{.namespace_ = old_key->namespace_,
                                 .file_id = old_key->file_id,
                                 .old_copy = old_key->copy,
                                 .new_copy = new_key->copy};
        const dat::QraEntry& was = old_key->copy.entry;
        const dat::QraEntry& is = new_key->copy.entry;
        // A copy's archive number is an index into its own side's span, so number 2 may mean
        // different archives on the two sides. That is why the move test below compares names and
        // not numbers.
        const MountedArchive& old_archive = old_archives[old_key->copy.archive];
        const MountedArchive& new_archive = new_archives[new_key->copy.archive];
        difference.size_changed = was.size != is.size;
        difference.flags_changed = was.flags != is.flags;
        difference.type_id_changed = was.type_id != is.type_id;
        difference.storage_id_changed = was.storage_id != is.storage_id;
        difference.archive_changed = old_archive.name() != new_archive.name();
        // The caller's choice is asked first, so it is called for every key both sides have, even
        // when the sizes differ; the data is then not read, as it cannot be equal.
        if (compare_data_of(old_key->copy, new_key->copy) && !difference.size_changed)
            compare_data(old_archive, new_archive, difference);
        old_keys.pop();
        new_keys.pop();
        // Each key is counted once, by the first case that fits: a copy that cannot be read
        // outranks changed fields, and those outrank a new archive. KeyDifference::change() tests
        // in the same order, so the word and the count agree.
        if (difference.read_error)
            ++summary.unreadable;
        else if (difference.changed())
            ++summary.changed;
        else if (difference.archive_changed)
            ++summary.moved;
        else {
            // Unchanged keys are counted but not told to the observer.
            ++summary.unchanged;
            continue;
        }
        observer.difference(difference);
    }
}

} // namespace

// The XOR keeps the bits in which the two bytes differ, and the mask drops those with a name.
// Flags 0x10 and 0x30 give 0x20, which counts unless that bit is a named one. A key on one side
// only gives false.
bool KeyDifference::other_flags_changed() const {
    return old_copy && new_copy &&
           ((old_copy->entry.flags ^ new_copy->entry.flags) & ~kNamedFlags) != 0;
}

// "moved" is what remains when nothing else fits, so the word holds only for differences that are
// reported, not for an unchanged key.
std::string_view KeyDifference::change() const {
    if (!old_copy)
        return "added";
    if (!new_copy)
        return "removed";
    if (read_error)
        return "unreadable";
    return changed() ? "changed" : "moved";
}

tl::expected<ContentDiffSummary, platform::ErrorChain>
diff_content(std::span<const MountedArchive> old_archives,
             std::span<const MountedArchive> new_archives, bool compare_content,
             ContentDiffObserver& observer, platform::ProgressCounters* progress) {
    // The yes or no for all keys becomes a function that gives the same answer for each pair.
    return diff_content(
        old_archives, new_archives,
        [compare_content](const ServedCopy&, const ServedCopy&) { return compare_content; },
        observer, progress);
}

tl::expected<ContentDiffSummary, platform::ErrorChain>
diff_content(std::span<const MountedArchive> old_archives,
             std::span<const MountedArchive> new_archives, const CompareDataOf& compare_data_of,
             ContentDiffObserver& observer, platform::ProgressCounters* progress) {
    constexpr std::string_view kComparing = "failed to compare the two contents";
    return platform::reporting_out_of_memory(
        kComparing, [&]() -> tl::expected<ContentDiffSummary, platform::ErrorChain> {
            // Each constructor starts its listing, so with threads to be had both sides are listed
            // at the same time, and both may add to the same progress counters.
            KeyStream old_keys(listing_of(old_archives, progress), Side::old_content);
            KeyStream new_keys(listing_of(new_archives, progress), Side::new_content);
            const std::optional<ContentDiffSummary> summary = compare_streams(
                old_archives, new_archives, compare_data_of, observer, old_keys, new_keys);
            // The counts so far are dropped, but the differences already told to the observer stay
            // told.
            if (!summary)
                return tl::unexpected(platform::out_of_memory_error(std::string(kComparing)));
            // A summary means that both streams were read to their end, which report() needs: the
            // listings fill these reports while they run. They reach the observer after all the
            // differences, the old side's first.
            old_keys.report(observer);
            new_keys.report(observer);
            return *summary;
        });
}

} // namespace quellmar::toolkit
