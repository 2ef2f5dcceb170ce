// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quellmar::content {

// The part of one namespace span's index that a merge has read and not yet consumed: a
// window of whole 60-byte records that slides forward through the span. Consuming entries
// leaves the records in place, so that what was handed out stays readable until the next
// refill; a refill moves what is left to the front and reads on after it in one read, and
// is asked for only once at most half a window is left, so that the index is read in large
// blocks, never entry by entry.
class SpanWindow {
public:
    // At most `capacity` entries at once, at least one. The reader must outlive the window.
    SpanWindow(const dat::QraReader& reader, const dat::NamespaceSpan& span, std::size_t capacity);

    // Entries read and not yet consumed.
    [[nodiscard]] std::size_t size() const { return end_ - head_; }
    // Whether every entry of the span has been read into the window, or reading stopped.
    [[nodiscard]] bool read_whole() const { return next_read_ == span_end_; }
    // Whether a refill would read at least half a window, or the rest of the span.
    [[nodiscard]] bool wants_refill() const {
        return !read_whole() && size() <= (capacity_ - 1) / 2;
    }

    // The records by their offset in the window: entries not consumed are [head(), end()).
    [[nodiscard]] std::size_t head() const { return head_; }
    [[nodiscard]] std::size_t end() const { return end_; }
    [[nodiscard]] const dat::QraIndexRecords& records() const { return records_; }
    [[nodiscard]] std::uint32_t id(std::size_t offset) const { return records_.file_id(offset); }
    [[nodiscard]] std::uint32_t position(std::size_t offset) const {
        return static_cast<std::uint32_t>(first_position_ + offset);
    }

    void consume(std::size_t entries) { head_ += entries; }

    // Moves the entries not consumed to the front and fills the rest of the window from the
    // index. After a failure the window keeps what it holds and reads nothing more.
    [[nodiscard]] dat::DatResult<void> refill();

private:
    const dat::QraReader* reader_;
    std::optional<platform::ByteBuffer> buffer_;
    dat::QraIndexRecords records_{{}}; // the whole buffer
    std::size_t capacity_;
    std::uint64_t span_end_;       // the index position after the span's last entry
    std::uint64_t next_read_;      // the index position of the first entry not read yet
    std::uint64_t first_position_; // the index position of the window's record 0
    std::size_t head_ = 0;
    std::size_t end_ = 0;
};

// The entries that each window holds when `spans` spans are merged at once, at least one.
[[nodiscard]] std::size_t window_entries(std::size_t spans);

} // namespace quellmar::content
