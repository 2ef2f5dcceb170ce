// SPDX-License-Identifier: MIT
#include "qra/qra_files.hpp"

#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/replacing_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quellmar::tools {

using platform::ErrorChain;

// Sizes the buffer from the length seen at opening, then fills it with one exact read from offset
// 0. Bytes appended to the file after that are not part of the result.
tl::expected<platform::ByteBuffer, ErrorChain> read_whole_file(const std::filesystem::path& path) {
    const auto failed = [&](const platform::IoError& error) {
        return ErrorChain::msg(
            fmt::format("failed to read {}: {}", platform::display_path(path), error.text()));
    };
    auto file = platform::File::open_read_only(path);
    if (!file)
        return tl::unexpected(failed(file.error()));
    // The memory starts uninitialized, so the buffer may be returned only after the read below has
    // succeeded. A failed allocation comes back as an error like a failed read.
    auto buffer = platform::ByteBuffer::try_uninitialized(file->length());
    if (!buffer)
        return tl::unexpected(failed(platform::IoError::out_of_memory()));
    if (auto read = file->read_exact_at(buffer->span(), 0); !read)
        return tl::unexpected(failed(read.error()));
    return std::move(*buffer);
}

tl::expected<void, ErrorChain> write_replacing(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
    auto file = platform::ReplacingFile::open(path);
    if (!file)
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "failed to create {}: {}", platform::display_path(path), file.error().text())));
    auto written = file->write(bytes);
    // Commit only after a complete write; committing after a failed one would put partial data in
    // place of the earlier file. `written` ends up holding whichever step failed, so one message
    // serves both.
    if (written)
        written = file->commit();
    if (!written)
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "failed to write {}: {}", platform::display_path(path), written.error().text())));
    return {};
}

tl::expected<void, ErrorChain> refuse_standard_output(const std::filesystem::path& target) {
    struct stat output {};
    struct stat target_status {};
    // An inode number is unique only within its device, so both must match. If either status call
    // fails, as for a target that does not exist yet, there is nothing to compare and the target
    // is accepted.
    if (::fstat(STDOUT_FILENO, &output) == 0 && ::stat(target.c_str(), &target_status) == 0 &&
        output.st_dev == target_status.st_dev && output.st_ino == target_status.st_ino)
        return tl::unexpected(ErrorChain::msg(
            fmt::format("refusing to write {}: it is standard output, where the summary goes",
                        platform::display_path(target))));
    return {};
}

// Follows symbolic links, as stat does. A path that cannot be examined makes the answer false,
// even when `a` and `b` are the same text.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat a_status {};
    struct stat b_status {};
    return ::stat(a.c_str(), &a_status) == 0 && ::stat(b.c_str(), &b_status) == 0 &&
           a_status.st_dev == b_status.st_dev && a_status.st_ino == b_status.st_ino;
}

} // namespace quellmar::tools
