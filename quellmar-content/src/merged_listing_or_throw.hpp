#pragma once

#include "quellmar/content/merged_listing.hpp"

namespace quellmar::content {

// list_merged for the callers inside this library that turn want of memory into their own
// failure: it throws std::bad_alloc instead.
void list_merged_or_throw(std::span<const MountedArchive> archives, const ListingFilter& filter,
                          ListingObserver& observer,
                          platform::ProgressCounters* progress = nullptr);

} // namespace quellmar::content
