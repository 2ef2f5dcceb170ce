// SPDX-License-Identifier: MIT
#include "write/archive_output.hpp"

#include <array>
#include <cstring>

namespace quellmar::dat {

namespace {

// Small payloads and the index records are gathered into writes of this size.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

} // namespace

DatResult<ArchiveOutput> ArchiveOutput::start(platform::OutputFile& file) {
    auto buffer = platform::ByteBuffer::try_uninitialized(kBufferSize);
    if (!buffer)
        return tl::unexpected(DatError(platform::IoError::out_of_memory()));
    // The writer keeps only a pointer to the file, so returning it by value moves the buffer and
    // leaves the file with the caller.
    ArchiveOutput output(file, std::move(*buffer));
    const std::array<std::uint8_t, QraHeader::kSize> room{};
    // The zeros pass through write() like other bytes, so position() starts at QraHeader::kSize
    // and later offsets count from the start of the file.
    if (auto written = output.write(room); !written)
        return tl::unexpected(std::move(written.error()));
    return output;
}

DatResult<void> ArchiveOutput::write(std::span<const std::uint8_t> bytes) {
    position_ += bytes.size();
    // With 1,048,000 of the 1,048,576 bytes taken, 576 are free: a write of 1,000 bytes flushes
    // first and then starts the buffer anew, while one of 2 MiB flushes and goes straight to the
    // file.
    if (bytes.size() > buffer_.size() - buffered_) {
        if (auto flushed = flush(); !flushed)
            return flushed;
        if (bytes.size() >= buffer_.size()) {
            if (auto written = file_->write(bytes); !written)
                return failure(written.error());
            return {};
        }
    }
    std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return {};
}

DatResult<std::uint64_t> ArchiveOutput::copy_payload(const QraReader& archive,
                                                     const QraEntry& entry) {
    // The copy goes to the file directly, so buffered bytes must be there first or they would land
    // behind the payload.
    if (auto flushed = flush(); !flushed)
        return tl::unexpected(std::move(flushed.error()));
    auto copied = archive.copy_entry_payload_to(entry, *file_);
    if (copied)
        position_ += *copied;
    return copied;
}

DatResult<void> ArchiveOutput::flush() {
    if (buffered_ == 0)
        return {};
    if (auto written = file_->write(buffer_.span().first(buffered_)); !written)
        return failure(written.error());
    buffered_ = 0;
    return {};
}

DatResult<void> ArchiveOutput::complete(const QraHeader& header) {
    // A small archive may still be wholly in the buffer, its zeroed header room included, and that
    // must reach the file before the real header replaces it.
    if (auto flushed = flush(); !flushed)
        return flushed;
    std::array<std::uint8_t, QraHeader::kSize> bytes{};
    header.encode(bytes);
    // This leaves position_ alone, since the room was counted in start().
    if (auto written = file_->write_at(0, bytes); !written)
        return failure(written.error());
    return {};
}

tl::unexpected<DatError> ArchiveOutput::failure(const platform::IoError& error) {
    return tl::unexpected(DatError(error));
}

DatError output_failure(const platform::OutputError& error) {
    if (error.is_refusal())
        return DatError::refused(error.refusal_text());
    return DatError(error.io_error());
}

} // namespace quellmar::dat
