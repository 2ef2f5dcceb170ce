// SPDX-License-Identifier: MIT
#pragma once

#include "listing/span_order_check.hpp"
#include "quellmar/content/listing_observer.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quellmar::content {

// The entries of a span out of order inside the filter's ids, placed by id as place_entries()
// places them, handed out in pieces of bounded size: each piece holds whole ids, in order of id
// and then position, and of the entries of one id the first kListedCopiesPerArchive and the one
// that the archive's lookup returns; the others are counted on the last entry of the id held
// (PlacedEntry::left_out). Memory stays within the budget whatever the span claims. A span whose
// ids fit half the budget is read once and placed from memory; a longer one is read once for the
// ids at the top of the lookup's bisection, then twice per piece: once to gather its entries,
// once for the ends of the bisections of its ids. Only a span out of order pays those reads.
class SpanPlacement {
public:
    // The reader must outlive the placement; the filter is copied.
    SpanPlacement(const dat::QraReader& reader, const dat::NamespaceSpan& span,
                  const ListingFilter& filter, std::size_t budget_bytes);

    // Replaces `piece` with the next piece, which is empty once every entry has been handed out.
    // A read that fails ends the placement: the entries not handed out yet are left out. Throws
    // std::bad_alloc.
    [[nodiscard]] dat::DatResult<void> next(std::vector<PlacedEntry>& piece);
    // Whether every entry has been handed out, or a read failed.
    [[nodiscard]] bool done() const { return done_; }
    // Every entry of an id below this has been handed out.
    [[nodiscard]] std::uint64_t placed_below() const { return cursor_; }

private:
    // An entry gathered for a piece.
    struct Gathered {
        std::uint32_t id;
        std::uint32_t position;
        std::uint32_t left_out; // on the last entry held of its id: those counted instead
    };

    [[nodiscard]] dat::DatResult<void> read_ids();
    [[nodiscard]] dat::DatResult<void> gather();
    void compact();
    [[nodiscard]] dat::DatResult<void> look_up(std::vector<std::uint64_t>& found);
    void place(const std::vector<std::uint64_t>& found, std::vector<PlacedEntry>& piece) const;
    template <typename Visit> dat::DatResult<void> for_each_id(Visit&& visit);

    const dat::QraReader* reader_;
    dat::NamespaceSpan span_;
    std::uint64_t end_id_;    // after the filter's last id
    std::uint64_t cursor_;    // the first id not handed out yet
    std::uint64_t bound_ = 0; // while gathering: the ids from here on wait for a later piece
    std::size_t piece_entries_;
    bool whole_;          // ids_ holds every id of the span
    unsigned top_levels_; // otherwise: top_ holds those of the bisection's first levels
    bool ids_read_ = false;
    bool done_ = false;
    std::vector<std::uint32_t> ids_; // in index order
    std::vector<std::uint32_t> top_; // by node of the bisection: the root, then its children...
    std::vector<Gathered> gathered_;
    SpanIdReader blocks_;
};

} // namespace quellmar::content
