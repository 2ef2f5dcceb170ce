#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"

namespace quellmar::dat {

// What the archive reader needs of its source: a length and positioned exact reads.
class FileExtPolyfill {
public:
    virtual ~FileExtPolyfill() = default;

    virtual tl::expected<std::uint64_t, platform::IoError> len_compat() const = 0;
    // The whole buffer filled with the bytes that begin at `offset`, or an I/O error.
    virtual tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const = 0;

protected:
    FileExtPolyfill() = default;
    FileExtPolyfill(const FileExtPolyfill&) = default;
    FileExtPolyfill& operator=(const FileExtPolyfill&) = default;
};

// An open file as a FileExtPolyfill: length from its status, reads with pread.
class FileSource final : public FileExtPolyfill {
public:
    explicit FileSource(platform::File file) : file_(std::move(file)) {}

    tl::expected<std::uint64_t, platform::IoError> len_compat() const override {
        return file_.length();
    }
    tl::expected<void, platform::IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                               std::uint64_t offset) const override {
        return file_.read_exact_at(buffer, offset);
    }

private:
    platform::File file_;
};

// Reads one length-prefixed string whose prefix is `width` bytes (1, 2 or 4) and decodes it to
// UTF-8 (a byte-order mark selects UTF-8 or UTF-16; otherwise windows-1252). Does not skip
// fill bytes.
tl::expected<std::string, platform::BinReadError> read_pstring(platform::BinaryReader& reader,
                                                               std::size_t width);

} // namespace quellmar::dat
