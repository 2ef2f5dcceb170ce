// SPDX-License-Identifier: MIT
#include "compare/key_stream.hpp"

#include "quellmar/platform/threads.hpp"

#include <new>

namespace quellmar::toolkit {

using content::ArchiveCopy;
using content::ListedKey;
using content::Listing;
using content::ListingObserver;

// Fills blocks of keys from the listing and hands them over.
class KeyStream::Producer final : public ListingObserver {
public:
    explicit Producer(KeyStream& stream) : stream_(stream) { block_.reserve(kBlockKeys); }

    void key(const ListedKey& key) override {
        const ArchiveCopy& winner = key.copies[key.winner];
        block_.push_back(
            {*key.namespace_, key.file_id, {winner.archive, winner.index_position, winner.entry}});
        // Only full blocks leave from here; run() flushes the last, shorter one.
        if (block_.size() == kBlockKeys)
            flush();
    }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           std::uint32_t position) override {
        stream_.out_of_order_.push_back({archive, namespace_, position});
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        stream_.read_failures_.push_back({archive, namespace_, error});
    }

    void flush() {
        if (block_.empty())
            return;
        // A refused push means that the reader has gone. Throwing is how the listing is stopped
        // midway; run() catches it.
        if (!stream_.queue_.push(block_))
            throw platform::ReaderGone{};
        // Makes the block usable again whatever state the push left it in.
        block_.clear();
        block_.reserve(kBlockKeys);
    }

private:
    KeyStream& stream_;
    std::vector<ServedKey> block_;
};

KeyStream::KeyStream(Listing listing, Side side) : side_(side), listing_(std::move(listing)) {
    platform::start_threads(thread_, 1, [this] { run(); });
    if (!thread_.empty())
        return;
    listed_here_ = true;
    // Must come before run(): nobody reads yet, so a queue still bounded to 4 blocks of 4096 keys
    // would block for good on a listing of more than that.
    queue_.hold_everything();
    run();
}

KeyStream::~KeyStream() {
    // Abandoning comes first, because clearing the vector joins the thread, and a listing waiting
    // for room in the queue would not end.
    queue_.abandon();
    thread_.clear();
}

void KeyStream::run() {
    std::exception_ptr failure;
    try {
        Producer producer(*this);
        listing_(producer);
        producer.flush();
    } catch (const platform::ReaderGone&) {
        // Nobody reads any more.
    } catch (const std::bad_alloc&) {
        failure = std::current_exception();
    }
    // Reached after a normal end and after both caught exceptions, so that a reader waiting in
    // peek() is let go.
    queue_.finish(std::move(failure));
}

const ServedKey* KeyStream::peek() {
    // Also covers the start, when no block has been taken. The pointer returned stays good until a
    // later call takes the next block.
    while (at_ == current_.size()) {
        if (!queue_.pop(current_))
            return nullptr;
        at_ = 0;
    }
    return &current_[at_];
}

void KeyStream::report(ContentDiffObserver& observer) const {
    for (const auto& [archive, namespace_, position] : out_of_order_)
        observer.span_out_of_order(side_, archive, namespace_, position);
    for (const auto& [archive, namespace_, error] : read_failures_)
        observer.index_read_failed(side_, archive, namespace_, error);
}

} // namespace quellmar::toolkit
