// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "read/namespace_metadata.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

// The fields of each stored record, in stored order, written once. The encoder, the decoder
// that goes through the binary reader and the decoder of whole index records all walk these
// lists, so that they cannot disagree on the layout.
namespace quellmar::dat::record_fields {

template <typename Record, typename Value> struct Field {
    std::string_view name;
    Value Record::*member;
};

// Each record's name, as a failure to decode it names it, and its fields.
template <typename Record> struct Layout;

template <> struct Layout<QraHeader> {
    static constexpr std::string_view kName = "QraHeader";
    static constexpr auto kFields =
        std::tuple{Field<QraHeader, std::array<std::uint8_t, 4>>{"magic", &QraHeader::magic},
                   Field<QraHeader, std::uint32_t>{"version", &QraHeader::version},
                   Field<QraHeader, std::uint32_t>{"entry_count", &QraHeader::entry_count},
                   Field<QraHeader, std::uint64_t>{"index_offset", &QraHeader::index_offset},
                   Field<QraHeader, std::uint32_t>{"metadata_size", &QraHeader::metadata_size}};
};

template <> struct Layout<QraNamespaceIndexEntry> {
    using Record = QraNamespaceIndexEntry;
    static constexpr std::string_view kName = "QraNamespaceIndexEntry";
    static constexpr auto kFields =
        std::tuple{Field<Record, ResourceNamespace::Bytes>{"namespace", &Record::namespace_},
                   Field<Record, std::uint32_t>{"start_index", &Record::start_index},
                   Field<Record, std::uint32_t>{"entry_count", &Record::entry_count}};
};

template <> struct Layout<QraEntry> {
    static constexpr std::string_view kName = "QraEntry";
    static constexpr auto kFields =
        std::tuple{Field<QraEntry, ResourceNamespace::Bytes>{"namespace", &QraEntry::namespace_},
                   Field<QraEntry, std::uint32_t>{"file_id", &QraEntry::file_id},
                   Field<QraEntry, std::uint32_t>{"type_id", &QraEntry::type_id},
                   Field<QraEntry, std::uint64_t>{"offset", &QraEntry::offset},
                   Field<QraEntry, std::uint32_t>{"size", &QraEntry::size},
                   Field<QraEntry, std::uint32_t>{"comp_size", &QraEntry::comp_size},
                   Field<QraEntry, std::uint8_t>{"flags", &QraEntry::flags},
                   Field<QraEntry, std::uint8_t>{"storage_id", &QraEntry::storage_id},
                   Field<QraEntry, std::uint16_t>{"reserved", &QraEntry::reserved}};
};

// Calls `visit(field)` for each field of `Record`, in stored order.
template <typename Record, typename Visit> constexpr void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, Layout<Record>::kFields);
}

template <typename Record, typename Value>
constexpr std::size_t stored_size(const Field<Record, Value>&) {
    return sizeof(Value);
}

// Where the field named `name` starts in the stored record.
template <typename Record> constexpr std::size_t offset_of(std::string_view name) {
    std::size_t offset = 0;
    std::size_t found = 0;
    bool seen = false;
    for_each_field<Record>([&](const auto& field) {
        if (field.name == name) {
            found = offset;
            seen = true;
        }
        offset += stored_size(field);
    });
    return seen ? found : throw "no such field";
}

template <typename Record> constexpr std::size_t stored_size() {
    std::size_t size = 0;
    for_each_field<Record>([&](const auto& field) { size += stored_size(field); });
    return size;
}

static_assert(stored_size<QraHeader>() == QraHeader::kSize);
static_assert(stored_size<QraNamespaceIndexEntry>() == QraNamespaceIndexEntry::kSize);
static_assert(stored_size<QraEntry>() == QraEntry::kSize);
static_assert(offset_of<QraEntry>("file_id") == QraEntry::kFileIdOffset);

// Stores into `out` the little-endian value, or the byte array, at `at` of a buffer that holds
// it whole: one load on a little-endian machine.
template <typename Value> void load(const std::uint8_t* at, Value& out) {
    if constexpr (!std::is_integral_v<Value> || std::endian::native == std::endian::little) {
        std::memcpy(&out, at, sizeof out);
    } else {
        Value value = 0;
        for (std::size_t i = sizeof(Value); i-- > 0;)
            value = static_cast<Value>((value << 8) | at[i]);
        out = value;
    }
}

// Decodes a record into `record` from a buffer that holds the whole of it. Of a whole record
// no field can fail to decode, so none is checked: an enumeration of millions of index entries
// should not pay for checks that cannot fail.
template <typename Record>
void decode_whole_record(std::span<const std::uint8_t, Record::kSize> bytes, Record& record) {
    std::size_t offset = 0;
    for_each_field<Record>([&](const auto& field) {
        load(bytes.data() + offset, record.*(field.member));
        offset += stored_size(field);
    });
}

} // namespace quellmar::dat::record_fields
