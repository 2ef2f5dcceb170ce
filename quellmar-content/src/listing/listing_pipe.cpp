// SPDX-License-Identifier: MIT
#include "listing/listing_pipe.hpp"

#include "quellmar/platform/bounded_queue.hpp"
#include "quellmar/platform/threads.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace quellmar::content {

namespace {

// One call of the observer. A key's copies lie in its block's flat buffer of copies, so that
// handing a key over costs one copy of each of its copies and no allocation of its own.
struct ListingEvent {
    enum class Kind : std::uint8_t {
        key,
        unserved_key,
        span_out_of_order,
        index_read_failed,
        units_done, // counted done by the listing, for the progress display
    };

    Kind kind = Kind::key;
    std::uint32_t file_id = 0;
    const dat::ResourceNamespace* namespace_ = nullptr;
    std::size_t archive = 0;
    std::uint32_t index_position = 0; // where a span out of order descends
    std::uint32_t first_copy = 0;     // a key's copies, in its block's copies
    std::uint32_t copies = 0;
    std::uint32_t error = 0; // a read failure's error, in its block's errors
    std::size_t winner = 0;
    std::size_t archives_holding = 0;
    // Of a key, its copies left out; of units_done, the units.
    std::uint64_t units = 0;
};

struct ListingBlock {
    std::vector<ListingEvent> events;
    std::vector<ArchiveCopy> copies;
    std::vector<dat::DatError> errors;
};

// A block holds at most this many copies (about 350 KiB), unless one key has more, so that
// the blocks in flight hold a few MiB. Larger or smaller blocks measured the same.
constexpr std::size_t kBlockCopies = 4096;
// Keys with few copies, spans out of order and read failures end a block too.
constexpr std::size_t kBlockEvents = 2048;
constexpr std::size_t kBlocksAhead = 4;
using BlockQueue = platform::BoundedQueue<ListingBlock, kBlocksAhead>;

// Asks for the cache lines of a block's room a little ahead of where it is written. A block
// comes back from the observer's thread with its lines in that thread's cache (or evicted from
// it): stores that each wait for their line fill the store buffer and stall the merge (most of
// what the handing over cost), while a prefetch for writing fetches the line without holding up
// anything.
class WriteAhead {
public:
    template <typename T> void claim(const std::vector<T>& room) {
        const auto end = reinterpret_cast<std::uintptr_t>(room.data() + room.size());
        const auto room_end = reinterpret_cast<std::uintptr_t>(room.data() + room.capacity());
        const std::uintptr_t until = std::min(end + kDistance, room_end);
        for (claimed_ = std::max(claimed_, end & ~(kLine - 1)); claimed_ < until; claimed_ += kLine)
            __builtin_prefetch(reinterpret_cast<const void*>(claimed_), 1);
    }
    void restart() { claimed_ = 0; }

private:
    static constexpr std::uintptr_t kLine = 64;
    static constexpr std::uintptr_t kDistance = 2048;
    std::uintptr_t claimed_ = 0;
};

class Pipe final : public ListingObserver {
public:
    Pipe(const CountedListing& listing, platform::ProgressCounters* progress)
        : listing_(listing), progress_(progress) {
        platform::start_threads(thread_, 1, [this] { fill(); });
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() override {
        queue_.abandon();
        thread_.clear();
    }

    [[nodiscard]] bool started() const { return !thread_.empty(); }

    // On the calling thread: tells `observer` everything, block by block.
    void empty_into(ListingObserver& observer) {
        ListingBlock block;
        while (queue_.pop(block))
            replay(block, observer);
        if (const std::exception_ptr failure = queue_.failure())
            std::rethrow_exception(failure);
    }

    // What the listing tells, on its own thread.
    void key(const ListedKey& key) override { add_key(ListingEvent::Kind::key, key); }
    void unserved_key(const ListedKey& key) override {
        add_key(ListingEvent::Kind::unserved_key, key);
    }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           std::uint32_t index_position) override {
        add({.kind = ListingEvent::Kind::span_out_of_order,
             .namespace_ = &namespace_,
             .archive = archive,
             .index_position = index_position});
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        filling_.errors.push_back(error);
        add({.kind = ListingEvent::Kind::index_read_failed,
             .namespace_ = &namespace_,
             .archive = archive,
             .error = static_cast<std::uint32_t>(filling_.errors.size() - 1)});
    }

private:
    void fill() {
        std::exception_ptr failure;
        try {
            filling_.events.reserve(kBlockEvents);
            filling_.copies.reserve(kBlockCopies);
            listing_(*this, progress_ != nullptr ? &counted_ : nullptr);
        } catch (const platform::ReaderGone&) {
            return queue_.finish(nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
        // What was told before a failure is handed over all the same, as the observer would
        // have seen it without the pipe. When the reader has gone, nobody is left to tell.
        try {
            note_units();
            if (!filling_.events.empty())
                static_cast<void>(queue_.push(filling_));
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        queue_.finish(std::move(failure));
    }

    // The copies first: a key whose event could not be added leaves only copies that nothing
    // names. A key goes whole into one block.
    void add_key(ListingEvent::Kind kind, const ListedKey& key) {
        if (!filling_.events.empty() && filling_.copies.size() + key.copies.size() > kBlockCopies)
            hand_over();
        copies_ahead_.claim(filling_.copies);
        events_ahead_.claim(filling_.events);
        const std::size_t first = filling_.copies.size();
        filling_.copies.insert(filling_.copies.end(), key.copies.begin(), key.copies.end());
        add({.kind = kind,
             .file_id = key.file_id,
             .namespace_ = key.namespace_,
             .first_copy = static_cast<std::uint32_t>(first),
             .copies = static_cast<std::uint32_t>(key.copies.size()),
             .winner = key.winner,
             .archives_holding = key.archives_holding,
             .units = key.copies_left_out});
    }

    void add(const ListingEvent& event) {
        note_units();
        filling_.events.push_back(event);
        if (filling_.events.size() == kBlockEvents)
            hand_over();
    }

    // Waits for room, hands the block over and takes back one that has been read, cleared and
    // with room for a whole block.
    void hand_over() {
        if (!queue_.push(filling_))
            throw platform::ReaderGone{};
        filling_.events.clear();
        filling_.copies.clear();
        filling_.errors.clear();
        filling_.events.reserve(kBlockEvents);
        filling_.copies.reserve(kBlockCopies);
        copies_ahead_.restart();
        events_ahead_.restart();
    }

    // The units that the listing has counted since the last event, where it counted them.
    void note_units() {
        if (progress_ == nullptr)
            return;
        const std::uint64_t done = counted_.units_done.load(std::memory_order_relaxed);
        if (done == units_noted_)
            return;
        filling_.events.push_back(
            {.kind = ListingEvent::Kind::units_done, .units = done - units_noted_});
        units_noted_ = done;
    }

    void replay(const ListingBlock& block, ListingObserver& observer) {
        const std::span<const ArchiveCopy> copies(block.copies);
        for (const ListingEvent& event : block.events)
            switch (event.kind) {
            case ListingEvent::Kind::key:
            case ListingEvent::Kind::unserved_key: {
                const ListedKey key{event.namespace_,
                                    event.file_id,
                                    copies.subspan(event.first_copy, event.copies),
                                    event.winner,
                                    event.archives_holding,
                                    event.units};
                if (event.kind == ListingEvent::Kind::key)
                    observer.key(key);
                else
                    observer.unserved_key(key);
                break;
            }
            case ListingEvent::Kind::span_out_of_order:
                observer.span_out_of_order(event.archive, *event.namespace_, event.index_position);
                break;
            case ListingEvent::Kind::index_read_failed:
                observer.index_read_failed(event.archive, *event.namespace_,
                                           block.errors[event.error]);
                break;
            case ListingEvent::Kind::units_done:
                progress_->add_units(event.units);
                break;
            }
    }

    const CountedListing& listing_;
    platform::ProgressCounters* progress_;
    BlockQueue queue_{BlockQueue::AfterFailure::read};
    // On the listing's thread:
    ListingBlock filling_;
    platform::ProgressCounters counted_;
    std::uint64_t units_noted_ = 0;
    WriteAhead copies_ahead_;
    WriteAhead events_ahead_;
    std::vector<std::jthread> thread_;
};

} // namespace

void list_through_pipe(const CountedListing& listing, ListingObserver& observer,
                       platform::ProgressCounters* progress) {
    Pipe pipe(listing, progress);
    if (!pipe.started())
        return listing(observer, progress);
    pipe.empty_into(observer);
}

} // namespace quellmar::content
