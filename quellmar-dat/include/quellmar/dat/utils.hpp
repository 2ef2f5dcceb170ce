// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/error.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/text_encoding.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace quellmar::dat {

// What the archive reader needs of its source: a length and positioned exact reads.
class FileExtPolyfill {
public:
    virtual ~FileExtPolyfill() = default;

    [[nodiscard]] virtual tl::expected<std::uint64_t, platform::IoError> len_compat() const = 0;
    // The whole buffer filled with the bytes that begin at `offset`, or an I/O error.
    [[nodiscard]] virtual tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const = 0;
    // The same read with its failure as the archive reader reports it. A source that reopens
    // its file by path reports a failure to reopen it as a failure to open that path, so that
    // the message names the archive.
    [[nodiscard]] virtual DatResult<void> read_exact_at(std::span<std::uint8_t> buffer,
                                                        std::uint64_t offset) const {
        if (auto read = read_exact_at_compat(buffer, offset); !read)
            return tl::unexpected(DatError(read.error()));
        return {};
    }
    // The same read, done only when it needs no wait for the device; false otherwise. A source
    // that cannot tell answers false, and the caller reads with read_exact_at_compat.
    [[nodiscard]] virtual bool read_exact_at_if_cached(std::span<std::uint8_t> /*buffer*/,
                                                       std::uint64_t /*offset*/) const {
        return false;
    }
    // A hint that the bytes at `offset` will be read soon; it never changes what reads return.
    virtual void will_need(std::uint64_t /*offset*/, std::uint64_t /*length*/) const {}
    // Whether every read comes from the one file (or buffer) that the source was made with, for
    // as long as the source lives. A source that may close its file and open its path again,
    // where another file may stand by then, answers false.
    virtual bool reads_one_file() const { return true; }

protected:
    FileExtPolyfill() = default;
    FileExtPolyfill(const FileExtPolyfill&) = default;
    FileExtPolyfill& operator=(const FileExtPolyfill&) = default;
};

// An open file as a FileExtPolyfill: length from the status taken at opening, reads with
// pread.
class FileSource final : public FileExtPolyfill {
public:
    explicit FileSource(platform::File file) : file_(std::move(file)) {}

    [[nodiscard]] tl::expected<std::uint64_t, platform::IoError> len_compat() const override {
        return file_.length();
    }
    [[nodiscard]] tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override {
        return file_.read_exact_at(buffer, offset);
    }
    [[nodiscard]] bool read_exact_at_if_cached(std::span<std::uint8_t> buffer,
                                               std::uint64_t offset) const override {
        return file_.read_exact_at_if_cached(buffer, offset);
    }
    void will_need(std::uint64_t offset, std::uint64_t length) const override {
        file_.will_need(offset, length);
    }

    // The open file, for a caller that moves it elsewhere: the source reads nothing after.
    [[nodiscard]] platform::File& file() { return file_; }

private:
    platform::File file_;
};

// A length-prefixed string as stored: its text bytes, after any byte-order mark, and the
// encoding that mark selected. The bytes are a view of the reader's buffer.
struct EncodedPString {
    platform::TextEncoding encoding = platform::TextEncoding::Windows1252;
    std::span<const std::uint8_t> text;
};

// The decoding that a stored string's first bytes select, in this order: EF BB BF selects
// UTF-8, FF FE UTF-16LE, FE FF UTF-16BE, anything else windows-1252 of all the bytes.
inline EncodedPString classify_pstring(std::span<const std::uint8_t> bytes) {
    using platform::TextEncoding;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return {TextEncoding::Utf8, bytes.subspan(3)};
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return {TextEncoding::Utf16Le, bytes.subspan(2)};
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return {TextEncoding::Utf16Be, bytes.subspan(2)};
    return {TextEncoding::Windows1252, bytes};
}

// Reads one length-prefixed string whose prefix is `width` bytes (1, 2 or 4) without decoding
// it (classify_pstring). Does not skip fill bytes. Defined here because a table decodes
// hundreds of thousands of strings through it.
[[nodiscard]] [[gnu::always_inline]] inline tl::expected<EncodedPString, platform::BinReadError>
read_pstring_encoded(platform::BinaryReader& reader, std::size_t width) {
    if (width != 1 && width != 2 && width != 4)
        return tl::unexpected(reader.assertion_failure("Unsupported PString length size"));
    auto length = reader.read_uint(width);
    if (!length)
        return tl::unexpected(std::move(length.error()));
    auto bytes = reader.read_bytes(*length);
    if (!bytes)
        return tl::unexpected(std::move(bytes.error()));
    return classify_pstring(*bytes);
}

// Reads one length-prefixed string as read_pstring_encoded does and decodes it to UTF-8.
[[nodiscard]] tl::expected<std::string, platform::BinReadError>
read_pstring(platform::BinaryReader& reader, std::size_t width);

} // namespace quellmar::dat
