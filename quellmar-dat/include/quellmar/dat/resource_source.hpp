// SPDX-License-Identifier: MIT
#pragma once

// A key (namespace label and file id) and what a source answers for it: for a program that looks
// files up.

#include "quellmar/dat/error.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quellmar::dat {

using platform::ByteBuffer;

// The address of one file: a namespace label as the caller spells it (validated by each
// lookup) and a file id within that namespace.
struct ResourceKey {
    std::string_view namespace_;
    std::uint32_t file_id = 0;
};

// What a source knows of one file without reading it.
struct ResourceMetadata {
    std::uint32_t file_id = 0;
    std::uint32_t size = 0; // length of the data after decompression
    bool fallback = false;  // only a fallback copy: used when no source holds an unmarked one

    friend bool operator==(const ResourceMetadata&, const ResourceMetadata&) = default;
};

// A metadata answer, and whether the same source asked again for the same key is certain to
// give it, for the content that the source was made with: a caller that asks twice may then
// keep the first answer instead of asking again.
struct MetadataAnswer {
    std::optional<ResourceMetadata> metadata;
    bool repeatable = false;
};

// A source of files by key. Every operation takes the source read-only; a source keeps no
// state between calls. Only get_file_by_key reports errors: the others turn every failure
// into an empty result or false.
class ResourceSource {
public:
    virtual ~ResourceSource() = default;

    [[nodiscard]] virtual DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const = 0;
    virtual std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const = 0;
    virtual bool has_namespace(std::string_view namespace_) const = 0;
    virtual bool exists_by_key(const ResourceKey& key) const {
        return get_metadata_by_key(key).has_value();
    }
    // get_metadata_by_key's answer and whether it is repeatable. A source that cannot tell
    // keeps this default: never repeatable, so that it is asked every time.
    virtual MetadataAnswer answer_metadata_by_key(const ResourceKey& key) const {
        return {get_metadata_by_key(key), false};
    }

protected:
    ResourceSource() = default;
    ResourceSource(const ResourceSource&) = default;
    ResourceSource& operator=(const ResourceSource&) = default;
};

// Sources are shared through reference-counted handles; a source is released with its last
// handle.
using ResourceSourceHandle = std::shared_ptr<const ResourceSource>;

} // namespace quellmar::dat
