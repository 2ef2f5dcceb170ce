// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::platform {

// Writes a file so that it holds either its old content or the whole new one, never a part:
// the bytes go to a temporary file in the target's folder, which commit() flushes to the
// device and renames over the target. Dropped without a commit, or after any failure, it
// removes the temporary file and leaves the target as it was.
//   auto file = ReplacingFile::open(path);  // then file->write(piece)... and file->commit()
// A target that cannot be replaced by renaming (a FIFO, a device, the file behind standard
// output) is written in place.
class ReplacingFile {
public:
    // A new file gets the mode 0666 less the umask, as open() gives it; a replaced one keeps
    // its mode. A symbolic link is followed: the file it leads to is replaced, the link stays.
    // A file we may not write is refused as open() would refuse it.
    [[nodiscard]] static tl::expected<ReplacingFile, IoError>
    open(const std::filesystem::path& target);

    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&& other) noexcept;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    // Appends the bytes, retrying interrupted and partial writes.
    [[nodiscard]] tl::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
    // Overwrites bytes already written at `offset`, for a header whose fields are known only
    // at the end. A target written in place that has no positions (a FIFO) fails with ESPIPE.
    [[nodiscard]] tl::expected<void, IoError> write_at(std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes);
    // Flushes what was written and puts it in the target's place; after a failure the target
    // is as it was. Nothing can be written after it.
    [[nodiscard]] tl::expected<void, IoError> commit();

private:
    ReplacingFile(int fd, std::filesystem::path temporary, std::filesystem::path target)
        : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)) {}

    // Closes the descriptor and removes the temporary file, if any.
    void abandon() noexcept;

    int fd_ = -1;
    std::filesystem::path temporary_; // empty when the target is written in place
    std::filesystem::path target_;    // the file that the temporary file replaces
};

} // namespace quellmar::platform
