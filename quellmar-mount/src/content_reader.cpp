// SPDX-License-Identifier: MIT
#include "quellmar/mount/content_reader.hpp"

#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/toolkit/extract.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <new>

namespace quellmar::mount {

namespace {

// Turns a request for a range of a file into decoded bytes, for many threads at once. read() cuts
// the range to the file's size and sends a file within the cache bound to whole(), which decodes
// it into a Slot that later reads share, and a larger one to read_stream(), which keeps one window
// of it. mutex_ guards the map, the lists and the byte count for short steps; decoding runs under
// the lock of the Slot or Stream concerned, so that other files do not wait. An archive found
// changed is marked in changed_ and refused from then on.
dat::EntryReader::Form form_of(const ResolvedView& view) {
    return view.raw() ? dat::EntryReader::Form::payload : dat::EntryReader::Form::data;
}

bool is_file_changed(const dat::DatError& error) {
    return error.kind() == dat::DatErrorKind::Io &&
           error.io_error().kind() == platform::IoError::Kind::FileChanged;
}

// Each serving thread keeps one reader, with its buffers and decoder, from one file to the next.
dat::EntryReader& thread_reader() {
    // whole() runs it from start to end within one call, so one per thread is enough; a Stream has
    // to own its reader, since its position must last between calls.
    thread_local dat::EntryReader reader;
    return reader;
}

} // namespace

// A decoded payload, or why it could not be had; loaded once by whichever thread asks first.
struct ContentReader::Slot {
    // Held through the decode, so that threads wanting the same payload wait for one result
    // instead of decoding it again.
    std::mutex mutex;
    // Set on success and on damage, but not when memory ran out, so that a later read tries again.
    bool loaded = false;
    // Shared, so that a reader still copying from it keeps it alive after the cache has dropped
    // the slot.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    ReadFailure failure = 0; // EIO once found damaged
};

// Where one open file's reading stands: the reader and the last window it handed over.
class ContentReader::Stream {
public:
    std::mutex mutex;
    dat::EntryReader reader;
    bool started = false;
    bool ended = false;
    // Offset in the decoded file of the window's first byte; the window covers the bytes up to
    // window_start + window.size().
    std::uint64_t window_start = 0;
    std::vector<std::uint8_t> window;
};

// Spreads the fields over 64 bits: flags at the bottom, stored size from bit 8, archive from bit
// 40. Where they overlap the cost is at most a collision, since the map still compares whole
// identities.
std::size_t
ContentReader::IdentityHash::operator()(const content::PayloadIdentity& identity) const {
    std::uint64_t h = identity.offset * 0x9E3779B97F4A7C15ULL;
    h ^= (std::uint64_t{identity.archive} << 40) ^ (std::uint64_t{identity.stored_size} << 8) ^
         identity.flags;
    h ^= h >> 29;
    return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ULL);
}

ContentReader::ContentReader(const ResolvedView& view, ReaderOptions options)
    : view_(view), options_(std::move(options)),
      changed_(new std::atomic<bool>[view.archives().size()]) {
    for (std::size_t a = 0; a < view.archives().size(); ++a) {
        std::error_code error;
        // An absolute path still names the same place if the process changes its working folder
        // later.
        std::filesystem::path path = std::filesystem::absolute(view.archives()[a].path, error);
        absolute_paths_.push_back(error ? view.archives()[a].path : path.string());
        // May be empty when the archive cannot be looked at; archive_usable() then refuses it.
        identities_.push_back(platform::identity_of(absolute_paths_.back()));
        changed_[a] = false;
    }
}

ContentReader::~ContentReader() = default;

std::uint64_t ContentReader::cached_bytes() const {
    const std::lock_guard lock(mutex_);
    return cached_bytes_;
}

void ContentReader::archive_changed(std::uint32_t archive) {
    // exchange() hands back the old value, so of several threads that notice the change only the
    // first reports it.
    if (changed_[archive].exchange(true))
        return;
    if (options_.report)
        options_.report(fmt::format(
            "the archive {} was changed or replaced since it was mounted: its files fail with "
            "EIO",
            platform::display_path(view_.archives()[archive].path)));
}

bool ContentReader::archive_usable(std::uint32_t archive) {
    if (changed_[archive])
        return false;
    const auto now = platform::identity_of(absolute_paths_[archive]);
    // An archive that cannot be looked at, now or at the start, counts as changed too.
    if (!now || !identities_[archive] || !(*now == *identities_[archive])) {
        archive_changed(archive);
        return false;
    }
    return true;
}

void ContentReader::report_damage(const FileSource& file, const std::string& error) {
    if (!options_.report)
        return;
    options_.report(fmt::format("failed to read {} from {}: {}",
                                content::format_resource_key(file.namespace_, file.file_id),
                                platform::display_path(view_.archives()[file.archive].path),
                                error));
}

tl::expected<std::shared_ptr<const std::vector<std::uint8_t>>, ReadFailure>
ContentReader::whole(const FileSource& file) {
    const content::PayloadIdentity identity = file.payload;
    std::shared_ptr<Slot> slot;
    {
        const std::lock_guard lock(mutex_);
        auto found = cache_.find(identity);
        if (found != cache_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second.recent);
            slot = found->second.slot;
        } else {
            recent_.push_front(identity);
            try {
                slot = std::make_shared<Slot>();
                cache_.emplace(identity, Cached{slot, recent_.begin()});
            } catch (const std::bad_alloc&) {
                // Takes the identity back out, since the eviction below relies on every identity
                // in recent_ having its entry in cache_.
                recent_.pop_front();
                return tl::unexpected(ENOMEM);
            }
        }
    }
    // mutex_ has been released by now and is taken again below under this lock; taking the two the
    // other way round could deadlock.
    const std::lock_guard slot_lock(slot->mutex);
    // Checked before the cached bytes are looked at, so that a changed archive's files fail even
    // when they are in the cache.
    if (changed_[identity.archive])
        return tl::unexpected(EIO);
    if (slot->loaded) {
        if (slot->failure != 0)
            return tl::unexpected(slot->failure);
        return slot->bytes;
    }
    if (!archive_usable(identity.archive))
        return tl::unexpected(EIO);
    const dat::QraEntry& entry = file.entry;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    dat::EntryReader& reader = thread_reader();
    reader.start(*view_.archives()[identity.archive].reader, entry, form_of(view_));
    bytes->reserve(toolkit::extracted_file_size(entry, view_.raw()));
    for (;;) {
        auto piece = reader.next();
        if (!piece) {
            if (is_file_changed(piece.error())) {
                archive_changed(identity.archive);
                return tl::unexpected(EIO);
            }
            if (reader.outcome() == dat::EntryReader::Outcome::no_memory)
                return tl::unexpected(ENOMEM);
            report_damage(file, piece.error().text());
            // Remembered, so that later reads fail at once without decoding or reporting again
            // while the slot stays cached.
            slot->loaded = true;
            slot->failure = EIO;
            return tl::unexpected(EIO);
        }
        if (piece->empty())
            break;
        bytes->insert(bytes->end(), piece->begin(), piece->end());
    }
    reader.finish();
    slot->bytes = bytes;
    slot->loaded = true;
    const std::lock_guard lock(mutex_);
    cached_bytes_ += bytes->size();
    // The least recently used go first; the one just loaded stays.
    while (cached_bytes_ > options_.cache_size && recent_.size() > 1) {
        const content::PayloadIdentity oldest = recent_.back();
        if (oldest == identity)
            break;
        auto found = cache_.find(oldest);
        if (found->second.slot->bytes)
            cached_bytes_ -= found->second.slot->bytes->size();
        cache_.erase(found);
        recent_.pop_back();
    }
    return slot->bytes;
}

std::shared_ptr<ContentReader::Stream>
ContentReader::stream_of(const content::PayloadIdentity& identity) {
    const std::lock_guard lock(mutex_);
    for (auto at = streams_.begin(); at != streams_.end(); ++at)
        if (at->first == identity) {
            streams_.splice(streams_.begin(), streams_, at);
            return streams_.front().second;
        }
    streams_.emplace_front(identity, std::make_shared<Stream>());
    // A dropped stream lives on through the shared pointer of a read still using it; the next read
    // of that file makes a new one, which decodes from the start.
    if (streams_.size() > kStreamsKept)
        streams_.pop_back();
    return streams_.front().second;
}

tl::expected<void, ReadFailure> ContentReader::read(const FileSource& file, std::uint64_t offset,
                                                    std::size_t size,
                                                    std::vector<std::uint8_t>& out) {
    try {
        out.clear();
        const std::uint64_t file_size = toolkit::extracted_file_size(file.entry, view_.raw());
        if (offset >= file_size || size == 0)
            return {};
        // No underflow, as offset is below file_size here: 200 bytes asked for at 900 of 1000
        // become 100.
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, file_size - offset));
        if (file_size > options_.cache_size) {
            const std::shared_ptr<Stream> stream = stream_of(file.payload);
            return read_stream(file, *stream, offset, size, out);
        }
        auto bytes = whole(file);
        if (!bytes)
            return tl::unexpected(bytes.error());
        const std::vector<std::uint8_t>& data = **bytes;
        // The decoded data could be shorter than the size worked out from the entry; out then
        // stays empty rather than reaching past the end.
        if (offset < data.size())
            out.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                       data.begin() + static_cast<std::ptrdiff_t>(
                                          std::min<std::uint64_t>(data.size(), offset + size)));
        return {};
    } catch (const std::bad_alloc&) {
        return tl::unexpected(ENOMEM);
    }
}

tl::expected<void, ReadFailure> ContentReader::read_stream(const FileSource& file, Stream& stream,
                                                           std::uint64_t offset, std::size_t size,
                                                           std::vector<std::uint8_t>& out) {
    const std::lock_guard lock(stream.mutex);
    const std::uint32_t archive = file.archive;
    if (changed_[archive])
        return tl::unexpected(EIO);
    // The decoder only goes forwards, so a read before the window starts the file again; bytes
    // still in the window are copied without decoding.
    if (stream.started && offset < stream.window_start)
        stream.started = false;
    if (!stream.started) {
        if (!archive_usable(archive))
            return tl::unexpected(EIO);
        stream.reader.start(*view_.archives()[archive].reader, file.entry, form_of(view_));
        stream.started = true;
        stream.ended = false;
        stream.window_start = 0;
        stream.window.clear();
    }
    // Copies from the window what it covers, else fetches the next piece. With a window of 0 to
    // 100, a read of 30 bytes at 90 takes 10, moves the window on, then takes 20; a read at 250
    // decodes and drops the pieces before it.
    while (out.size() < size) {
        const std::uint64_t at = offset + out.size();
        const std::uint64_t window_end = stream.window_start + stream.window.size();
        if (at >= stream.window_start && at < window_end) {
            const auto from = static_cast<std::size_t>(at - stream.window_start);
            const std::size_t n = std::min(size - out.size(), stream.window.size() - from);
            out.insert(out.end(), stream.window.begin() + static_cast<std::ptrdiff_t>(from),
                       stream.window.begin() + static_cast<std::ptrdiff_t>(from + n));
            continue;
        }
        if (stream.ended)
            break;
        auto piece = stream.reader.next();
        if (!piece) {
            stream.started = false;
            if (is_file_changed(piece.error())) {
                archive_changed(archive);
                return tl::unexpected(EIO);
            }
            if (stream.reader.outcome() == dat::EntryReader::Outcome::no_memory)
                return tl::unexpected(ENOMEM);
            report_damage(file, piece.error().text());
            return tl::unexpected(EIO);
        }
        if (piece->empty()) {
            stream.ended = true;
            continue;
        }
        stream.window_start = window_end;
        stream.window.assign(piece->begin(), piece->end());
    }
    return {};
}

} // namespace quellmar::mount
