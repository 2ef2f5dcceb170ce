// SPDX-License-Identifier: MIT
#include "listing/span_ids.hpp"

#include "quellmar/dat/span_order.hpp"

#include <utility>

namespace quellmar::content {

// Answers questions about the ids of a span, each with one pass of for_each_id and a visitor of
// its own: where the order first breaks, what the ids are, and where one id occurs. The passes
// share the reader's buffer, so threads need a SpanIdReader each. A failed read discards what was
// gathered and returns the error.
dat::DatResult<std::optional<std::uint32_t>>
SpanIdReader::first_descent(const dat::QraReader& reader, const dat::NamespaceSpan& span) {
    dat::SpanOrder order;
    auto read = for_each_id(reader, span, [&](std::uint32_t position, std::uint32_t id) {
        // Returning false ends the pass, so blocks after the first descent are not read.
        return !order.first_descent_at(position, id);
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return order.first_descent();
}

dat::DatResult<std::vector<std::uint32_t>> SpanIdReader::all(const dat::QraReader& reader,
                                                             const dat::NamespaceSpan& span) {
    std::vector<std::uint32_t> ids;
    ids.reserve(span.entry_count);
    auto read = for_each_id(reader, span, [&](std::uint32_t, std::uint32_t id) {
        ids.push_back(id);
        return true;
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return ids;
}

dat::DatResult<std::vector<std::uint32_t>>
SpanIdReader::positions_of(const dat::QraReader& reader, const dat::NamespaceSpan& span,
                           std::uint32_t id) {
    std::vector<std::uint32_t> positions;
    auto read = for_each_id(reader, span, [&](std::uint32_t position, std::uint32_t entry_id) {
        if (entry_id == id)
            positions.push_back(position);
        // Goes on after a match: an id can repeat, and in a span out of order its entries can lie
        // apart.
        return true;
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return positions;
}

} // namespace quellmar::content
