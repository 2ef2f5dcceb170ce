// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/merged_listing.hpp"

namespace quellmar::content {

// list_merged for the callers inside this library that turn want of memory into their own
// failure: it throws std::bad_alloc instead. What the observer throws ends the listing and is
// thrown here.
void list_merged_or_throw(std::span<const MountedArchive> archives, const ListingFilter& filter,
                          ListingObserver& observer,
                          platform::ProgressCounters* progress = nullptr);

// The failure of a caller that must read every index whole: the index of `namespace_` in
// `archive` could not be read.
[[nodiscard]] platform::ErrorChain index_read_error(const MountedArchive& archive,
                                                    const dat::ResourceNamespace& namespace_,
                                                    const dat::DatError& error);

} // namespace quellmar::content
