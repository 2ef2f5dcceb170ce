// SPDX-License-Identifier: MIT
#include "compare/entry_data.hpp"

#include <algorithm>
#include <new>

namespace quellmar::toolkit {

using content::MountedArchive;

namespace {

using Piece = dat::DatResult<std::span<const std::uint8_t>>;

// Splits one failure into two: lack of memory is thrown, and any other error goes back to the
// caller as the entry's own.
Piece next_or_throw(dat::EntryReader& reader) {
    auto piece = reader.next();
    if (!piece && reader.outcome() == dat::EntryReader::Outcome::no_memory)
        throw std::bad_alloc();
    return piece;
}

// Reads the rest of `reader`'s data; its error, if it has one.
std::optional<dat::DatError> drain_or_throw(dat::EntryReader& reader) {
    for (;;) {
        auto piece = next_or_throw(reader);
        if (!piece)
            return std::move(piece.error());
        // An empty piece marks the end of the data.
        if (piece->empty())
            return std::nullopt;
    }
}

} // namespace

dat::DatResult<std::span<const std::uint8_t>> next_piece_or_throw(dat::EntryReader& reader) {
    return next_or_throw(reader);
}

DataComparison compare_data_or_throw(const MountedArchive& first_archive,
                                     const dat::QraEntry& first,
                                     const MountedArchive& second_archive,
                                     const dat::QraEntry& second) {
    dat::EntryReader readers[2];
    readers[0].start(*first_archive.reader, first);
    readers[1].start(*second_archive.reader, second);
    // What each side has read but not yet compared. A reader is asked for its next piece only once
    // its own span here is used up.
    std::span<const std::uint8_t> pending[2];
    bool ended[2] = {false, false};
    bool same = true;
    std::optional<dat::DatError> second_error;
    while (!(ended[0] && ended[1])) {
        for (std::size_t side = 0; side < 2; ++side) {
            if (!pending[side].empty() || ended[side])
                continue;
            auto piece = next_or_throw(readers[side]);
            if (!piece) {
                if (side == 0)
                    return {.error = std::move(piece.error()), .first_failed = true};
                // Kept, not returned: the first copy may still fail further on, and its error
                // would then be the answer.
                second_error = std::move(piece.error());
            } else if (piece->empty()) {
                ended[side] = true;
            } else {
                pending[side] = *piece;
            }
        }
        // The second copy failed, or the two differ: the rest of the first, and of the
        // second, are read only for the errors they may hold.
        if (second_error || !same)
            break;
        // The pieces need not line up. With 10 bytes waiting on one side and 4 on the other, 4 are
        // compared, 6 stay, and the next turn refills only the empty side.
        const std::size_t length = std::min(pending[0].size(), pending[1].size());
        // Each side now has bytes or has ended, so a length of 0 with one side still going means
        // that one copy is longer.
        if (length == 0 && ended[0] != ended[1]) {
            same = false;
            break;
        }
        // Overwriting the earlier result loses nothing, since a mismatch leaves the loop before
        // this is reached again.
        same =
            std::equal(pending[0].begin(), pending[0].begin() + static_cast<std::ptrdiff_t>(length),
                       pending[1].begin());
        pending[0] = pending[0].subspan(length);
        pending[1] = pending[1].subspan(length);
    }
    // The first copy is drained before the second, so that its error wins when both have one.
    if (!ended[0])
        if (auto error = drain_or_throw(readers[0]))
            return {.error = std::move(*error), .first_failed = true};
    if (!second_error && !ended[1])
        second_error = drain_or_throw(readers[1]);
    // first_failed stays false, which marks the error as the second copy's.
    if (second_error)
        return {.error = std::move(*second_error)};
    return {.same = same};
}

} // namespace quellmar::toolkit
