#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quellmar/platform/text_encoding.hpp"

namespace quellmar::dat {

// Decodes texts into chunks that never move, so the views it hands out stay valid for as long
// as the chunks live, wherever they are moved. A chunk is written front to back and only the
// bytes written are ever touched, so an unfilled tail costs no memory pages.
class TextArena {
public:
    using Chunks = std::vector<std::unique_ptr<char[]>>;

    // `input_size` bounds what the texts can decode to, so a small input gets a small chunk.
    explicit TextArena(std::uint64_t input_size);

    // Decodes `bytes` into the arena and returns a view of the UTF-8 text.
    std::string_view store(platform::TextEncoding encoding, std::span<const std::uint8_t> bytes);

    // Hands over the storage of every view returned so far.
    Chunks release() && { return std::move(chunks_); }

private:
    std::size_t chunk_size_;
    Chunks chunks_;
    char* cursor_ = nullptr;
    std::size_t available_ = 0;
};

} // namespace quellmar::dat
