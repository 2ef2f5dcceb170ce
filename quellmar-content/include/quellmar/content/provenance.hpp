// SPDX-License-Identifier: MIT
#pragma once

// Which copy of a key the client reads, and why the others are hidden: for a program that explains
// what serves a file.

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_source.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::content {

// What became of one copy of a file in layered content.
enum class CopyState {
    wins,                  // the copy that the client reads
    shadowed,              // hidden by the winning copy of an earlier archive
    unused_fallback,       // a fallback copy, unused because an unmarked copy exists
    unreachable_duplicate, // another entry of the same id in the same span: the archive's
                           // lookup never returns it
    unreachable,           // out of order in its span: the lookup of its id misses it, and
                           // finds no other entry of that id either
};

// "wins", "shadowed", "unused fallback", "unreachable duplicate", "unreachable".
[[nodiscard]] std::string_view copy_state_text(CopyState state);

// One copy of a file: an index entry of a mounted archive.
struct ArchiveCopy {
    std::size_t archive = 0; // position in mount order, from 0
    std::uint32_t index_position = 0;
    dat::QraEntry entry;
    CopyState state = CopyState::shadowed;
    // In a merged listing, on the last copy listed of an archive that holds the key more often
    // than the listing lists (kListedCopiesPerArchive): how many more of that archive's copies
    // there are, left out of the listing. 0 everywhere else.
    std::uint32_t left_out = 0;
};

// An archive whose lookup of the key failed with something other than "not found"; like the
// layered resolver, provenance counts it as not holding the key.
struct LookupFailure {
    std::size_t archive = 0;
    dat::DatError error;
};

// Where a key comes from: every copy in mount order, the winner among them, and the archives
// whose lookup failed.
struct KeyProvenance {
    std::vector<ArchiveCopy> copies;   // by archive in mount order, then by index position
    std::optional<std::size_t> winner; // into `copies`; empty when no archive serves the key
    std::vector<LookupFailure> failures;
    // Archives whose span of the key's namespace could not be read whole, after a lookup that
    // did not fail: only the copy that the lookup found and those of its id beside it are
    // listed, so the copies that no lookup reaches may be missing.
    std::vector<LookupFailure> unscanned;

    [[nodiscard]] const ArchiveCopy* winning_copy() const {
        return winner ? &copies[*winner] : nullptr;
    }
};

// Asks every archive for the key with its own lookup (the one the layered resolver uses),
// and chooses the winner by the resolver's precedence rule, so that the copy named winner is
// the one that LayeredResourceResolver over the same archives returns. Every other entry of
// the key's id in the span is listed too, with the state that the merged listing gives it: an
// unreachable duplicate when the lookup found another entry of its id, unreachable when it
// found none (an entry out of order in its span). Each archive's span of the namespace is
// read whole for them. Memory that cannot be had throws std::bad_alloc, as the copies' own do.
[[nodiscard]] KeyProvenance key_provenance(std::span<const MountedArchive> archives,
                                           const dat::ResourceKey& key);

// Why a copy has its state, in words: "first unmarked copy in mount order", "fallback copy:
// no archive holds an unmarked copy", "shadowed by content_0003.qra (position 4)", "fallback
// copy unused: an unmarked copy exists", "duplicate id in the same span: the lookup returns
// index position 12". Positions in mount order count from 1.
[[nodiscard]] std::string copy_reason(std::span<const ArchiveCopy> copies,
                                      std::optional<std::size_t> winner, const ArchiveCopy& copy,
                                      std::span<const MountedArchive> archives);

// What the archive's lookup of an entry's id makes of the entry: reachable (shadowed until the
// precedence rule says otherwise) when the lookup returns this very entry; else an unreachable
// duplicate when it returns another entry of the id, and unreachable when it returns none.
[[nodiscard]] inline CopyState lookup_state(bool returns_this_entry, bool returns_another) {
    return returns_this_entry ? CopyState::shadowed
           : returns_another  ? CopyState::unreachable_duplicate
                              : CopyState::unreachable;
}

// Whether the archive's lookup can return the copy: not marked unreachable or
// unreachable_duplicate.
[[nodiscard]] bool lookup_reaches(CopyState state);

// Sets the state of every reachable copy (see lookup_reaches) by the precedence rule, offering them
// in the given order; returns the winner's index.
[[nodiscard]] std::optional<std::size_t> resolve_copy_states(std::span<ArchiveCopy> copies);

} // namespace quellmar::content
