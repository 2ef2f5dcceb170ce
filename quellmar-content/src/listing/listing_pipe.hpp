// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/listing_observer.hpp"
#include "quellmar/platform/progress.hpp"

#include <functional>

namespace quellmar::content {

// Runs a merged listing into the observer that it is given.
using Listing = std::function<void(ListingObserver&)>;
// The same, counting the units it is done with into the counters it is given, if any.
using CountedListing = std::function<void(ListingObserver&, platform::ProgressCounters*)>;

// Runs `listing` on a thread of its own and tells `observer`, on the calling thread, all that
// the listing tells, call for call and in the same order, so that the merge and the observer's
// work overlap. What it tells is handed over in blocks, at most a few blocks ahead of the
// observer, so that memory does not grow with the number of keys. The namespaces that the
// listing names must outlive this call. The units that the listing counts done reach
// `progress` once the observer has been told what came before them, so that a display shows
// the observer's work, not how far ahead the listing has gone; totals it does not count.
//
// What either side throws ends both and is thrown here once the listing's thread has ended:
// a failure of the listing after the observer has been told everything before it, a failure
// of the observer's own at once, the listing stopping at its next block. When no thread can be
// had, the listing runs on the calling thread straight into the observer.
void list_through_pipe(const CountedListing& listing, ListingObserver& observer,
                       platform::ProgressCounters* progress);

} // namespace quellmar::content
