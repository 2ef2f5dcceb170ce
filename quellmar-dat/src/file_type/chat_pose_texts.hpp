// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/file_type/packed_text.hpp"
#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/text_encoding.hpp"
#include "read/pstring_encoding.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace quellmar::dat {

// Where the texts of one decoded table lie. A text that the file already stores as UTF-8
// (ASCII in windows-1252, or well-formed UTF-8 behind its mark) is used where it lies in the
// file contents; every other text is converted into storage of its own.
class ChatPoseTexts {
public:
    ChatPoseTexts() = default;
    explicit ChatPoseTexts(platform::ByteBuffer contents) : contents_(std::move(contents)) {}

    std::string_view text(PackedText ref) const {
        return ref.in(ref.buffer() == kConverted ? converted_.get() : contents_chars());
    }

    const platform::ByteBuffer& contents() const { return contents_; }

    // Where `text`, a view of a text of this storage, lies.
    PackedText locate(std::string_view text) const;
    // The start of each buffer, in the order that PackedText::buffer() numbers them.
    std::array<const char*, 2> bases() const { return {contents_chars(), converted_.get()}; }

    // A text that lies in the contents, `length` bytes from `offset`.
    static PackedText in_contents(std::size_t offset, std::size_t length) {
        return {offset, length, kInContents};
    }
    // Room for a converted text of at most `most` bytes; commit_converted() records what was
    // written.
    char* converted_tail(std::size_t most);
    PackedText commit_converted(std::size_t written);

    // The decoded text of a string that lies in the contents: where it lies when the file
    // already stores it as UTF-8, otherwise converted. Views of converted texts stay valid
    // only until the next conversion.
    PackedText store(const EncodedPString& encoded) {
        if (encoded.text.empty())
            return in_contents(0, 0);
        if (platform::decodes_to_itself(encoded.encoding, encoded.text)) {
            const auto offset = static_cast<std::size_t>(encoded.text.data() - contents_.data());
            return in_contents(offset, encoded.text.size());
        }
        const std::size_t most = platform::max_decoded_size(encoded.text.size());
        char* out = converted_tail(most);
        return commit_converted(
            platform::decode_text_into(encoded.encoding, encoded.text, {out, most}));
    }

private:
    static constexpr unsigned kInContents = 0;
    static constexpr unsigned kConverted = 1;

    const char* contents_chars() const { return reinterpret_cast<const char*>(contents_.data()); }

    platform::ByteBuffer contents_;
    std::unique_ptr<char[]> converted_;
    std::size_t converted_size_ = 0;
    std::size_t converted_capacity_ = 0;
};

} // namespace quellmar::dat
