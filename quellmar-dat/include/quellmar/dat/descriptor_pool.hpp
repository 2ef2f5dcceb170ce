#pragma once

#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>

namespace quellmar::dat {

// A bound on how many archives keep their file open at once, for content that holds more
// archives than the process may keep open. The readers that share a pool
// (QraReader::share_descriptors) keep at most `capacity` files open between them. Reading an
// archive whose file was closed reopens it by its path, after closing the file of the archive
// read least recently; no byte of the reopened file is used before its identity (device,
// inode, size, modification time) is found equal to the one taken when it was first opened.
// Safe to use from several threads.
class DescriptorPool {
public:
    // One reader's place in the pool: its file while it is open, and its rank in the order of
    // use. Owned by the reader's source, guarded by the pool's mutex.
    struct Member {
        Member* newer = nullptr;
        Member* older = nullptr;
        std::shared_ptr<const platform::File> file;
    };

    // At least one file stays open, whatever `capacity` says.
    explicit DescriptorPool(std::size_t capacity);
    DescriptorPool(const DescriptorPool&) = delete;
    DescriptorPool& operator=(const DescriptorPool&) = delete;
    ~DescriptorPool();

    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // The files that the pool holds open now.
    [[nodiscard]] std::size_t open_files() const;

    // Closes the file of the archive read least recently, for a caller that ran out of
    // descriptors; false when the pool holds none.
    bool close_least_recent();

    // Makes `file`, just opened and checked, the member's open file and the most recent one,
    // closing the least recent files beyond the capacity.
    void adopt(Member& member, std::shared_ptr<const platform::File> file);
    // The member's file, reopened from `path` when it was closed; a file whose identity is not
    // `identity` is refused with IoError::file_changed(). A reader holds the returned file for
    // as long as it reads, so that closing it in the pool never ends a read on another thread.
    [[nodiscard]] tl::expected<std::shared_ptr<const platform::File>, platform::IoError>
    file_of(Member& member, const std::string& path, const platform::FileIdentity& identity);
    // The member's file if it is open now, without reopening it or changing the order.
    [[nodiscard]] std::shared_ptr<const platform::File> open_file_of(const Member& member);
    // Closes the member's file, if open, and forgets the member.
    void leave(Member& member);

private:
    void link_newest(Member& member);
    void unlink(Member& member);
    [[nodiscard]] tl::expected<platform::File, platform::IoError>
    reopen(const std::string& path, const platform::FileIdentity& identity);
    bool close_oldest_locked();

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t open_ = 0;
    Member* newest_ = nullptr;
    Member* oldest_ = nullptr;
};

} // namespace quellmar::dat
