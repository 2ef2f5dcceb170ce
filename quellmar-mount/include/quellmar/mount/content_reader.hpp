// SPDX-License-Identifier: MIT
#pragma once

// The bytes of a mounted tree's files, as many threads ask for them: decoded payloads kept by
// the identity of their stored bytes (files that share them share one copy), up to a bound,
// the least recently used dropped first; a file larger than the bound decoded in a stream that
// serves a reader going forwards.

#include "quellmar/content/served_keys.hpp"
#include "quellmar/mount/view.hpp"
#include "quellmar/platform/file.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

namespace quellmar::mount {

struct ReaderOptions {
    std::uint64_t cache_size = std::uint64_t{256} << 20;
    // Told of each problem once, in words: a damaged payload (with the reader's error), an
    // archive changed or replaced since it was mounted. Called on the serving threads.
    std::function<void(const std::string&)> report{};
};

// Why a read failed, as a file system says it: EIO for a payload that is damaged or lies in an
// archive changed since the mount, ENOMEM for want of memory.
using ReadFailure = int;

class ContentReader {
public:
    // Takes each archive's identity now: a file found under its path later that is not the one
    // mounted (another file, or the same one changed) is never read from again.
    ContentReader(const ResolvedView& view, ReaderOptions options);
    ~ContentReader();
    ContentReader(const ContentReader&) = delete;
    ContentReader& operator=(const ContentReader&) = delete;

    // Up to `size` bytes of `file` from `offset` on, into `out` (replaced); fewer only at the
    // end of the file. A file larger than the cache is read through a stream of its own, kept
    // among the few most recently read, which decodes forwards from where the last read ended
    // and starts again for a read before the bytes in hand.
    [[nodiscard]] tl::expected<void, ReadFailure> read(const FileSource& file, std::uint64_t offset,
                                                       std::size_t size,
                                                       std::vector<std::uint8_t>& out);

    // The bytes that the cache holds now.
    [[nodiscard]] std::uint64_t cached_bytes() const;

private:
    struct Slot;
    class Stream;
    // The streams kept, the most recently read first.
    static constexpr std::size_t kStreamsKept = 16;
    struct IdentityHash {
        std::size_t operator()(const content::PayloadIdentity& identity) const;
    };
    struct Cached {
        std::shared_ptr<Slot> slot;
        std::list<content::PayloadIdentity>::iterator recent;
    };

    [[nodiscard]] bool archive_usable(std::uint32_t archive);
    void archive_changed(std::uint32_t archive);
    void report_damage(const FileSource& file, const std::string& error);
    [[nodiscard]] tl::expected<std::shared_ptr<const std::vector<std::uint8_t>>, ReadFailure>
    whole(const FileSource& file);
    [[nodiscard]] std::shared_ptr<Stream> stream_of(const content::PayloadIdentity& identity);
    [[nodiscard]] tl::expected<void, ReadFailure> read_stream(const FileSource& file,
                                                              Stream& stream, std::uint64_t offset,
                                                              std::size_t size,
                                                              std::vector<std::uint8_t>& out);

    const ResolvedView& view_;
    ReaderOptions options_;
    std::vector<std::string> absolute_paths_;
    std::vector<std::optional<platform::FileIdentity>> identities_;
    std::unique_ptr<std::atomic<bool>[]> changed_;

    mutable std::mutex mutex_;
    std::list<content::PayloadIdentity> recent_; // most recently used first
    std::unordered_map<content::PayloadIdentity, Cached, IdentityHash> cache_;
    std::uint64_t cached_bytes_ = 0;
    std::list<std::pair<content::PayloadIdentity, std::shared_ptr<Stream>>> streams_;
};

} // namespace quellmar::mount
