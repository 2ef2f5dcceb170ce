#include "quellmar/dat/layered_resource_resolver.hpp"

namespace quellmar::dat {

std::optional<LayeredResourceResolver::Winner>
LayeredResourceResolver::find_winner(const ResourceKey& key) const {
    std::optional<Winner> first_fallback;
    for (const ResourceSourceHandle& source : sources_) {
        auto metadata = source->get_metadata_by_key(key);
        if (!metadata)
            continue;
        if (!metadata->fallback)
            return Winner{source.get(), *metadata};
        if (!first_fallback)
            first_fallback = Winner{source.get(), *metadata};
    }
    return first_fallback;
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
