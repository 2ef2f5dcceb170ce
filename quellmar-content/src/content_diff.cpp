/*
 * Compares two sets of mounted archives key by key and reports what was added, removed, changed or
 * moved. Each side's merged listing runs on its own thread and passes blocks of keys through a
 * bounded queue to the comparing thread, which walks both sorted streams in step like a merge. One
 * mutex and one condition variable per stream serve both directions: keys ready and room free.
 * Problems met while listing are collected on the listing's thread and reported only after both
 * streams have ended.
 */
#include "quellmar/content/content_diff.hpp"

#include "data_hash.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quellmar::content {

namespace {

using Side = ContentDiffObserver::Side;

// The key and its winning copy, as one side's listing hands them over.
struct ServedKey {
    dat::ResourceNamespace namespace_;
    std::uint32_t file_id = 0;
    ServedCopy copy;
};

// Orders by namespace, then by file id. The listing must deliver its keys in this same order, or
// the merge in diff_content would take matching keys for a removal and an addition.
bool before(const ServedKey& a, const ServedKey& b) {
    if (a.namespace_ != b.namespace_)
        return a.namespace_ < b.namespace_;
    return a.file_id < b.file_id;
}

// One side's merged listing, run on a thread of its own and handed over in blocks of keys; at
// most kBlocksAhead blocks wait, so the listing never runs far ahead of the comparison.
class KeyStream {
public:
    KeyStream(std::span<const MountedArchive> archives, Side side) : side_(side) {
        // Started in the constructor's body, when every member the thread uses already exists. The
        // archives are captured as a span, so they must outlive the stream.
        thread_ = std::jthread([this, archives] {
            Producer producer(*this);
            list_merged(archives, ListingFilter{}, producer);
            // Hands over the last, partly filled block. It has to come before finished_ is set, or
            // the reader could see the end and miss those keys.
            producer.flush();
            const std::lock_guard lock(mutex_);
            finished_ = true;
            changed_.notify_all();
        });
    }

    KeyStream(const KeyStream&) = delete;
    KeyStream& operator=(const KeyStream&) = delete;
    ~KeyStream() {
        {
            const std::lock_guard lock(mutex_);
            // Wakes a listing that waits for room in flush, which otherwise would never end and
            // block the join. The listing then runs to its end without waiting, and only after the
            // join are the members destroyed.
            abandoned_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

    // The next key, or null after the last.
    const ServedKey* peek() {
        while (at_ == current_.size()) {
            std::unique_lock lock(mutex_);
            // finished_ alone does not end the stream: blocks still waiting are taken first, and
            // null is returned only when none is left.
            changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
            if (ready_.empty())
                return nullptr;
            current_ = std::move(ready_.front());
            ready_.pop_front();
            at_ = 0;
            // Tells the listing's thread that there is room for another block.
            changed_.notify_all();
        }
        return &current_[at_];
    }
    // Valid only after peek returned a key. It just advances the position, so the earlier pointer
    // stays good until a later peek loads a new block.
    void pop() { ++at_; }

    // The listing's own reports, once the stream has ended.
    void report(ContentDiffObserver& observer) const {
        for (const auto& [archive, namespace_, position] : out_of_order_)
            observer.span_out_of_order(side_, archive, namespace_, position);
        for (const auto& [archive, namespace_, error] : read_failures_)
            observer.index_read_failed(side_, archive, namespace_, error);
    }

private:
    // Up to 4 blocks of 4096, or 16384 keys, wait in the queue, besides the block being filled and
    // the one being read.
    static constexpr std::size_t kBlockKeys = 4096;
    static constexpr std::size_t kBlocksAhead = 4;

    class Producer final : public ListingObserver {
    public:
        explicit Producer(KeyStream& stream) : stream_(stream) { block_.reserve(kBlockKeys); }

        void key(const ListedKey& key) override {
            // Keeps just the winning copy of the key, by value, so the block does not depend on
            // the listing's own storage.
            const ArchiveCopy& winner = key.copies[key.winner];
            block_.push_back({*key.namespace_,
                              key.file_id,
                              {winner.archive, winner.index_position, winner.entry}});
            if (block_.size() == kBlockKeys)
                flush();
        }
        void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                               std::uint32_t position) override {
            // Needs no lock, because the other thread reads these lists only after it has seen
            // finished_ under the mutex.
            stream_.out_of_order_.push_back({archive, namespace_, position});
        }
        void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                               const dat::DatError& error) override {
            stream_.read_failures_.push_back({archive, namespace_, error});
        }

        void flush() {
            if (block_.empty())
                return;
            std::unique_lock lock(stream_.mutex_);
            stream_.changed_.wait(
                lock, [&] { return stream_.ready_.size() < kBlocksAhead || stream_.abandoned_; });
            stream_.ready_.push_back(std::move(block_));
            stream_.changed_.notify_all();
            // A moved-from vector has an unspecified state, so the block is made empty again
            // before it is refilled.
            block_ = {};
            block_.reserve(kBlockKeys);
        }

    private:
        KeyStream& stream_;
        std::vector<ServedKey> block_;
    };

    struct OutOfOrder {
        std::size_t archive;
        dat::ResourceNamespace namespace_;
        std::uint32_t position;
    };
    struct ReadFailure {
        std::size_t archive;
        dat::ResourceNamespace namespace_;
        dat::DatError error;
    };

    Side side_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // ready_, finished_ and abandoned_ are guarded by mutex_. current_ and at_ belong to the
    // comparing thread alone and need no lock.
    std::deque<std::vector<ServedKey>> ready_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::vector<ServedKey> current_;
    std::size_t at_ = 0;
    // Written by the listing's thread, read after it has finished.
    std::vector<OutOfOrder> out_of_order_;
    std::vector<ReadFailure> read_failures_;
    std::jthread thread_;
};

using DataHash = tl::expected<std::uint64_t, dat::DatError>;

// Differences in any other flag bit do not count as a change.
constexpr std::uint8_t kServedFlags = dat::QraEntry::kCompressed | dat::QraEntry::kFallback;

} // namespace

ContentDiffSummary diff_content(std::span<const MountedArchive> old_archives,
                                std::span<const MountedArchive> new_archives, bool compare_content,
                                ContentDiffObserver& observer) {
    ContentDiffSummary summary;
    KeyStream old_keys(old_archives, Side::old_content);
    KeyStream new_keys(new_archives, Side::new_content);
    while (true) {
        const ServedKey* old_key = old_keys.peek();
        const ServedKey* new_key = new_keys.peek();
        if (old_key == nullptr && new_key == nullptr)
            break;
        // The smaller key has no partner on the other side. With old ids 1 and 3 and new ids 2 and
        // 3 in one namespace, 1 is removed, 2 is added and 3 is compared.
        if (new_key == nullptr || (old_key != nullptr && before(*old_key, *new_key))) {
            ++summary.removed;
            observer.difference({.namespace_ = old_key->namespace_,
                                 .file_id = old_key->file_id,
                                 .old_copy = old_key->copy});
            old_keys.pop();
            continue;
        }
        if (old_key == nullptr || before(*new_key, *old_key)) {
            ++summary.added;
            observer.difference({.namespace_ = new_key->namespace_,
                                 .file_id = new_key->file_id,
                                 .new_copy = new_key->copy});
            new_keys.pop();
            continue;
        }
        KeyDifference difference{.namespace_ = old_key->namespace_,
                                 .file_id = old_key->file_id,
                                 .old_copy = old_key->copy,
                                 .new_copy = new_key->copy};
        const dat::QraEntry& was = old_key->copy.entry;
        const dat::QraEntry& is = new_key->copy.entry;
        difference.size_changed = was.size != is.size;
        difference.flags_changed = (was.flags & kServedFlags) != (is.flags & kServedFlags);
        // Archives are matched by name, since an index means something only within its own side's
        // list.
        difference.archive_changed = old_archives[old_key->copy.archive].name() !=
                                     new_archives[new_key->copy.archive].name();
        // A different size already settles that the key changed, so the data is read only when the
        // sizes agree.
        if (compare_content && !difference.size_changed) {
            const DataHash was_hash = data_hash(old_archives[old_key->copy.archive], was);
            const DataHash is_hash = data_hash(new_archives[new_key->copy.archive], is);
            // If both reads fail, the old side's error is the one reported.
            if (!was_hash || !is_hash)
                difference.read_error = (!was_hash ? was_hash : is_hash).error().text();
            else
                difference.data_changed = *was_hash != *is_hash;
        }
        old_keys.pop();
        new_keys.pop();
        // Each shared key is counted once, by the first case that fits: a read error outranks a
        // change, and a change outranks a move. Without compare_content, unchanged means only
        // equal size, served flags and archive name. Unchanged keys are not passed to the
        // observer.
        if (difference.read_error)
            ++summary.unreadable;
        else if (difference.size_changed || difference.flags_changed || difference.data_changed)
            ++summary.changed;
        else if (difference.archive_changed)
            ++summary.moved;
        else {
            ++summary.unchanged;
            continue;
        }
        observer.difference(difference);
    }
    // The loop ends only when both streams returned null, which is what report requires.
    old_keys.report(observer);
    new_keys.report(observer);
    return summary;
}

} // namespace quellmar::content
