// SPDX-License-Identifier: MIT
#pragma once

// The byte source that an archive is read from: for a program that reads an archive held somewhere
// else than in a file.

#include "quellmar/dat/error.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/output_file.hpp"

#include <cstdint>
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
    // Appends up to `length` bytes from `offset` on to `out`, copied by the kernel: how many
    // (OutputFile::append_copy_of). A source that cannot copies none, and the caller reads.
    [[nodiscard]] virtual std::uint64_t copy_to(platform::OutputFile& /*out*/,
                                                std::uint64_t /*offset*/,
                                                std::uint64_t /*length*/) const {
        return 0;
    }

protected:
    FileExtPolyfill() = default;
    FileExtPolyfill(const FileExtPolyfill&) = default;
    FileExtPolyfill& operator=(const FileExtPolyfill&) = default;
};

// Reads one length-prefixed string whose prefix is `width` bytes (1, 2 or 4) and decodes it to
// UTF-8 by the encoding that its first bytes select (EF BB BF UTF-8, FF FE UTF-16LE, FE FF
// UTF-16BE, anything else windows-1252 of all the bytes). Does not skip fill bytes.
[[nodiscard]] tl::expected<std::string, platform::BinReadError>
read_pstring(platform::BinaryReader& reader, std::size_t width);

} // namespace quellmar::dat
