// SPDX-License-Identifier: MIT
#pragma once

// A bound on how many archives keep their file open: for a program that opens more archives than
// its open-file limit allows.

#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::dat {

// A bound on how many archives keep their file open at once, for content that holds more
// archives than the process may keep open. The readers that share a pool
// (QraReader::share_descriptors) keep at most `capacity` files open between them. Reading an
// archive whose file was closed reopens it by its path, after closing the file of another
// archive; no byte of the reopened file is used before its identity (device, inode, size,
// modification time) is found equal to the one taken when it was first opened. Safe to use
// from several threads.
//
// The file closed is a spare one (adopted as one that no read planned needs) when there is
// one, else one not read since the mount opened it, else any: picked at random (a fixed
// sequence, so runs repeat). Lookups walk the archives in mount order, a pass or two per key.
// Closing the least recently read file would, once a walk is longer than the pool, close
// every file just before the next walk needs it; closing the most recently read one would
// close, between two reads of one archive, the file that another thread is reading; and the
// files that a walk read are those that the next walk reads. A mount that knows the keys it
// will look up keeps the files of the archives that hold their namespaces open before others.
class DescriptorPool {
public:
    // One reader's place in the pool: its file while it is open, and where the pool keeps it
    // among the open ones. Owned by the reader's source, guarded by the pool's mutex.
    // What a file adopted is expected to serve.
    enum class Prospect : unsigned char {
        spare,  // no read planned: closed before any other
        wanted, // reads to come
    };

    struct Member {
        std::size_t slot = 0;
        // Which of open_ holds the member while its file is open.
        std::size_t list = kUnread;
        std::shared_ptr<const platform::File> file;
    };

    // At least one file stays open, whatever `capacity` says. Allocates the list of open
    // files whole, so that nothing allocates later but a reopened file's holder.
    explicit DescriptorPool(std::size_t capacity);
    DescriptorPool(const DescriptorPool&) = delete;
    DescriptorPool& operator=(const DescriptorPool&) = delete;
    ~DescriptorPool();

    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // The files that the pool holds open now.
    [[nodiscard]] std::size_t open_files() const;

    // Closes one of the files, for a caller that ran out of descriptors; false when the pool
    // holds none.
    bool close_one();

    // Makes `file`, just opened and checked, the member's open file, closing another one when
    // the pool is full.
    void adopt(Member& member, std::shared_ptr<const platform::File> file,
               Prospect prospect = Prospect::wanted);
    // The member's file, reopened from `path` when it was closed; a file whose identity is not
    // `identity` is refused with IoError::file_changed(). A reader holds the returned file for
    // as long as it reads, so that closing it in the pool never ends a read on another thread.
    [[nodiscard]] tl::expected<std::shared_ptr<const platform::File>, platform::IoError>
    file_of(Member& member, const std::string& path, const platform::FileIdentity& identity);
    // The member's file if it is open now, without reopening it.
    [[nodiscard]] std::shared_ptr<const platform::File> open_file_of(const Member& member);
    // Closes the member's file, if open, and forgets the member.
    void leave(Member& member);

private:
    // The lists of open_, in the order in which their files are closed.
    static constexpr std::size_t kSpare = 0;
    static constexpr std::size_t kUnread = 1; // not read since the mount opened it
    static constexpr std::size_t kRead = 2;

    [[nodiscard]] std::size_t open_files_locked() const;
    void add(Member& member, std::shared_ptr<const platform::File> file, std::size_t list);
    void remove(Member& member);
    [[nodiscard]] tl::expected<platform::File, platform::IoError>
    reopen(const std::string& path, const platform::FileIdentity& identity);
    bool close_one_locked();

    mutable std::mutex mutex_;
    std::size_t capacity_;
    // The members whose file is open, in no order, by list.
    std::array<std::vector<Member*>, 3> open_;
    std::uint64_t random_ = 0x9E3779B97F4A7C15;
};

} // namespace quellmar::dat
