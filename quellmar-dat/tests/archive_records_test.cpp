// SPDX-License-Identifier: MIT
#include "quellmar/dat/index_records.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "read/namespace_metadata.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace quellmar::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The record as encode writes it: the writer's half of the layout that decode reads.
template <typename Record> Bytes encoded(const Record& record) {
    Bytes bytes(Record::kSize);
    record.encode(std::span<std::uint8_t, Record::kSize>(bytes));
    return bytes;
}

TEST(QraRecords, HeaderFieldsAreLittleEndianWithUnalignedIndexOffset) {
    const Bytes bytes{'Q',  'R',  'A',  0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01,
                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x2C, 0x01, 0x00, 0x00};
    platform::BinaryReader reader(bytes);
    auto header = QraHeader::decode(reader);
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(*header, (QraHeader{QraHeader::kMagic, 2, 0x01000003, 0x0102030405060708, 300}));
    EXPECT_EQ(reader.position(), QraHeader::kSize);
    EXPECT_EQ(encoded(*header), bytes);
}

TEST(QraRecords, EntryFieldsFollowTheNamespaceField) {
    Bytes bytes{'e', 'o', 'r'};
    bytes.resize(32);
    const Bytes rest{0x07, 0x00, 0x00, 0x0E, 0x11, 0x22, 0x33, 0x44, 0x10, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x64, 0x00, 0x00, 0x00,
                     0x32, 0x00, 0x00, 0x00, 0x05, 0x09, 0xBB, 0xAA};
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    platform::BinaryReader reader(bytes);
    auto entry = QraEntry::decode(reader);
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_EQ(entry->namespace_, ResourceNamespace::new_("eor")->bytes());
    EXPECT_EQ(*entry, (QraEntry{ResourceNamespace::new_("eor")->bytes(), 0x0E000007, 0x44332211,
                                0x8000000000000010, 100, 50, 0x05, 9, 0xAABB}));
    EXPECT_TRUE(entry->compressed());
    EXPECT_TRUE(entry->fallback());
    EXPECT_EQ(reader.position(), QraEntry::kSize);
    EXPECT_EQ(encoded(*entry), bytes);
}

// The decoder of whole records that the listings use reads the same fields as the checked one.
TEST(QraRecords, WholeRecordDecoderAgreesWithTheCheckedOne) {
    Bytes bytes(QraEntry::kSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0xC3 ^ (i * 7));
    platform::BinaryReader reader(bytes);
    auto checked = QraEntry::decode(reader);
    ASSERT_TRUE(checked) << checked.error().text();
    const QraIndexRecords records(bytes);
    EXPECT_EQ(records.entry(0), *checked);
    EXPECT_EQ(records.file_id(0), checked->file_id);
}

TEST(QraRecords, NamespaceRecordHoldsStartAndCount) {
    Bytes bytes{'e', 'o', 'r'};
    bytes.resize(32);
    const Bytes rest{0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    platform::BinaryReader reader(bytes);
    auto record = QraNamespaceIndexEntry::decode(reader);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(*record,
              (QraNamespaceIndexEntry{ResourceNamespace::new_("eor")->bytes(), 2, 0xFFFFFFFF}));
    EXPECT_EQ(encoded(*record), bytes);
}

TEST(QraRecords, AFieldThatCannotBeReadIsNamedWithItsRecord) {
    // The magic and version take 8 of the 10 bytes, leaving 2 for the four-byte entry_count. The
    // zero magic draws no complaint, so decode doesn't check it.
    const Bytes short_header(10, 0);
    platform::BinaryReader header_reader(short_header);
    auto header = QraHeader::decode(header_reader);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().root_text(), "failed to fill whole buffer");
    ASSERT_EQ(header.error().frames().size(), 1u);
    EXPECT_EQ(header.error().frames()[0].message, "While parsing field 'entry_count' in QraHeader");

    // One byte short means every field but the last can be read, so the error must name the last
    // one.
    const Bytes short_entry(QraEntry::kSize - 1, 0);
    platform::BinaryReader entry_reader(short_entry);
    auto entry = QraEntry::decode(entry_reader);
    ASSERT_FALSE(entry);
    ASSERT_EQ(entry.error().frames().size(), 1u);
    EXPECT_EQ(entry.error().frames()[0].message, "While parsing field 'reserved' in QraEntry");

    const Bytes short_record(QraNamespaceIndexEntry::kSize - 1, 0);
    platform::BinaryReader record_reader(short_record);
    auto record = QraNamespaceIndexEntry::decode(record_reader);
    ASSERT_FALSE(record);
    ASSERT_EQ(record.error().frames().size(), 1u);
    EXPECT_EQ(record.error().frames()[0].message,
              "While parsing field 'entry_count' in QraNamespaceIndexEntry");
}

} // namespace
} // namespace quellmar::dat
