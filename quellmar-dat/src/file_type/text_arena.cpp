#include "text_arena.hpp"

#include <algorithm>

namespace quellmar::dat {

namespace {

constexpr std::size_t kChunkSize = std::size_t{64} * 1024;

// Every text comes from the input, so its decoded form bounds what the arena can need.
std::size_t chunk_size_for(std::uint64_t input_size) {
    if (input_size >= kChunkSize)
        return kChunkSize;
    return std::min(kChunkSize, platform::max_decoded_size(static_cast<std::size_t>(input_size)));
}

} // namespace

TextArena::TextArena(std::uint64_t input_size) : chunk_size_(chunk_size_for(input_size)) {}

std::string_view TextArena::store(platform::TextEncoding encoding,
                                  std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return {};
    const std::size_t most = platform::max_decoded_size(bytes.size());
    if (most > chunk_size_) {
        // A text larger than a whole chunk gets a block of its own; the current chunk stays
        // open for the texts after it.
        char* block = chunks_.emplace_back(new char[most]).get();
        return {block, platform::decode_text_into(encoding, bytes, {block, most})};
    }
    if (most > available_) {
        cursor_ = chunks_.emplace_back(new char[chunk_size_]).get();
        available_ = chunk_size_;
    }
    const std::size_t written = platform::decode_text_into(encoding, bytes, {cursor_, most});
    const std::string_view text(cursor_, written);
    cursor_ += written;
    available_ -= written;
    return text;
}

} // namespace quellmar::dat
