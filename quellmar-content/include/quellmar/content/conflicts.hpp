#pragma once

#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/provenance.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::content {

// How a hidden copy's data compares with the winning copy's, after decompression.
enum class CopyContent {
    identical, // the same bytes (equal size and equal 64-bit XXH3 hash)
    differs,
    unreadable, // this copy, or the winner, cannot be read or decompressed
};

// "identical", "differs", "unreadable".
[[nodiscard]] std::string_view copy_content_text(CopyContent content);

// A key that more than one mounted archive holds.
struct KeyConflict {
    const ListedKey& key;
    // Per copy of `key.copies`, when contents are compared: how it compares with the winner
    // (the winner's own entry says identical).
    std::span<const CopyContent> content;
    // When a copy could not be read: the reader's error for the first such copy.
    std::optional<std::string> read_error;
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
// the same streaming merge as list_merged; with `compare_content`, every hidden copy's data is
// compared with the winner's (read and decompressed, one copy at a time).
[[nodiscard]] ConflictSummary find_conflicts(std::span<const MountedArchive> archives,
                                             bool compare_content, ConflictObserver& observer);

} // namespace quellmar::content
