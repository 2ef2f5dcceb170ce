// SPDX-License-Identifier: MIT
#pragma once

// The keys whose copies differ across mounted archives: for a program that finds conflicting copies
// (qra conflicts).

#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::toolkit {

using content::MountedArchive;

using content::ListedKey;

// How a hidden copy compares with the winning copy: its data after decompression, and the
// fields of its index entry that the client reads with the data.
enum class CopyContent {
    identical,  // the same bytes, compared byte for byte, and the same fields
    differs,    // the data or a field (CopyDifferences)
    unreadable, // this copy, or the winner, cannot be read or decompressed
};

// What differs between a hidden copy and the winner. The fields compared are those that the
// archive writers carry: type_id, storage_id and the flags byte, but for the compressed bit,
// which says only how the data is stored, and the fallback mark, which says which copy wins.
struct CopyDifferences {
    bool data = false; // sizes that differ, or bytes compared and found to differ
    bool type_id = false;
    bool storage_id = false;
    bool other_flags = false; // a bit of the flags byte other than those two

    // Whether a field differs, the data aside.
    [[nodiscard]] bool fields() const { return type_id || storage_id || other_flags; }
    [[nodiscard]] bool any() const { return data || fields(); }
    friend bool operator==(const CopyDifferences&, const CopyDifferences&) = default;
};

// What the index entries alone say differs between a hidden copy and the winner: the fields
// compared as above, and `data` when the sizes differ (the data itself is not read).
[[nodiscard]] CopyDifferences entry_differences(const dat::QraEntry& winner,
                                                const dat::QraEntry& copy);

// "identical", "differs", "unreadable".
[[nodiscard]] std::string_view copy_content_text(CopyContent content);

// A copy whose data the comparison had to read and could not: the reader's error.
struct CopyReadError {
    std::size_t copy = 0; // into the key's copies: the winner's, or a hidden one
    dat::DatError error;
};

// A key that more than one mounted archive holds.
struct KeyConflict {
    const ListedKey& key;
    // Per copy of `key.copies`, when contents are compared: how it compares with the winner
    // (the winner's own entry says identical), and what differs (nothing, for the winner; the
    // data is unknown for a copy that could not be compared).
    std::span<const CopyContent> content;
    std::span<const CopyDifferences> differences;
    // When a copy could not be read: the first such copy and the reader's error.
    std::optional<CopyReadError> read_error;
};

struct ConflictSummary {
    std::uint64_t keys = 0;            // keys held by more than one archive
    std::uint64_t hidden_copies = 0;   // their copies other than the winner
    std::uint64_t identical = 0;       // hidden copies with the winner's data and fields
    std::uint64_t identical_bytes = 0; // their stored bytes: shipped for nothing
    std::uint64_t differing = 0;
    std::uint64_t unreadable = 0;
    // When contents are compared: hidden copies left out of the listing (ArchiveCopy::left_out),
    // all of them unreachable, whose data was not compared.
    std::uint64_t not_compared = 0;

    friend bool operator==(const ConflictSummary&, const ConflictSummary&) = default;
};

// What a conflict search tells its caller, as it goes: the conflicts, and what the merged
// listing reports about spans out of order and index blocks that cannot be read (see
// ListingObserver).
class ConflictObserver {
public:
    virtual ~ConflictObserver() = default;
    virtual void conflict(const KeyConflict& conflict) = 0;
    virtual void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                                   std::uint32_t index_position) = 0;
    virtual void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                                   const dat::DatError& error) = 0;

protected:
    ConflictObserver() = default;
    ConflictObserver(const ConflictObserver&) = default;
    ConflictObserver& operator=(const ConflictObserver&) = default;
};

// Every key that more than one mounted archive holds, in order of namespace and id, through
// the same streaming merge as list_merged; with `compare_content`, the data of every hidden
// copy listed of the winner's size is compared byte for byte with the winner's (both
// decompressed, a window at a time, so that no whole copy is held: the winner is read again for
// each), and the fields of every hidden copy listed with the winner's (CopyDifferences); the
// copies that the listing leaves out are counted as not compared. Fails only for want of
// memory. `progress` counts as list_merged's does.
[[nodiscard]] tl::expected<ConflictSummary, platform::ErrorChain>
find_conflicts(std::span<const MountedArchive> archives, bool compare_content,
               ConflictObserver& observer, platform::ProgressCounters* progress = nullptr);

} // namespace quellmar::toolkit
