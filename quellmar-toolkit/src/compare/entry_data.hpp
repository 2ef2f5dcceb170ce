// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/entry_reader.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace quellmar::toolkit {

using content::MountedArchive;

// Memory that cannot be had says nothing about an entry, so the functions here throw it as
// std::bad_alloc, which fails the whole operation, instead of returning it as the entry's
// error, which would call the entry unreadable.

// The next piece of `reader`'s data (dat::EntryReader::next): for a caller that writes an
// entry's data a window at a time and never holds a whole copy.
[[nodiscard]] dat::DatResult<std::span<const std::uint8_t>>
next_piece_or_throw(dat::EntryReader& reader);

// What a comparison of two copies' data found.
struct DataComparison {
    bool same = false;
    // The error of the copy that could not be read: the first copy's when both fail.
    std::optional<dat::DatError> error{};
    bool first_failed = false;
};

// Compares the data of two copies as the client reads them, window by window. The bytes
// themselves are compared, never a digest: archives come from other people, and two payloads
// made to share a digest must still differ. The result is what reading the first whole and
// then the second would give: when the first cannot be read, that is the answer, whatever the
// second holds.
[[nodiscard]] DataComparison compare_data_or_throw(const MountedArchive& first_archive,
                                                   const dat::QraEntry& first,
                                                   const MountedArchive& second_archive,
                                                   const dat::QraEntry& second);

} // namespace quellmar::toolkit
