// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::platform {

// A file that only this object sees, for data too large to hold in memory that is written once
// and read back: made without a name in a folder (or named and removed at once, where the file
// system cannot make it nameless), so that it is gone when closed, whatever ends the program.
class ScratchFile {
public:
    // A new, empty file in `folder`, which only its owner may read or write.
    [[nodiscard]] static tl::expected<ScratchFile, IoError>
    create_in(const std::filesystem::path& folder);

    ScratchFile(ScratchFile&&) noexcept = default;
    ScratchFile& operator=(ScratchFile&&) noexcept = default;

    // Adds the bytes at the end, retrying interrupted and partial writes.
    [[nodiscard]] tl::expected<void, IoError> append(std::span<const std::uint8_t> bytes);
    // Fills the whole buffer with the bytes written at `offset`.
    [[nodiscard]] tl::expected<void, IoError> read_exact_at(std::span<std::uint8_t> buffer,
                                                            std::uint64_t offset) const;
    // The bytes written.
    [[nodiscard]] std::uint64_t size() const { return size_; }

private:
    explicit ScratchFile(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

} // namespace quellmar::platform
