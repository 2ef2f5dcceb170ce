// SPDX-License-Identifier: MIT
#pragma once

// How GoogleTest shows data-layer values in failure messages.

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_source.hpp"

#include <fmt/format.h>
#include <ostream>

namespace quellmar::dat {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type it prints.
inline void PrintTo(const DatError& error, std::ostream* out) {
    *out << error.debug_string();
}

// Doubled braces come out as single literal ones, and the id is zero-padded to eight hex digits:
// 0x2A prints as 0x0000002A.
inline void PrintTo(const ResourceMetadata& metadata, std::ostream* out) {
    *out << fmt::format("ResourceMetadata{{file_id: 0x{:08X}, size: {}, fallback: {}}}",
                        metadata.file_id, metadata.size, metadata.fallback);
}

// Flags print as two hex digits, so an entry both compressed (0x01) and fallback (0x04) shows
// 0x05.
inline void PrintTo(const QraEntry& entry, std::ostream* out) {
    *out << fmt::format("QraEntry{{file_id: 0x{:08X}, type_id: {}, offset: {}, size: {}, "
                        "comp_size: {}, flags: 0x{:02X}, storage_id: {}, reserved: {}}}",
                        entry.file_id, entry.type_id, entry.offset, entry.size, entry.comp_size,
                        entry.flags, entry.storage_id, entry.reserved);
}

// The label prints unquoted, so an empty one leaves nothing between the brace and the comma.
inline void PrintTo(const NamespaceSpan& span, std::ostream* out) {
    *out << fmt::format("NamespaceSpan{{{}, start_index: {}, entry_count: {}}}", span.namespace_,
                        span.start_index, span.entry_count);
}

} // namespace quellmar::dat
