// SPDX-License-Identifier: MIT
#include "quellmar/platform/source_location.hpp"
#include "read/namespace_metadata.hpp"
#include "read/record_fields.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quellmar::dat {

namespace {

using platform::BinaryReader;
using platform::BinReadError;
using platform::SourceLocation;

// Converts the archive's fixed-size records to and from bytes, driven by the field list that
// record_fields gives for each record type. Encoding and decoding walk that same list, so they
// agree on the order of the fields. The public encode and decode methods forward to two templates,
// which hand each member to a FieldEncoder or a FieldDecoder; the member's type selects the read.
// A decoder keeps its first failure until finish, whereas an encoder reports none and relies on
// the size of its buffer.
template <typename Value>
[[nodiscard]] BinaryReader::Result<Value> read_value(BinaryReader& reader) {
    // The test is for exact types. Whatever is not one of the four unsigned integers is read as a
    // byte array of its tuple size, and a type without one does not compile.
    if constexpr (std::is_same_v<Value, std::uint8_t>)
        return reader.read_u8();
    else if constexpr (std::is_same_v<Value, std::uint16_t>)
        return reader.read_u16();
    else if constexpr (std::is_same_v<Value, std::uint32_t>)
        return reader.read_u32();
    else if constexpr (std::is_same_v<Value, std::uint64_t>)
        return reader.read_u64();
    else
        return reader.template read_array<std::tuple_size_v<Value>>();
}

// Decodes the fields of one record in stored order. After the first field that cannot be
// read the rest are skipped, and the failure names that field and the record.
class FieldDecoder {
public:
    // Keeps a reference to the reader and a view of the name, so both must outlive the decoder.
    FieldDecoder(BinaryReader& reader, std::string_view record)
        : reader_(reader), record_(record) {}

    template <typename Value>
    FieldDecoder& field(std::string_view name, Value& out,
                        SourceLocation where = SourceLocation::current()) {
        if (failure_)
            return *this;
        auto value = read_value<Value>(reader_);
        if (value) {
            out = *value;
        } else {
            failure_ = std::move(value.error());
            failure_->with_field_context(name, record_, where);
        }
        return *this;
    }

    template <typename Record>
    [[nodiscard]] tl::expected<Record, BinReadError> finish(const Record& record) {
        // Moves the failure out, so this is called once, after the last field. A partly filled
        // record is not returned.
        if (failure_)
            return tl::unexpected(std::move(*failure_));
        return record;
    }

private:
    BinaryReader& reader_;
    std::string_view record_;
    std::optional<BinReadError> failure_;
};

// Encodes the fields of one record in stored order, little-endian, into a buffer that holds
// exactly the record.
class FieldEncoder {
public:
    explicit FieldEncoder(std::span<std::uint8_t> out) : out_(out) {}

    template <typename Value> FieldEncoder& field(const Value& value) {
        if constexpr (std::is_integral_v<Value>) {
            // Shifting makes the result independent of the host's byte order: a 32-bit 0x11223344
            // is stored as 44 33 22 11.
            for (std::size_t i = 0; i < sizeof(Value); ++i)
                out_[position_ + i] = static_cast<std::uint8_t>(value >> (8 * i));
            position_ += sizeof(Value);
        } else {
            // Arrays are copied as they stand, without reordering. Neither branch checks the room
            // left, so the fields' sizes together must not exceed the buffer.
            std::copy(value.begin(), value.end(), out_.subspan(position_).begin());
            position_ += value.size();
        }
        return *this;
    }

private:
    std::span<std::uint8_t> out_;
    // The bytes written so far, which is also where the next field starts.
    std::size_t position_ = 0;
};

// Encodes or decodes `Record` field by field in stored order, as its layout lists them.
template <typename Record> void encode_record(const Record& record, std::span<std::uint8_t> out) {
    FieldEncoder encoder(out);
    record_fields::for_each_field<Record>(
        [&](const auto& field) { encoder.field(record.*(field.member)); });
}

template <typename Record> tl::expected<Record, BinReadError> decode_record(BinaryReader& reader) {
    Record record;
    FieldDecoder fields(reader, record_fields::Layout<Record>::kName);
    // The walk visits the whole list even after a failure; the decoder ignores the later fields.
    record_fields::for_each_field<Record>(
        [&](const auto& field) { fields.field(field.name, record.*(field.member)); });
    return fields.finish(record);
}

} // namespace

void QraHeader::encode(std::span<std::uint8_t, kSize> out) const {
    encode_record(*this, out);
}

void QraNamespaceIndexEntry::encode(std::span<std::uint8_t, kSize> out) const {
    encode_record(*this, out);
}

void QraEntry::encode(std::span<std::uint8_t, kSize> out) const {
    encode_record(*this, out);
}

// Reads from the reader's current position, so the caller places the reader at the start of a
// record.
tl::expected<QraHeader, BinReadError> QraHeader::decode(BinaryReader& reader) {
    return decode_record<QraHeader>(reader);
}

tl::expected<QraNamespaceIndexEntry, BinReadError>
QraNamespaceIndexEntry::decode(BinaryReader& reader) {
    return decode_record<QraNamespaceIndexEntry>(reader);
}

tl::expected<QraEntry, BinReadError> QraEntry::decode(BinaryReader& reader) {
    return decode_record<QraEntry>(reader);
}

// Returns a plain entry with no error path: the span's fixed extent means that a short record
// cannot be passed in.
QraEntry QraEntry::from_record(std::span<const std::uint8_t, kSize> record) {
    QraEntry entry;
    record_fields::decode_whole_record(record, entry);
    return entry;
}

} // namespace quellmar::dat
