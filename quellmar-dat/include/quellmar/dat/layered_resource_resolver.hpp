// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_source.hpp"

#include <optional>
#include <vector>

namespace quellmar::dat {

// Several sources asked as one, in list order. For each key the first source that holds an
// unmarked copy wins; a fallback copy is used only when no source holds an unmarked one, and
// then the first fallback copy wins. Both lookups pick the same source for the same key.
class LayeredResourceResolver {
public:
    explicit LayeredResourceResolver(std::vector<ResourceSourceHandle> sources)
        : sources_(std::move(sources)) {}

    // The metadata of the winning copy; empty when no source holds the key.
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const;
    // The winning copy's data or its source's error, unchanged; NotFound with the key's file id
    // when no source holds the key.
    [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const;

private:
    struct Winner {
        const ResourceSource* source;
        ResourceMetadata metadata;
    };
    // Asks each source for metadata at most once and stops at the first unmarked copy.
    std::optional<Winner> find_winner(const ResourceKey& key) const;

    std::vector<ResourceSourceHandle> sources_;
};

} // namespace quellmar::dat
