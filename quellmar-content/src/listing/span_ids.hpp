// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/io_error.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quellmar::content {

// Reads spans' ids in large blocks through one reused buffer.
class SpanIdReader {
public:
    // Entries read at once, at most (about 1 MiB).
    static constexpr std::size_t kBlockEntries = (std::size_t{1} << 20) / dat::QraEntry::kSize;

    // The index position of the first id lower than the one before it; none when the span
    // ascends.
    [[nodiscard]] dat::DatResult<std::optional<std::uint32_t>>
    first_descent(const dat::QraReader& reader, const dat::NamespaceSpan& span);
    // The span's ids in index order.
    [[nodiscard]] dat::DatResult<std::vector<std::uint32_t>> all(const dat::QraReader& reader,
                                                                 const dat::NamespaceSpan& span);
    // The index positions of the span's entries of id `id`, in index order.
    [[nodiscard]] dat::DatResult<std::vector<std::uint32_t>>
    positions_of(const dat::QraReader& reader, const dat::NamespaceSpan& span, std::uint32_t id);

    // Calls visit(position, id) in index order while it returns true.
    template <typename Visit>
    dat::DatResult<void> for_each_id(const dat::QraReader& reader, const dat::NamespaceSpan& span,
                                     Visit&& visit) {
        if (!buffer_) {
            buffer_ = platform::ByteBuffer::try_uninitialized(kBlockEntries * dat::QraEntry::kSize);
            if (!buffer_)
                return tl::unexpected(dat::DatError(platform::IoError::out_of_memory()));
        }
        const std::uint64_t end = std::uint64_t{span.start_index} + span.entry_count;
        for (std::uint64_t first = span.start_index; first < end;) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBlockEntries, end - first));
            const auto block = buffer_->span().first(count * dat::QraEntry::kSize);
            if (auto read = reader.read_index_entries(first, block); !read)
                return read;
            const dat::QraIndexRecords records(block);
            for (std::size_t i = 0; i < count; ++i)
                if (!visit(static_cast<std::uint32_t>(first + i), records.file_id(i)))
                    return {};
            first += count;
        }
        return {};
    }

private:
    std::optional<platform::ByteBuffer> buffer_;
};

} // namespace quellmar::content
