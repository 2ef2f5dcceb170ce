// SPDX-License-Identifier: MIT
#pragma once

// Resolving one key over several sources in the client's order: for a program that looks files up
// in layered content.

#include "quellmar/dat/copy_precedence.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_source.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quellmar::dat {

class LayeredResourceResolver;

// What a metadata lookup learned, kept by its caller for the fetch of the same key that follows
// (a presence check, then the fetch). It holds how far the lookup's answers were repeatable
// (MetadataAnswer): the fetch takes those answers as they were given, and asks afresh every
// source from the first whose answer might differ on. It serves only while the resolver that
// filled it lives; with another resolver or another key it is ignored.
class LayeredLookupMemo {
public:
    LayeredLookupMemo() = default;

private:
    friend class LayeredResourceResolver;

    struct Winner {
        const ResourceSource* source = nullptr;
        ResourceMetadata metadata;
    };
    // Where a pass over the sources stands: the next source to ask and what has been chosen.
    struct Walk {
        std::size_t next = 0;
        CopyPrecedence precedence;
        std::optional<Winner> winner;
        bool final = false;
    };

    // A label longer than any namespace is not kept: no memo applies to it.
    static constexpr std::size_t kMaxLabel = 64;

    bool applies_to(const LayeredResourceResolver* resolver, const ResourceKey& key) const {
        return resolver_ == resolver && resolver != nullptr && file_id_ == key.file_id &&
               std::string_view(label_.data(), label_size_) == key.namespace_;
    }

    const LayeredResourceResolver* resolver_ = nullptr;
    // The key's label, copied without allocating.
    std::array<char, kMaxLabel> label_{};
    std::size_t label_size_ = 0;
    std::uint32_t file_id_ = 0;
    // The walk up to the first source whose answer was not repeatable (or to its end).
    Walk repeatable_;
};

// Several sources asked as one, in list order. For each key the first source that holds an
// unmarked copy wins; a fallback copy is used only when no source holds an unmarked one, and
// then the first fallback copy wins. Both lookups pick the same source for the same key.
class LayeredResourceResolver {
public:
    explicit LayeredResourceResolver(std::vector<ResourceSourceHandle> sources)
        : sources_(std::move(sources)) {}

    // The metadata of the winning copy; empty when no source holds the key.
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const;
    // The same lookup, remembering in `memo` what a fetch of the key may take from it.
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key,
                                                        LayeredLookupMemo& memo) const;
    // The winning copy's data or its source's error, unchanged; NotFound with the key's file id
    // when no source holds the key.
    [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const;
    // The same, choosing the winner from the answers that `memo` holds for this resolver and
    // this key, and asking the sources only from where they end. The winner's own fetch is
    // made as ever.
    [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key,
                                                        const LayeredLookupMemo& memo) const;

private:
    using Walk = LayeredLookupMemo::Walk;

    // Asks the sources from walk.next on, each for metadata at most once, until the choice is
    // final. With a memo, records there the walk as it stood before the first answer that was
    // not repeatable.
    void walk_sources(const ResourceKey& key, Walk& walk, LayeredLookupMemo* memo) const;
    [[nodiscard]] DatResult<ByteBuffer> fetch(const ResourceKey& key, const Walk& walk) const;

    std::vector<ResourceSourceHandle> sources_;
};

} // namespace quellmar::dat
