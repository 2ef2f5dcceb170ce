// SPDX-License-Identifier: MIT
#include "listing/span_window.hpp"

#include "quellmar/dat/archive_entries.hpp"

#include <algorithm>
#include <cstring>

namespace quellmar::content {

namespace {

// The windows of all the spans merged at once share this much memory; each holds at least
// kMinBlockBytes and at most a default block. With the batch's copies, a listing stays under
// 24 MiB, and the two listings of a comparison together under 48 MiB.
constexpr std::size_t kBlockBudget = 22 << 20;
constexpr std::size_t kMinBlockBytes = 4 << 10;

} // namespace

std::size_t window_entries(std::size_t spans) {
    return std::clamp(kBlockBudget / std::max<std::size_t>(spans, 1), kMinBlockBytes,
                      dat::QraSpanEntries::kDefaultBlockBytes) /
           dat::QraEntry::kSize;
}

SpanWindow::SpanWindow(const dat::QraReader& reader, const dat::NamespaceSpan& span,
                       std::size_t capacity)
    : reader_(&reader), capacity_(std::max<std::size_t>(capacity, 1)),
      span_end_(std::uint64_t{span.start_index} + span.entry_count), next_read_(span.start_index),
      first_position_(span.start_index) {}

dat::DatResult<void> SpanWindow::refill() {
    if (!buffer_) {
        // A span shorter than a window gets a buffer of its own size.
        const auto entries =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, span_end_ - next_read_));
        buffer_ = platform::ByteBuffer::try_uninitialized(entries * dat::QraEntry::kSize);
        if (!buffer_)
            return tl::unexpected(dat::DatError(platform::IoError::out_of_memory()));
        capacity_ = entries;
        records_ = dat::QraIndexRecords(buffer_->span());
    }
    const std::size_t kept = size();
    if (head_ > 0 && kept > 0)
        std::memmove(buffer_->data(), buffer_->data() + head_ * dat::QraEntry::kSize,
                     kept * dat::QraEntry::kSize);
    first_position_ += head_;
    head_ = 0;
    end_ = kept;
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - kept, span_end_ - next_read_));
    if (count == 0)
        return {};
    const auto into =
        buffer_->span().subspan(kept * dat::QraEntry::kSize, count * dat::QraEntry::kSize);
    if (auto read = reader_->read_index_entries(next_read_, into); !read) {
        next_read_ = span_end_;
        return read;
    }
    next_read_ += count;
    end_ += count;
    return {};
}

} // namespace quellmar::content
