// SPDX-License-Identifier: MIT
#include "quellmar/content/provenance.hpp"

#include "listing/span_ids.hpp"
#include "quellmar/dat/copy_precedence.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <new>

namespace quellmar::content {

namespace {

// Gathers the copies of one resource key across the mounted archives and tells which one the
// lookup uses and why. key_provenance visits the archives in mount order, asks each reader's
// lookup for its entry, then scans the key's span for other entries of the same id. If the scan
// fails, it looks only at the neighbours of the entry found. Copies pile up in archive and index
// order with provisional states, because the winner depends on all archives. resolve_copy_states
// then settles those states, and copy_reason needs its results to word each explanation.
const dat::NamespaceSpan* find_span(const dat::QraReader& reader, std::string_view label) {
    auto wanted = dat::ResourceNamespace::new_(label);
    if (!wanted)
        return nullptr;
    const auto& spans = reader.namespace_spans();
    const auto found =
        std::lower_bound(spans.begin(), spans.end(), *wanted,
                         [](const dat::NamespaceSpan& span, const dat::ResourceNamespace& ns) {
                             return span.namespace_ < ns;
                         });
    return found != spans.end() && found->namespace_ == *wanted ? &*found : nullptr;
}

// A failed read and a failed decode both give nullopt, so callers cannot tell them apart and treat
// either as no entry.
std::optional<dat::QraEntry> entry_at(const dat::QraReader& reader, std::uint32_t position) {
    std::array<std::uint8_t, dat::QraEntry::kSize> bytes{};
    if (!reader.read_index_entries(position, bytes))
        return std::nullopt;
    platform::BinaryReader decoder(bytes);
    auto entry = dat::QraEntry::decode(decoder);
    if (!entry)
        return std::nullopt;
    return *entry;
}

// Every entry of the key's id in its span, in index order, at `positions`: the copy that the
// lookup found (if it found one) is reachable; any other is an unreachable duplicate when the
// lookup found one, and unreachable when it found none, as the merged listing places them.
void add_span_copies(std::size_t archive, const dat::QraReader& reader,
                     std::span<const std::uint32_t> positions,
                     const std::optional<dat::LocatedQraEntry>& found,
                     std::vector<ArchiveCopy>& copies) {
    bool found_listed = false;
    for (const std::uint32_t position : positions) {
        if (found && position == found->position) {
            copies.push_back({archive, position, found->entry, lookup_state(true, true)});
            found_listed = true;
            continue;
        }
        // An entry that cannot be read back is left out of the copies without a recorded failure.
        if (auto entry = entry_at(reader, position))
            copies.push_back({archive, position, *entry, lookup_state(false, found.has_value())});
    }
    if (found && !found_listed) {
        // The lookup read an entry that the span's scan did not: the file changed in between.
        const auto at = std::find_if(copies.begin(), copies.end(), [&](const ArchiveCopy& copy) {
            // `copies` also holds earlier archives, so the archive must match too. With this
            // archive's copies at 3 and 9 and the lookup's at 5, the insertion goes before 9; with
            // none above 5 it goes at the end, which still keeps the order.
            return copy.archive == archive && copy.index_position > found->position;
        });
        copies.insert(at, {archive, found->position, found->entry, lookup_state(true, true)});
    }
}

// The copy that the lookup found, with the entries of the same id beside it in its span,
// in index order.
void add_archive_copies(std::size_t archive, const dat::QraReader& reader,
                        const dat::NamespaceSpan& span, const dat::LocatedQraEntry& found,
                        std::vector<ArchiveCopy>& copies) {
    // Marks where this archive's copies begin, so that the reversal below leaves those of earlier
    // archives in place.
    const std::size_t first = copies.size();
    // Walks back until the id changes, an entry is unreadable or the span starts. With the entry
    // found at 7 and the same id at 6 and 5, this adds 6 then 5, and the reversal makes it 5, 6
    // before 7 is added. Equal ids that are not adjacent stay unlisted.
    for (std::uint32_t position = found.position; position > span.start_index;) {
        --position;
        auto entry = entry_at(reader, position);
        if (!entry || entry->file_id != found.entry.file_id)
            break;
        copies.push_back({archive, position, *entry, CopyState::unreachable_duplicate});
    }
    std::reverse(copies.begin() + static_cast<std::ptrdiff_t>(first), copies.end());
    // A provisional state: it only has to be one that lookup_reaches accepts, so that
    // resolve_copy_states considers this copy and sets its final role.
    copies.push_back({archive, found.position, found.entry, CopyState::shadowed});
    // Summed in 64 bits so that the end cannot wrap: a start of 4294967290 with 10 entries ends at
    // 4294967300, which in 32 bits would be 4 and stop the loop at once.
    const std::uint64_t end = std::uint64_t{span.start_index} + span.entry_count;
    for (std::uint64_t position = std::uint64_t{found.position} + 1; position < end; ++position) {
        auto entry = entry_at(reader, static_cast<std::uint32_t>(position));
        if (!entry || entry->file_id != found.entry.file_id)
            break;
        copies.push_back({archive, static_cast<std::uint32_t>(position), *entry,
                          CopyState::unreachable_duplicate});
    }
}

std::string position_text(std::span<const MountedArchive> archives, std::size_t archive) {
    return fmt::format("{} (position {})", archives[archive].name(), archive + 1);
}

} // namespace

std::string_view copy_state_text(CopyState state) {
    switch (state) {
    case CopyState::wins:
        return "wins";
    case CopyState::shadowed:
        return "shadowed";
    case CopyState::unused_fallback:
        return "unused fallback";
    case CopyState::unreachable_duplicate:
        return "unreachable duplicate";
    case CopyState::unreachable:
        return "unreachable";
    }
    return "shadowed";
}

// Copies in the other states compete across archives; these two never do, and resolve_copy_states
// leaves their state alone.
bool lookup_reaches(CopyState state) {
    return state != CopyState::unreachable_duplicate && state != CopyState::unreachable;
}

// Returns an index into `copies`, or nullopt when the lookup reaches none of them. The copies must
// be in mount order, since the order of offers decides. For a fallback at 0 and unmarked copies at
// 1 and 2, the winner is 1, 0 becomes an unused fallback and 2 is shadowed.
std::optional<std::size_t> resolve_copy_states(std::span<ArchiveCopy> copies) {
    dat::CopyPrecedence precedence;
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (lookup_reaches(copies[i].state))
            if (precedence.offer(i, copies[i].entry.fallback()))
                break;
    const auto winner = precedence.winner();
    if (!winner)
        return std::nullopt;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (!lookup_reaches(copies[i].state))
            continue;
        switch (dat::copy_role(i, copies[i].entry.fallback(), *winner,
                               precedence.winner_is_fallback())) {
        case dat::CopyRole::winner:
            copies[i].state = CopyState::wins;
            break;
        case dat::CopyRole::shadowed:
            copies[i].state = CopyState::shadowed;
            break;
        case dat::CopyRole::unused_fallback:
            copies[i].state = CopyState::unused_fallback;
            break;
        }
    }
    return winner;
}

KeyProvenance key_provenance(std::span<const MountedArchive> archives,
                             const dat::ResourceKey& key) {
    KeyProvenance provenance;
    SpanIdReader span_ids;
    for (std::size_t archive = 0; archive < archives.size(); ++archive) {
        const dat::QraReader& reader = *archives[archive].reader;
        auto located = reader.locate_entry_in_namespace(key.namespace_, key.file_id);
        std::optional<dat::LocatedQraEntry> found;
        if (located) {
            // A key the lookup misses still goes on to the scan, which may find unreachable
            // entries. Any other error is recorded and the archive skipped, so the winner comes
            // from the remaining archives.
            found = *located;
        } else if (const auto kind = located.error().kind();
                   kind != dat::DatErrorKind::NotFound &&
                   kind != dat::DatErrorKind::InvalidNamespace) {
            provenance.failures.push_back({archive, std::move(located.error())});
            continue;
        }
        const dat::NamespaceSpan* span = find_span(reader, key.namespace_);
        if (span == nullptr || span->entry_count == 0)
            continue;
        // Only a scan of the whole span finds the entries of a span out of order that the
        // lookup does not reach.
        auto positions = span_ids.positions_of(reader, *span, key.file_id);
        if (positions) {
            add_span_copies(archive, reader, *positions, found, provenance.copies);
            continue;
        }
        // Memory that could not be had says nothing about the span.
        if (positions.error().is_out_of_memory())
            throw std::bad_alloc();
        // The archive is recorded as unscanned even when the lookup succeeded, since its list of
        // copies may then be incomplete.
        provenance.unscanned.push_back({archive, std::move(positions.error())});
        if (found)
            add_archive_copies(archive, reader, *span, *found, provenance.copies);
    }
    // The winner is an index into `provenance.copies`, so reordering that vector afterwards would
    // make it name another copy.
    provenance.winner = resolve_copy_states(provenance.copies);
    return provenance;
}

// `winner` must be the index that resolve_copy_states returned for these same `copies`, and
// `archives` the list their archive numbers refer to.
std::string copy_reason(std::span<const ArchiveCopy> copies, std::optional<std::size_t> winner,
                        const ArchiveCopy& copy, std::span<const MountedArchive> archives) {
    switch (copy.state) {
    case CopyState::wins:
        return copy.entry.fallback() ? "fallback copy: no archive holds an unmarked copy"
                                     : "first unmarked copy in mount order";
    case CopyState::shadowed:
        if (winner)
            return fmt::format("shadowed by {}", position_text(archives, copies[*winner].archive));
        return "shadowed";
    case CopyState::unused_fallback:
        return "fallback copy unused: an unmarked copy exists";
    case CopyState::unreachable_duplicate:
        // The lookup returns at most one entry per archive, so the first reachable copy of the
        // same archive is the one that hides this duplicate.
        for (const ArchiveCopy& other : copies)
            if (other.archive == copy.archive && lookup_reaches(other.state))
                return fmt::format("duplicate id in the same span: the lookup returns index "
                                   "position {}",
                                   other.index_position);
        return "duplicate id in the same span";
    case CopyState::unreachable:
        return "out of order in its span: the lookup of its id does not reach it";
    }
    return {};
}

} // namespace quellmar::content
