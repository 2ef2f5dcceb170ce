// SPDX-License-Identifier: MIT
#pragma once

// Every key of mounted content with its copies, in one pass over the indexes: for a program that
// lists or walks the whole content.

#include "quellmar/content/listing_observer.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <span>
#include <tl/expected.hpp>

namespace quellmar::content {

// The mounted content as the client resolves it: every key that some archive serves, with
// its copies and their states, chosen by the layered resolver's precedence rule. A
// streaming merge over the archives' sorted spans, one namespace at a time, reading each
// index in blocks: memory grows with the number of archives, never with the number of
// entries. In a span with several entries of one id, the copy that the archive's lookup
// returns is the one its bisection meets first; the others are unreachable duplicates.
// Each span's order is checked before it is merged; a span out of order is placed in pieces
// of bounded size, each of its entries placed by running the lookup's bisection for its id, so
// that the copies listed as reachable are exactly those that the archive's lookup returns. The
// copies of a key beyond kListedCopiesPerArchive from one archive are counted, not listed.
// Fails only for want of memory, which ends the listing: leaving out what could not be read
// would list older copies as the winners. `progress`, when given, counts the index entries of
// the spans listed, done and total, as the merge goes. For an observer that overlaps_merge(),
// the merge runs on a thread of its own, a few blocks of keys ahead, and the observer is still
// called on the calling thread only, as if the merge ran there (and it does, when no thread can
// be had); what the observer throws ends the listing and reaches the caller.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
list_merged(std::span<const MountedArchive> archives, const ListingFilter& filter,
            ListingObserver& observer, platform::ProgressCounters* progress = nullptr);

} // namespace quellmar::content
