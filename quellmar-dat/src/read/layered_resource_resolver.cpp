// SPDX-License-Identifier: MIT
#include "quellmar/dat/layered_resource_resolver.hpp"

#include <algorithm>

namespace quellmar::dat {

// Looks a key up across an ordered list of sources and fetches the file from the winning one. The
// walk asks each source in turn until precedence declares the result final, and its state can be
// saved in a memo and resumed by a later fetch. The memo keeps the state from just before the
// first answer that is not repeatable: if source 1 of three is the first such, a resumed walk
// starts at 1 and does not ask source 0 again.
void LayeredResourceResolver::walk_sources(const ResourceKey& key, Walk& walk,
                                           LayeredLookupMemo* memo) const {
    bool recorded = false;
    for (; walk.next < sources_.size() && !walk.final; ++walk.next) {
        const std::size_t i = walk.next;
        auto answer = sources_[i]->answer_metadata_by_key(key);
        if (memo != nullptr && !recorded && !answer.repeatable) {
            memo->repeatable_ = walk;
            recorded = true;
        }
        if (!answer.metadata)
            continue;
        walk.final = walk.precedence.offer(i, answer.metadata->fallback);
        // The earlier winner stays unless this offer displaced it.
        if (walk.precedence.winner() == i)
            walk.winner = LayeredLookupMemo::Winner{sources_[i].get(), *answer.metadata};
    }
    // No answer was unrepeatable, so the finished walk is kept and resuming it asks no source for
    // metadata.
    if (memo != nullptr && !recorded)
        memo->repeatable_ = walk;
}

// An error from the winning source is returned as it is; no other source is tried.
DatResult<ByteBuffer> LayeredResourceResolver::fetch(const ResourceKey& key,
                                                     const Walk& walk) const {
    if (!walk.winner)
        return tl::unexpected(DatError::not_found(key.file_id));
    return walk.winner->source->get_file_by_key(key);
}

std::optional<ResourceMetadata>
LayeredResourceResolver::get_metadata_by_key(const ResourceKey& key) const {
    Walk walk;
    walk_sources(key, walk, nullptr);
    if (!walk.winner)
        return std::nullopt;
    return walk.winner->metadata;
}

std::optional<ResourceMetadata>
LayeredResourceResolver::get_metadata_by_key(const ResourceKey& key,
                                             LayeredLookupMemo& memo) const {
    // Nothing of an earlier key or resolver may survive a lookup that fails half-way.
    memo = LayeredLookupMemo();
    Walk walk;
    walk_sources(key, walk, &memo);
    // A namespace too long for label_ leaves the memo's key and resolver as reset.
    if (key.namespace_.size() <= memo.label_.size()) {
        std::copy(key.namespace_.begin(), key.namespace_.end(), memo.label_.begin());
        memo.label_size_ = key.namespace_.size();
        memo.file_id_ = key.file_id;
        memo.resolver_ = this;
    }
    if (!walk.winner)
        return std::nullopt;
    return walk.winner->metadata;
}

DatResult<ByteBuffer> LayeredResourceResolver::get_file_by_key(const ResourceKey& key) const {
    Walk walk;
    walk_sources(key, walk, nullptr);
    return fetch(key, walk);
}

DatResult<ByteBuffer>
LayeredResourceResolver::get_file_by_key(const ResourceKey& key,
                                         const LayeredLookupMemo& memo) const {
    // Resumes a copy, so the memo can serve again; a memo for another key or resolver means a full
    // walk.
    Walk walk = memo.applies_to(this, key) ? memo.repeatable_ : Walk{};
    walk_sources(key, walk, nullptr);
    return fetch(key, walk);
}

} // namespace quellmar::dat
