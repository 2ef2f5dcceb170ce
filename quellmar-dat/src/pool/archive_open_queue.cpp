// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_open_queue.hpp"

#include "quellmar/platform/out_of_memory.hpp"
#include "read/archive_validation.hpp"
#include "read/file_source.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace quellmar::dat {

namespace {

// How many archives lie between the stages: an archive is started (opened, and asked for its
// header), asked again this many archives later (by then its header has come, so its
// metadata is asked for), and finished as many again later. On 3,000 archives with a cold
// cache (medians of 7 runs of posecat), 64 took 0.31 s, 128 0.28 s and 256 0.43 s: too many
// hints at once queue the early archives' reads behind the late ones'.
constexpr std::size_t kStageDistance = 128;

[[nodiscard]] DatError out_of_memory() {
    return DatError(platform::IoError::out_of_memory());
}

// Reads only what is already in memory, except the first `reads_asked_before` reads, which
// an earlier try made or asked for and which are waited for. A read that would wait asks for its
// bytes instead, notes that it would have waited and fails; the caller tries again later.
// Waiting for the reads asked before, rather than trying them without waiting again, keeps
// the stages moving where reads that never wait are not supported (FUSE answers EOPNOTSUPP).
class CachedReads final : public FileExtPolyfill {
public:
    CachedReads(const FileExtPolyfill& source, unsigned reads_asked_before)
        : source_(source), reads_asked_before_(reads_asked_before) {}

    [[nodiscard]] tl::expected<std::uint64_t, platform::IoError> len_compat() const override {
        return source_.len_compat();
    }
    [[nodiscard]] tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override {
        // A read past the end fails without waiting for anything: it is made as it is.
        const auto length = source_.len_compat();
        if (reads_issued_++ < reads_asked_before_ || !length || offset > *length ||
            buffer.size() > *length - offset)
            return source_.read_exact_at_compat(buffer, offset);
        if (source_.read_exact_at_if_cached(buffer, offset))
            return {};
        source_.will_need(offset, buffer.size());
        would_wait_ = true;
        return tl::unexpected(platform::IoError::from_errno(EAGAIN));
    }

    bool would_wait() const { return would_wait_; }
    // The reads made or asked for so far: the next try waits for all of them.
    unsigned reads_issued() const { return reads_issued_; }

private:
    const FileExtPolyfill& source_;
    unsigned reads_asked_before_;
    mutable unsigned reads_issued_ = 0;
    mutable bool would_wait_ = false;
};

} // namespace

struct QraOpenQueue::Slot {
    std::unique_ptr<FileSource> source;         // while the archive is being opened
    std::optional<DatResult<QraReader>> result; // once it is known
    bool waited = false;                        // a read of it was not in memory
    unsigned reads_asked = 0;                   // by the tries without waiting so far
};

QraOpenQueue::QraOpenQueue(std::span<const std::string> paths, ReadAhead read_ahead)
    : paths_(paths), read_ahead_(read_ahead) {}

QraOpenQueue::QraOpenQueue(QraOpenQueue&&) noexcept = default;
QraOpenQueue& QraOpenQueue::operator=(QraOpenQueue&&) noexcept = default;
QraOpenQueue::~QraOpenQueue() = default;

QraOpenQueue::Slot& QraOpenQueue::slot_of(std::size_t archive) {
    return slots_[archive % slots_.size()];
}

void QraOpenQueue::settle(Slot& slot, DatResult<QraReader> opened) {
    if (!opened) {
        slot.result.emplace(tl::unexpect, std::move(opened.error()));
        return;
    }
    QraReader& reader = *opened;
    // An archive that was wholly in memory needs no hints: its index very likely is too.
    if (slot.waited) {
        if (read_ahead_.whole_index)
            reader.read_ahead_index();
        for (const auto& key : read_ahead_.lookups)
            reader.read_ahead_lookup(key);
    }
    slot.result.emplace(std::move(reader));
}

void QraOpenQueue::try_without_waiting(Slot& slot) {
    const CachedReads cached(*slot.source, slot.reads_asked);
    auto archive =
        platform::out_of_memory_as_error([&] { return validate_archive(cached); }, out_of_memory);
    if (cached.would_wait()) {
        slot.waited = true;
        slot.reads_asked = cached.reads_issued();
        return;
    }
    settle(slot, reader_of_validated(std::move(archive), std::move(slot.source)));
}

void QraOpenQueue::open_file(std::size_t archive, Slot& slot, bool may_defer) {
    const std::string& path = paths_[archive];
    auto file = platform::File::open_read_only(path);
    if (!file) {
        if (!(may_defer && file.error().is_out_of_file_descriptors()))
            slot.result.emplace(tl::unexpect, DatError::path_error(path, file.error()));
        return;
    }
    slot.source.reset(new (std::nothrow) FileSource(std::move(*file)));
    if (!slot.source)
        slot.result.emplace(tl::unexpect, out_of_memory());
}

void QraOpenQueue::start(std::size_t archive) {
    Slot& slot = slot_of(archive);
    slot = Slot{};
    open_file(archive, slot, true);
    if (slot.source)
        try_without_waiting(slot);
}

void QraOpenQueue::finish(std::size_t archive) {
    Slot& slot = slot_of(archive);
    if (!slot.result && !slot.source) {
        // No descriptor was left when it was started, and none is held by an archive after
        // it: it is opened, or found to lack one, with only the archives before it open.
        open_file(archive, slot, false);
    }
    if (!slot.result) {
        auto validated = platform::out_of_memory_as_error(
            [&] { return validate_archive(*slot.source); }, out_of_memory);
        settle(slot, reader_of_validated(std::move(validated), std::move(slot.source)));
    }
}

void QraOpenQueue::stop_reading_ahead() {
    for (std::size_t later = taken_ + 1; later < opened_; ++later)
        slot_of(later) = Slot{};
    opened_ = taken_ + 1;
    reading_ahead_ = false;
}

void QraOpenQueue::read_further_ahead() {
    // Keep two stages' worth of archives in flight ahead of the one handed out, until the
    // limit on descriptors is reached or memory runs short: then the archives ahead give
    // theirs back, and the rest are opened one at a time, as if there were no queue.
    const std::size_t ahead = reading_ahead_ ? 2 * kStageDistance : 0;
    while (opened_ < paths_.size() && opened_ <= taken_ + ahead) {
        const std::size_t archive = opened_++;
        Slot& slot = slot_of(archive);
        try {
            start(archive);
            if (archive >= taken_ + kStageDistance) {
                Slot& earlier = slot_of(archive - kStageDistance);
                if (earlier.source && !earlier.result)
                    try_without_waiting(earlier);
            }
        } catch (const std::bad_alloc&) {
            // The archive handed out next keeps what it has: finishing it starts over from
            // whatever its slot holds.
            stop_reading_ahead();
            return;
        }
        if (!slot.result && !slot.source) {
            stop_reading_ahead();
            return;
        }
    }
    // The last archives have no archive started a stage after them: they get their second
    // try at the same distance from the one handed out as the others did.
    if (reading_ahead_ && opened_ == paths_.size() && taken_ + 2 * kStageDistance >= opened_) {
        if (const std::size_t archive = taken_ + kStageDistance; archive < opened_) {
            Slot& slot = slot_of(archive);
            if (slot.source && !slot.result) {
                try {
                    try_without_waiting(slot);
                } catch (const std::bad_alloc&) {
                    stop_reading_ahead();
                }
            }
        }
    }
}

std::optional<DatResult<QraReader>> QraOpenQueue::next() {
    if (taken_ == paths_.size())
        return std::nullopt;
    const std::size_t archive = taken_;
    if (slots_.empty()) {
        try {
            slots_.resize(std::min(paths_.size(), 2 * kStageDistance + 1));
        } catch (const std::bad_alloc&) {
            opened_ = ++taken_;
            return tl::unexpected(out_of_memory());
        }
    }
    read_further_ahead();
    // Memory that runs short in finishing (for a failure's text) fails this archive alone.
    auto result = platform::out_of_memory_as_error(
        [&]() -> DatResult<QraReader> {
            finish(archive);
            return std::move(*slot_of(archive).result);
        },
        out_of_memory);
    slot_of(archive) = Slot{};
    ++taken_;
    return result;
}

} // namespace quellmar::dat
