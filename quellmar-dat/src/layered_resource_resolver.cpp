// SPDX-License-Identifier: MIT
#include "quellmar/dat/layered_resource_resolver.hpp"

#include "quellmar/dat/copy_precedence.hpp"

namespace quellmar::dat {

// Asks the sources in order for a key's metadata and lets CopyPrecedence choose which copy counts.
// Both lookups go through find_winner, so metadata and file contents come from the same choice.
// Sources without the key are skipped, and the search ends once an offer is final.
std::optional<LayeredResourceResolver::Winner>
LayeredResourceResolver::find_winner(const ResourceKey& key) const {
    CopyPrecedence precedence;
    std::optional<Winner> winner;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto metadata = sources_[i]->get_metadata_by_key(key);
        if (!metadata)
            continue;
        const bool final = precedence.offer(i, metadata->fallback);
        // An earlier copy may still lead after this offer, so the result changes only when this
        // source has become the winner.
        if (precedence.winner() == i)
            winner = Winner{sources_[i].get(), *metadata};
        if (final)
            break;
    }
    return winner;
}

std::optional<ResourceMetadata>
LayeredResourceResolver::get_metadata_by_key(const ResourceKey& key) const {
    auto winner = find_winner(key);
    if (!winner)
        return std::nullopt;
    return winner->metadata;
}

DatResult<ByteBuffer> LayeredResourceResolver::get_file_by_key(const ResourceKey& key) const {
    auto winner = find_winner(key);
    if (!winner)
        return tl::unexpected(DatError::not_found(key.file_id));
    return winner->source->get_file_by_key(key);
}

} // namespace quellmar::dat
