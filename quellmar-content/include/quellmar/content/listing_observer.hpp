// SPDX-License-Identifier: MIT
#pragma once

// What a merged listing tells its observer (each key with its copies) and which keys it visits:
// for a program that walks the content with list_merged (quellmar/content/merged_listing.hpp)
// or hands such an observer to an operation built on it.

#include "quellmar/content/provenance.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_namespace.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quellmar::content {

// Which keys a merged listing visits.
struct ListingFilter {
    std::vector<dat::ResourceNamespace> namespaces{}; // empty: every namespace
    std::uint32_t first_id = 0;
    std::uint32_t last_id = std::numeric_limits<std::uint32_t>::max();
};

// The copies of one key that a merged listing lists from one archive: the first this many in
// index order (about 350 KiB of copies), and the one that the archive's lookup returns wherever
// it lies. An archive holds more only when a span repeats an id thousands of times, which no
// writer does; the others, all unreachable, are counted instead (ArchiveCopy::left_out), so that
// a span claiming millions of copies of one id costs no more memory than one that holds a few.
inline constexpr std::size_t kListedCopiesPerArchive = 4096;

// One key of the merged listing with its copies.
struct ListedKey {
    const dat::ResourceNamespace* namespace_ = nullptr;
    std::uint32_t file_id = 0;
    // By archive in mount order, then by index position: every copy, but for an archive that
    // holds the key more than kListedCopiesPerArchive times, only those listed of its copies.
    std::span<const ArchiveCopy> copies;
    std::size_t winner = 0;           // into `copies`
    std::size_t archives_holding = 0; // distinct archives among the copies
    // The copies left out of `copies`, in all: the sum of their `left_out`. Never the winner,
    // nor any copy that a lookup returns.
    std::uint64_t copies_left_out = 0;
};

// What a merged listing tells its caller, as it goes.
class ListingObserver {
public:
    virtual ~ListingObserver() = default;
    // Each key that some archive serves, in order of namespace, then id.
    virtual void key(const ListedKey& key) = 0;
    // Each key that some span holds but no archive serves: every copy lies out of order where
    // the lookup of its id cannot reach it (CopyState::unreachable); `winner` means nothing.
    // In the same order as key(). Most callers want only what the client serves.
    virtual void unserved_key(const ListedKey& /*key*/) {}
    // A span whose ids descend at `index_position`: the lookups in that span may miss ids, and
    // its entries that they miss are listed as unreachable. Told once per span, before any of
    // the namespace's keys.
    virtual void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                                   std::uint32_t index_position) = 0;
    // An index block that could not be read: the rest of that span is left out, so the
    // archive counts as not holding those keys.
    virtual void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                                   const dat::DatError& error) = 0;
    // Whether the merge is to run on a thread of its own while this observer works on the
    // calling thread. Worth it when the observer's work per key is a good part of the merge's
    // (a row per copy, a comparison): the handing over costs the merge a copy of every copy,
    // which an observer that does little per key would not win back.
    [[nodiscard]] virtual bool overlaps_merge() const { return false; }

protected:
    ListingObserver() = default;
    ListingObserver(const ListingObserver&) = default;
    ListingObserver& operator=(const ListingObserver&) = default;
};

} // namespace quellmar::content
