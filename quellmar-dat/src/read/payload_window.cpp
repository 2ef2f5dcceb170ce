// SPDX-License-Identifier: MIT
#include "read/payload_window.hpp"

#include "quellmar/dat/index_records.hpp"

#include <algorithm>

namespace quellmar::dat {

void PayloadWindow::reset() {
    begin_ = 0;
    end_ = 0;
    alone_ = 0;
}

std::optional<std::span<const std::uint8_t>>
PayloadWindow::payload(const QraReader& archive, const QraEntry& entry,
                       std::span<const std::uint8_t> following) {
    // An empty payload needs no read, and an empty window holds nothing.
    if (entry.comp_size == 0)
        return std::nullopt;
    const bool held =
        begin_ <= entry.offset && entry.offset < end_ && entry.comp_size <= end_ - entry.offset;
    if (!held) {
        if (alone_ > 0) {
            --alone_;
            return std::nullopt;
        }
        if (!load(archive, entry, following))
            return std::nullopt;
    }
    return buffer_.span().subspan(entry.offset - begin_, entry.comp_size);
}

bool PayloadWindow::load(const QraReader& archive, const QraEntry& entry,
                         std::span<const std::uint8_t> following) {
    begin_ = 0;
    end_ = 0;
    if (entry.comp_size > kMaxBytes)
        return false;
    // The range of the entry and of those after it that fit in one window with it, up to the
    // first that does not; repeated bytes count as often as entries name them.
    std::uint64_t low = entry.offset;
    std::uint64_t high = entry.offset + entry.comp_size;
    std::uint64_t wanted = entry.comp_size;
    std::size_t served = 0; // entries after this one that would read from the window
    const QraIndexRecords records(following);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const QraEntry next = records.entry(i);
        // An empty payload needs no read; one outside the file is a finding and gets none.
        if (next.comp_size == 0 || next.offset > archive.file_len() ||
            next.comp_size > archive.file_len() - next.offset)
            continue;
        const std::uint64_t next_low = std::min(low, next.offset);
        const std::uint64_t next_high = std::max(high, next.offset + next.comp_size);
        if (next_high - next_low > kMaxBytes)
            break;
        low = next_low;
        high = next_high;
        wanted += next.comp_size;
        ++served;
    }
    // A window that its entries would leave more than half unread costs more than their own
    // reads, and one entry alone gains nothing: they are read alone, up to the first entry
    // that the window could not serve.
    if (served == 0 || wanted < (high - low) / 2) {
        alone_ = served;
        return false;
    }
    if (buffer_.size() < high - low) {
        // Grown as the windows grow, so that small archives keep a small buffer.
        constexpr std::size_t kFirstBytes = std::size_t{64} << 10;
        const std::size_t size = std::min(kMaxBytes, std::max({static_cast<std::size_t>(high - low),
                                                               2 * buffer_.size(), kFirstBytes}));
        auto grown = platform::ByteBuffer::try_uninitialized(size);
        if (!grown) {
            alone_ = served;
            return false;
        }
        buffer_ = std::move(*grown);
    }
    // A read that fails leaves each entry to its own read, which says what went wrong.
    if (!archive.read_file_bytes_into(low, buffer_.span().first(high - low))) {
        alone_ = served;
        return false;
    }
    begin_ = low;
    end_ = high;
    return true;
}

} // namespace quellmar::dat
