// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/listing_observer.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <cstddef>
#include <span>

namespace quellmar::content {

// The memory that a listing places the spans out of order of one namespace in (SpanPlacement):
// shared by those longer than their windows, each at least `least_bytes`.
struct PlacementBudget {
    std::size_t namespace_bytes = std::size_t{16} << 20;
    std::size_t least_bytes = std::size_t{512} << 10;
};

// list_merged for the callers inside this library that turn want of memory into their own
// failure: it throws std::bad_alloc instead. What the observer throws ends the listing and is
// thrown here. A test may give the placement less memory, so that short spans take its pieces.
void list_merged_or_throw(std::span<const MountedArchive> archives, const ListingFilter& filter,
                          ListingObserver& observer, platform::ProgressCounters* progress = nullptr,
                          PlacementBudget placement = {});

// The failure of a caller that must read every index whole: the index of `namespace_` in
// `archive` could not be read.
[[nodiscard]] platform::ErrorChain index_read_error(const MountedArchive& archive,
                                                    const dat::ResourceNamespace& namespace_,
                                                    const dat::DatError& error);

} // namespace quellmar::content
