// SPDX-License-Identifier: MIT
#pragma once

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

namespace quellmar::content {

// How a hidden copy's data compares with the winning copy's, after decompression.
enum class CopyContent {
    identical, // the same bytes, compared byte for byte
    differs,
    unreadable, // this copy, or the winner, cannot be read or decompressed
};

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
    // (the winner's own entry says identical).
    std::span<const CopyContent> content;
    // When a copy could not be read: the first such copy and the reader's error.
    std::optional<CopyReadError> read_error;
};

struct ConflictSummary {
    std::uint64_t keys = 0;            // keys held by more than one archive
    std::uint64_t hidden_copies = 0;   // their copies other than the winner
    std::uint64_t identical = 0;       // hidden copies with the winner's data
    std::uint64_t identical_bytes = 0; // their stored bytes: shipped for nothing
    std::uint64_t differing = 0;
    std::uint64_t unreadable = 0;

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
// copy of the winner's size is compared byte for byte with the winner's (both decompressed,
// a window at a time, so that no whole copy is held: the winner is read again for each). Fails only
// for want of memory. `progress` counts as list_merged's does.
[[nodiscard]] tl::expected<ConflictSummary, platform::ErrorChain>
find_conflicts(std::span<const MountedArchive> archives, bool compare_content,
               ConflictObserver& observer, platform::ProgressCounters* progress = nullptr);

} // namespace quellmar::content
