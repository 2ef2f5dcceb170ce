// SPDX-License-Identifier: MIT
#pragma once

#include "listing/listing_pipe.hpp"
#include "quellmar/platform/bounded_queue.hpp"
#include "quellmar/toolkit/key_difference.hpp"

#include <cstddef>
#include <thread>
#include <vector>

namespace quellmar::toolkit {

using content::Listing;

// The key and its winning copy, as one side's listing hands them over.
struct ServedKey {
    dat::ResourceNamespace namespace_;
    std::uint32_t file_id = 0;
    ServedCopy copy;
};

// One side's merged listing handed over in blocks of keys. It runs on a thread of its own, at
// most kBlocksAhead blocks ahead of the reader, so memory does not grow with the number of
// keys. When the system refuses the thread, the listing runs on the calling thread, whole,
// before the first key is handed over: the same answer, in memory that grows with the keys.
// A listing that runs out of memory ends the stream early and says so; no exception leaves
// its thread. A stream destroyed before its end stops its listing at the next block.
class KeyStream {
public:
    using Side = ContentDiffObserver::Side;
    using Listing = content::Listing;

    KeyStream(Listing listing, Side side);
    KeyStream(const KeyStream&) = delete;
    KeyStream& operator=(const KeyStream&) = delete;
    ~KeyStream();

    // The next key, or null after the last one or after a failure (see failure()).
    [[nodiscard]] const ServedKey* peek();
    void pop() { ++at_; }

    // Whether the listing ran out of memory, which ends the stream early: once peek() has
    // returned null, the keys handed over were not all of them.
    [[nodiscard]] bool ran_out_of_memory() const { return queue_.failure() != nullptr; }
    // Whether the listing ran on the calling thread because no thread could be started.
    [[nodiscard]] bool listed_here() const { return listed_here_; }

    // The listing's own reports, once the stream has ended.
    void report(ContentDiffObserver& observer) const;

private:
    static constexpr std::size_t kBlockKeys = 4096;
    static constexpr std::size_t kBlocksAhead = 4;

    class Producer;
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

    void run();

    Side side_;
    // After a failure the keys still waiting are dropped: the comparison ends as it is.
    using BlockQueue = platform::BoundedQueue<std::vector<ServedKey>, kBlocksAhead>;
    BlockQueue queue_{BlockQueue::AfterFailure::drop};
    bool listed_here_ = false;
    std::vector<ServedKey> current_;
    std::size_t at_ = 0;
    // Written by the listing, read after it has finished.
    std::vector<OutOfOrder> out_of_order_;
    std::vector<ReadFailure> read_failures_;
    Listing listing_;
    std::vector<std::jthread> thread_;
};

} // namespace quellmar::toolkit
