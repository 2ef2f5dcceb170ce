// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_check.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string>
#include <vector>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_frameHeaderSize
#include <zstd.h>

namespace quellmar::dat {

// Builds small archives in memory, runs ArchiveChecker over them and compares the findings, the
// totals and, in some tests, the exact reads made of the source. A QraBuilder describes an
// archive, faults included, and its image() gives the bytes together with the place of each entry,
// from which the expected offsets and texts are made. Tables of cases drive the parameterized
// tests; single tests cover payloads shared by many entries, checks split into ranges, and bytes
// that change after the reader was opened. The PrintTo functions let GoogleTest show a finding or
// a case in readable form when a comparison fails.
void PrintTo(const ArchiveFinding& finding, std::ostream* out) {
    *out << (finding.severity == FindingSeverity::error ? "error" : "warning") << " "
         << (finding.namespace_ ? finding.namespace_->as_str() : "-") << ":"
         << (finding.file_id ? fmt::format("0x{:08X}", *finding.file_id) : "-") << " @"
         << (finding.position ? std::to_string(*finding.position) : "-") << " " << finding.text;
    // Printed after the text because two findings can agree in everything before it and differ in
    // the entries that share the payload. An entry reads like "eor/cell:0x00000002@1": namespace,
    // id, index position.
    if (const auto& payload = finding.payload) {
        *out << " [payload " << payload->offset << "+" << payload->stored_size << " reason \""
             << payload->reason << "\" entries";
        for (const FindingEntry& entry : payload->entries)
            *out << " " << entry.namespace_.as_str() << fmt::format(":0x{:08X}", entry.file_id)
                 << "@" << entry.position;
        *out << "]";
    }
}

namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraImage;
using test_support::QraTestEntry;

constexpr auto kError = FindingSeverity::error;
constexpr auto kWarning = FindingSeverity::warning;

// An entry stored as it is. The default data is 4 bytes long, which is where the "comp_size 4" in
// the expected texts comes from.
QraTestEntry stored(std::uint32_t id, std::string_view data = "data") {
    return {.file_id = id, .data = bytes_of(data)};
}

// An entry stored as a zstd frame. The default data is 15 bytes long, and entries that keep it
// have equal frames, which the case of a shared payload relies on.
QraTestEntry compressed(std::uint32_t id, std::string_view data = "compressed data") {
    return {.file_id = id, .data = bytes_of(data), .compressed = true};
}

// An archive of a single namespace, so an entry's place in the vector is also its index position.
QraBuilder portal(std::vector<QraTestEntry> entries) {
    return {.namespaces = {{.label = "eor/portal", .entries = std::move(entries)}}};
}

// A finding about one entry, without payload details; on_payload adds those. `position` counts
// through the whole index, not from the start of a span. The label must be a valid one, since the
// result of new_ is dereferenced unchecked.
ArchiveFinding at(FindingSeverity severity, std::uint32_t id, std::uint32_t position,
                  std::string text, std::string_view label = "eor/portal") {
    return {severity, *ResourceNamespace::new_(label), id, position, std::move(text)};
}

// `finding`, on the payload of the entry where it lies, which the entries at `sharing` share
// (by default, its own alone).
ArchiveFinding on_payload(ArchiveFinding finding, const QraImage& image, std::string reason = {},
                          std::vector<std::uint32_t> sharing = {}) {
    // The finding must carry a position, and at() throws if the image has no such entry.
    const QraEntry& own = image.entries.at(*finding.position);
    if (sharing.empty())
        sharing.push_back(*finding.position);
    // Offset and size come from the finding's own entry, so the positions in `sharing` should be
    // those of entries that name the same payload.
    FindingPayload payload{
        .offset = own.offset, .stored_size = own.comp_size, .reason = std::move(reason)};
    for (const std::uint32_t position : sharing) {
        const QraEntry& entry = image.entries.at(position);
        payload.entries.push_back(
            {*ResourceNamespace::from_bytes(entry.namespace_), entry.file_id, position});
    }
    finding.payload = std::move(payload);
    return finding;
}

// One archive and what a check of it reports. The findings are made by a function, not listed,
// because texts such as "file_len {}" depend on the layout, which is known once the image is
// built.
struct CheckCase {
    const char* name;
    QraBuilder archive;
    // The findings of a full check; `image` is the archive as built.
    std::function<std::vector<ArchiveFinding>(const QraImage& image)> findings;
    // False makes the check a fast one, which leaves the payloads unread.
    bool read_payloads = true;
};

// GoogleTest prints a parameter without a PrintTo as raw bytes; the name is enough to tell the
// case.
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

// Has the signature of CheckCase::findings, for the archives that give no finding.
std::vector<ArchiveFinding> none(const QraImage&) {
    return {};
}

// The same archive with one entry's fields changed after the layout is known.
QraBuilder changed(QraBuilder archive, std::size_t entry,
                   const std::function<void(QraTestEntry&, const QraImage&)>& change) {
    // Built once only to learn the offsets; the test builds the changed archive again. `entry`
    // counts inside the first namespace. A change should leave the layout as it is, or the offsets
    // it took from this image no longer hold.
    const QraImage image = archive.image();
    change(archive.namespaces[0].entries[entry], image);
    return archive;
}

// The test compares whole vectors, so each case lists its findings in the order in which the
// checker reports them.
const CheckCase kCases[] = {
    {"intact",
     QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {stored(1), compressed(2)}},
                               {.label = "eor/portal", .entries = {compressed(7)}}}},
     none},
    {"ids_out_of_order", portal({stored(1), stored(5), stored(3), stored(7)}),
     [](const QraImage&) {
         // The ids are 1, 5, 3, 7. Only the 3 is reported, at position 2: the 7 that follows
         // ascends again.
         return std::vector{at(kError, 3, 2,
                               "id 0x00000003 follows 0x00000005: the span's ids must ascend, and "
                               "lookups may miss this entry and others")};
     }},
    {"id_repeated", portal({stored(1), stored(1)}),
     [](const QraImage&) {
         // The second copy is the one reported, at position 1, and with a text of its own, not as
         // an id out of order.
         return std::vector{at(kError, 1, 1,
                               "id 0x00000001 repeats the entry before it: only one of the copies "
                               "is reachable")};
     }},
    {"ids_ascend_only_inside_a_span",
     QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {stored(9)}},
                               {.label = "eor/portal", .entries = {stored(1)}}}},
     none},
    {"namespace_field_differs",
     portal({{.file_id = 1, .data = bytes_of("x"), .namespace_field = "eor/\x01other"}}),
     [](const QraImage&) {
         // The byte 0x01 in the field must appear as the four characters \x01 in the text, so that
         // a finding prints on a terminal as it is.
         return std::vector{at(kWarning, 1, 0,
                               "the entry's namespace field \"eor/\\x01other\" differs from its "
                               "span's label")};
     }},
    {"stored_size_differs", portal({{.file_id = 1, .data = bytes_of("four"), .size = 9}}),
     [](const QraImage&) {
         // "four" is stored as 4 bytes while the entry claims 9. For an entry that is not
         // compressed the two must agree, and the difference is a warning, not an error.
         return std::vector{
             at(kWarning, 1, 0, "stored entry's size 9 differs from its comp_size 4")};
     }},
    {"payload_past_the_end",
     changed(portal({stored(1)}), 0, [](QraTestEntry& e, const QraImage&) { e.offset = 100000; }),
     [](const QraImage& image) {
         // The payload lies far past the end of this small file. The length in the text is taken
         // from the image, so that a change in the builder's layout does not break the case.
         return std::vector{at(kError, 1, 0,
                               fmt::format("Corruption detected: Entry range out of bounds for "
                                           "0x00000001: offset 100000 + comp_size 4 > file_len {}",
                                           image.bytes.size()))};
     }},
    {"payload_range_overflows",
     changed(portal({stored(1)}), 0,
             [](QraTestEntry& e, const QraImage&) {
                 // The offset is 2^64 - 2. Adding the 4 bytes wraps round to 2, which a plain
                 // comparison with the file length would accept, so the overflow must be found as
                 // such.
                 e.offset = std::numeric_limits<std::uint64_t>::max() - 1;
             }),
     [](const QraImage&) {
         return std::vector{at(kError, 1, 0,
                               "Corruption detected: Entry offset overflow for 0x00000001: offset "
                               "18446744073709551614 + comp_size 4")};
     }},
    {"payload_overlaps_the_header",
     changed(portal({stored(1)}), 0, [](QraTestEntry& e, const QraImage&) { e.offset = 20; }),
     [](const QraImage&) {
         // Bytes 20 to 24 are the last four of the 24-byte header. The range lies inside the file
         // and can be read, so the overlap is a warning.
         return std::vector{at(kWarning, 1, 0, "payload 20..24 overlaps the header (0..24)")};
     }},
    {"payload_overlaps_metadata_and_index",
     changed(portal({stored(1)}), 0,
             [](QraTestEntry& e, const QraImage& image) { e.offset = image.index_position - 2; }),
     [](const QraImage& image) {
         // The payload's 4 bytes start 2 before the index, so half of them lie in the metadata
         // block and half in the index. Each overlap gives its own warning, the metadata first.
         // The index holds one entry, hence its end at `index + 60`.
         const std::uint64_t index = image.index_position;
         return std::vector{
             at(kWarning, 1, 0,
                fmt::format("payload {}..{} overlaps the namespace metadata block ({}..{})",
                            index - 2, index + 2, image.metadata_offset, index)),
             at(kWarning, 1, 0,
                fmt::format("payload {}..{} overlaps the index ({}..{})", index - 2, index + 2,
                            index, index + 60))};
     }},
    {"decompresses_to_fewer_bytes",
     portal({{.file_id = 1, .data = bytes_of("ten bytes!"), .compressed = true, .size = 20}}),
     [](const QraImage& image) {
         // The frame is sound and gives its 10 bytes, but the entry records 20. The decoder itself
         // has no complaint, so the payload's reason stays empty.
         return std::vector{on_payload(at(kError, 1, 0,
                                          "Corruption detected: Decompressed size mismatch for "
                                          "0x00000001: expected 20, got 10"),
                                       image)};
     }},
    {"decompresses_to_more_bytes",
     portal({{.file_id = 1, .data = bytes_of("ten bytes!"), .compressed = true, .size = 5}}),
     [](const QraImage& image) {
         // The entry records 5 bytes and the frame's header already states 10, so here the reason
         // is filled in, and the text repeats it after the entry's id.
         return std::vector{on_payload(at(kError, 1, 0,
                                          "Failed to recover compressed file 00000001: the frame "
                                          "headers state more bytes than the entry holds"),
                                       image,
                                       "the frame headers state more bytes than the entry holds")};
     }},
    {"payload_is_no_zstd_frame",
     portal({{.file_id = 1,
              .data = bytes_of("x"),
              .compressed = true,
              .payload = bytes_of("garbage!")}}),
     [](const QraImage& image) {
         // The 8 bytes do not begin with zstd's magic number, so the decoder fails at the start
         // and its own message becomes the reason.
         return std::vector{
             on_payload(at(kError, 1, 0,
                           "Failed to recover compressed file 00000001: Unknown frame descriptor"),
                        image, "Unknown frame descriptor")};
     }},
    {"fast_reads_no_payload",
     portal({{.file_id = 1,
              .data = bytes_of("x"),
              .compressed = true,
              .payload = bytes_of("garbage!")}}),
     none, false},
    {"every_fault_is_reported",
     changed(portal({stored(4),
                     stored(2),
                     stored(2),
                     {.file_id = 6,
                      .data = bytes_of("x"),
                      .compressed = true,
                      .payload = bytes_of("garbage!")},
                     stored(8)}),
             4, [](QraTestEntry& e, const QraImage&) { e.offset = 100000; }),
     [](const QraImage& image) {
         // The ids are 4, 2, 2, 6, 8. Each is compared with the entry just before it: the first 2
         // is out of order after 4, the second is a repeat and not out of order once more, and 6
         // ascends. The last two entries fail by their payloads. One fault does not hide another,
         // and the findings follow index order, positions 1 to 4.
         return std::vector{
             at(kError, 2, 1,
                "id 0x00000002 follows 0x00000004: the span's ids must ascend, and lookups may "
                "miss this entry and others"),
             at(kError, 2, 2,
                "id 0x00000002 repeats the entry before it: only one of the copies is reachable"),
             on_payload(at(kError, 6, 3,
                           "Failed to recover compressed file 00000006: Unknown frame descriptor"),
                        image, "Unknown frame descriptor"),
             at(kError, 8, 4,
                fmt::format("Corruption detected: Entry range out of bounds for 0x00000008: "
                            "offset 100000 + comp_size 4 > file_len {}",
                            image.bytes.size()))};
     }},
};

// Adds nothing to the base class; it gives the suite its name and its parameter type.
class ArchiveCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ArchiveCheck, ReportsEachFindingAtItsPlace) {
    const CheckCase& c = GetParam();
    // The image must outlive this line: the findings are worked out from the same image whose
    // bytes the reader opens.
    const QraImage image = c.archive.image();
    auto reader = test_support::open_in_memory(image.bytes);
    ASSERT_TRUE(reader) << reader.error().text();
    ArchiveChecker checker(c.read_payloads);
    std::vector<ArchiveFinding> found;
    // value() throws if the check itself fails, which ends the test as a failure. Faults in the
    // archive do not come this way but through the callback.
    const ArchiveCheckTotals totals =
        checker
            .check(*reader, [&](ArchiveFinding&& finding) { found.push_back(std::move(finding)); })
            .value();

    const std::vector<ArchiveFinding> expected = c.findings(image);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(totals.entries, image.entries.size());
    // Counted one for each finding, which holds for these cases because no payload in them is
    // shared. For a shared one the checker counts an error for each entry.
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
    for (const ArchiveFinding& finding : expected)
        ++(finding.severity == kError ? errors : warnings);
    EXPECT_EQ(totals.errors, errors);
    EXPECT_EQ(totals.warnings, warnings);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveCheck, testing::ValuesIn(kCases), test_support::CaseName());

// Pins what each total counts: `bytes_read` and `payload_bytes_read` take stored lengths,
// `bytes_decompressed` takes only what comes out of frames.
TEST(ArchiveCheckTotals, CountThePayloadBytesReadAndDecompressed) {
    // Compressed here as well to learn the frame's length, which is not written down because it
    // may differ between versions of zstd.
    const Bytes frame = test_support::zstd_compress(bytes_of("compressed data"));
    auto reader = test_support::open_in_memory(
        portal({stored(1, "four"), compressed(2, "compressed data")}).build());
    ASSERT_TRUE(reader);
    // FAIL() returns from the function it stands in, which is allowed only where that function
    // returns void, as this lambda does.
    const auto report = [](ArchiveFinding&&) { FAIL() << "no finding expected"; };

    // The stored entry adds 4 bytes to both read counts but none to `bytes_decompressed`, whose 15
    // are the length of "compressed data".
    const ArchiveCheckTotals full = ArchiveChecker(true).check(*reader, report).value();
    EXPECT_EQ(full, (ArchiveCheckTotals{.entries = 2,
                                        .bytes_read = 4 + frame.size(),
                                        .payload_bytes_read = 4 + frame.size(),
                                        .bytes_decompressed = 15}));
    // A fast check still counts the entries; every other total stays at zero.
    const ArchiveCheckTotals fast = ArchiveChecker(false).check(*reader, report).value();
    EXPECT_EQ(fast, (ArchiveCheckTotals{.entries = 2}));
}

// `count` entries whose payload is the one that the first stores, right after the header.
QraBuilder sharing(const Bytes& frame, std::uint32_t count, std::uint32_t size) {
    // Only entry 1 brings the frame; the others have an empty payload and reach the same bytes
    // through their explicit offset and comp_size. Ids run from 1 to `count`, so an entry's
    // position is its id less one.
    std::vector<QraTestEntry> entries;
    for (std::uint32_t id = 1; id <= count; ++id)
        entries.push_back({.file_id = id,
                           .compressed = true,
                           .payload = id == 1 ? frame : Bytes{},
                           .offset = QraHeader::kSize,
                           .size = size,
                           .comp_size = static_cast<std::uint32_t>(frame.size())});
    return portal(std::move(entries));
}

// Entries that share a payload share its check: a frame that a thousand entries name is
// decoded once, and when the frame is not what they say they share one finding, which names
// each of them and counts as an error of each.
TEST(ArchiveCheckSharedPayloads, AreDecodedOnceForAllTheirEntries) {
    constexpr std::uint32_t kEntries = 1000;
    Bytes data(std::size_t{1} << 20);
    // A fixed pattern that varies along the data, so that each run compresses the same bytes
    // without a source of random numbers.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
    const auto size = static_cast<std::uint32_t>(data.size());
    // One frame with the size that its entries record. An empty `finding` means that the check
    // should report nothing.
    struct Shared {
        const char* name;
        Bytes frame;
        std::uint32_t size;
        std::string finding; // for the first entry
        std::string reason;
        std::uint64_t decompressed;
    };
    // The data has 1048576 bytes. An entry that records one less is refused by what the frame's
    // header states, before anything is decoded, so `decompressed` is 0. The last frame is decoded
    // to its end and found one byte short of the 1048577 recorded, so its bytes do count.
    const Shared cases[] = {
        {"whole", test_support::zstd_compress(data), size, "", "", data.size()},
        {"frame_that_states_more", test_support::zstd_compress(data), size - 1,
         "Failed to recover compressed file 00000001: the frame headers state more bytes than "
         "the entry holds",
         "the frame headers state more bytes than the entry holds", 0},
        {"frame_that_gives_fewer", test_support::zstd_compress_unsized(data), size + 1,
         "Corruption detected: Decompressed size mismatch for 0x00000001: expected 1048577, got "
         "1048576",
         "", data.size()},
    };
    for (const Shared& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = test_support::open_in_memory(sharing(c.frame, kEntries, c.size).build());
        ASSERT_TRUE(reader);
        std::vector<ArchiveFinding> found;
        const ArchiveCheckTotals totals =
            ArchiveChecker()
                .check(*reader, [&](ArchiveFinding&& f) { found.push_back(std::move(f)); })
                .value();
        EXPECT_EQ(totals.entries, kEntries);
        // This total counts the payload for each of the thousand entries, unlike the one below.
        EXPECT_EQ(totals.bytes_read, std::uint64_t{kEntries} * c.frame.size());
        // The payload is read from the file once for all of them.
        EXPECT_EQ(totals.payload_bytes_read, c.frame.size());
        EXPECT_EQ(totals.bytes_decompressed, c.decompressed);
        std::vector<ArchiveFinding> expected;
        if (!c.finding.empty()) {
            // The text names entry 1, the first that has the payload, while the list below names
            // every sharer, entry 1 included.
            ArchiveFinding shared = at(kError, 1, 0, c.finding);
            shared.payload =
                FindingPayload{.offset = QraHeader::kSize,
                               .stored_size = static_cast<std::uint32_t>(c.frame.size()),
                               .reason = c.reason};
            for (std::uint32_t id = 1; id <= kEntries; ++id)
                shared.payload->entries.push_back(
                    {*ResourceNamespace::new_("eor/portal"), id, id - 1});
            expected.push_back(std::move(shared));
        }
        EXPECT_EQ(found, expected);
        // One finding, yet a thousand errors: the total is by entry, not by finding.
        EXPECT_EQ(totals.errors, c.finding.empty() ? 0 : kEntries);
    }
}

// A few kilobytes of text, which zstd stores as a compressed block.
std::string shared_text() {
    // The number in a line is `(line * 7) % 13`, so the lines repeat after 13 and the text
    // compresses well. It has to be the same at each call: sharing_across_spans calls this again
    // for the size that goes with the frame made by text_frame.
    std::string text;
    for (int line = 0; text.size() < 4096; ++line)
        text += fmt::format("line {} of the text that the entries share\n", line * 7 % 13);
    return text;
}

Bytes text_frame() {
    return test_support::zstd_compress(bytes_of(shared_text()));
}

// The archive of the shared-payload cases: `shared` is the payload of eor/cell:2, which
// eor/cell:4, eor/portal:1 and eor/portal:9 (index positions 1, 3, 4 and 6) name too; eor/cell:3
// (position 2) has a damaged payload of its own, and the rest whole payloads of their own.
QraImage sharing_across_spans(const Bytes& shared) {
    // An entry that names the shared payload but brings none. Its size is that of the undamaged
    // text, while comp_size follows `shared`, so a truncated frame is still a range wholly inside
    // the file.
    const auto sharer = [&](std::uint32_t id) {
        return QraTestEntry{.file_id = id,
                            .compressed = true,
                            .payload = Bytes{},
                            .size = static_cast<std::uint32_t>(shared_text().size()),
                            .comp_size = static_cast<std::uint32_t>(shared.size())};
    };
    // This one entry carries the bytes, and its offset is left to the builder.
    QraTestEntry first = sharer(2);
    first.payload = shared;
    QraBuilder archive{
        .namespaces = {{.label = "eor/cell",
                        .entries = {stored(1, "own"),
                                    first,
                                    {.file_id = 3,
                                     .data = bytes_of("x"),
                                     .compressed = true,
                                     .payload = bytes_of("garbage!")},
                                    sharer(4)}},
                       {.label = "eor/portal", .entries = {sharer(1), stored(7), sharer(9)}}}};
    // The payload's place is known only after a layout, so the archive is built once to read it
    // from position 1, the three other sharers are pointed there, and it is built again. Setting
    // their offsets must not move that payload.
    const std::uint64_t offset = archive.image().entries[1].offset;
    archive.namespaces[0].entries[3].offset = offset;
    archive.namespaces[1].entries[0].offset = offset;
    archive.namespaces[1].entries[2].offset = offset;
    return archive.image();
}

// An empty `reason` is also the test's sign that the shared payload should give no finding.
struct SharedDamageCase {
    const char* name;
    std::function<Bytes(Bytes frame)> damage; // the shared payload, from a whole frame
    std::string reason;                       // the decoder's; none when the payload is whole
};

void PrintTo(const SharedDamageCase& c, std::ostream* out) {
    *out << c.name;
}

// Each damage takes the frame by value and hands back the changed copy. The three faults strike at
// different stages: the frame's header, its first block, and its end.
const SharedDamageCase kSharedDamageCases[] = {
    {"whole", [](Bytes frame) { return frame; }, ""},
    {"bad_frame_header",
     [](Bytes frame) {
         frame[0] ^= 0xFF; // the magic number
         return frame;
     },
     "Unknown frame descriptor"},
    {"corrupt_block",
     [](Bytes frame) {
         // The first block's type, made the one that zstd reserves.
         frame[ZSTD_frameHeaderSize(frame.data(), frame.size())] |= 0x06;
         return frame;
     },
     "Data corruption detected"},
    {"truncated",
     [](Bytes frame) {
         // The entries take their comp_size from the shortened frame, so the range check passes
         // and the fault shows only in decoding.
         frame.resize(frame.size() - 3);
         return frame;
     },
     "the payload ends inside a frame"},
};

// What a check finds, entry by entry: a finding on a payload that several entries share counts
// for each of them, as the payload and the decoder's reason.
std::vector<std::string> per_entry(const std::vector<ArchiveFinding>& findings) {
    // Turns findings into lines that can be compared between a whole check and a split one. With a
    // split at 2, the sharers at positions 3, 4 and 6 get a finding apart from that of position 1,
    // so the findings themselves differ although the facts about each entry do not.
    std::vector<std::string> facts;
    for (const ArchiveFinding& finding : findings) {
        // Without a payload the finding concerns one entry, and its text stands for it.
        if (!finding.payload) {
            facts.push_back(fmt::format("{} {}", *finding.position, finding.text));
            continue;
        }
        // The finding's text is left out, since it names the first sharer, and that depends on the
        // split. The offset, the stored size and the reason do not.
        for (const FindingEntry& entry : finding.payload->entries)
            facts.push_back(fmt::format("{} payload {}+{}: {}", entry.position,
                                        finding.payload->offset, finding.payload->stored_size,
                                        finding.payload->reason));
    }
    // A shared finding lists later entries ahead of findings that lie between them, so the lines
    // are put into one order. They sort as strings, which is enough for a comparison.
    std::sort(facts.begin(), facts.end());
    return facts;
}

class ArchiveCheckSharedDamage : public testing::TestWithParam<SharedDamageCase> {};

// The entries of two spans that share a damaged payload share one finding, where the first of
// them lies, with the decoder's reason and every one of them; the finding on another entry
// between them keeps its place after it. A check split in two gives each part the entries of
// its own, and counts per entry what the whole check counts.
TEST_P(ArchiveCheckSharedDamage, IsOneFindingThatNamesEveryEntry) {
    const SharedDamageCase& c = GetParam();
    // Damaged before the archive is built, so the index describes the damaged bytes, including
    // their length.
    const Bytes shared = c.damage(text_frame());
    const QraImage image = sharing_across_spans(shared);
    auto reader = test_support::open_in_memory(image.bytes);
    ASSERT_TRUE(reader) << reader.error().text();
    ArchiveChecker checker;
    std::vector<ArchiveFinding> whole;
    const ArchiveCheckTotals totals =
        checker.check(*reader, [&](ArchiveFinding&& f) { whole.push_back(std::move(f)); }).value();

    // The shared finding comes first, as it lies at position 1, and the one of position 2 follows,
    // although sharers at 3, 4 and 6 are still to come. With a whole shared payload only the
    // second remains.
    std::vector<ArchiveFinding> expected;
    if (!c.reason.empty())
        expected.push_back(on_payload(
            at(kError, 2, 1, "Failed to recover compressed file 00000002: " + c.reason, "eor/cell"),
            image, c.reason, {1, 3, 4, 6}));
    expected.push_back(on_payload(
        at(kError, 3, 2, "Failed to recover compressed file 00000003: Unknown frame descriptor",
           "eor/cell"),
        image, "Unknown frame descriptor"));
    EXPECT_EQ(whole, expected);
    // Four entries share the damaged payload and one has its own, so two findings make 5 errors.
    EXPECT_EQ(totals.errors, c.reason.empty() ? 1u : 5u);
    EXPECT_EQ(totals.entries, 7u);
    // The shared payload is read once, and counted as checked for each entry that names it.
    EXPECT_EQ(totals.payload_bytes_read, 3 + shared.size() + 8 + 4);
    // By position: 3 bytes of "own", 8 of "garbage!", 4 of the stored "data", and the shared
    // payload once for each of the four entries that name it.
    EXPECT_EQ(totals.bytes_read, 3 + 4 * shared.size() + 8 + 4);

    // From 1 to 6, so that both parts have entries. The splits at 2 to 6 fall between sharers; the
    // one at 1 leaves the four of them together in the second part.
    for (std::uint32_t split = 1; split < 7; ++split) {
        SCOPED_TRACE(fmt::format("split at {}", split));
        std::vector<ArchiveFinding> parts;
        const auto collect = [&](ArchiveFinding&& f) { parts.push_back(std::move(f)); };
        // The ranges are half-open: position `split` belongs to the second part. The same checker
        // serves both parts and each split, so what it keeps from one call must not change the
        // next.
        ArchiveCheckTotals sum = checker.check_entries(*reader, 0, split, collect).value();
        sum += checker.check_entries(*reader, split, 7, collect).value();
        EXPECT_EQ(per_entry(parts), per_entry(whole));
        EXPECT_EQ(sum.entries, totals.entries);
        EXPECT_EQ(sum.errors, totals.errors);
        EXPECT_EQ(sum.bytes_read, totals.bytes_read);
        // Equal positions are allowed, as one entry can have more than one finding.
        for (std::size_t i = 1; i < parts.size(); ++i)
            EXPECT_LE(parts[i - 1].position, parts[i].position) << "in index order";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveCheckSharedDamage, testing::ValuesIn(kSharedDamageCases),
                         test_support::CaseName());

// Two digits make a byte; a last digit without a partner is ignored. Writing the bound as `i + 1 <
// hex.size()` keeps an empty string from wrapping below zero. std::stoi throws when a pair does
// not start with a hex digit.
Bytes from_hex(std::string_view hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// zstd's error for a damaged frame can depend on what its decoder decoded before: after a
// payload that ends inside a frame, a kept decoder calls this frame of 17 bytes, which holds
// more than its entry's 8, "Data corruption detected", and a fresh one "Destination buffer
// is too small". The finding gives what a fresh reading gives, whatever came before it.
TEST(ArchiveCheckReason, IsTheSameWhateverWasCheckedBefore) {
    // The frames are spelled out byte for byte, since the effect depends on their exact content
    // and not merely on their being damaged.
    const QraBuilder archive = portal({{.file_id = 1,
                                        .compressed = true,
                                        .payload = from_hex("28b52ffd0000000000000000000000000000"
                                                            "140000000000"),
                                        .size = 15},
                                       {.file_id = 2,
                                        .compressed = true,
                                        .payload = from_hex("28b52ffd20081a00098eff7f0000203430"),
                                        .size = 8}});
    const QraImage image = archive.image();
    auto reader = test_support::open_in_memory(image.bytes);
    ASSERT_TRUE(reader);
    const std::string reason = "Destination buffer is too small";
    const ArchiveFinding second = on_payload(
        at(kError, 2, 1, "Failed to recover compressed file 00000002: " + reason), image, reason);
    // From 0 the checker meets the first payload and then the second; from 1 it starts with the
    // second. Both must end in the same finding. Its position is 1 either way, as positions count
    // from the start of the index and not of the range.
    for (const std::uint32_t first : {0U, 1U}) {
        std::vector<ArchiveFinding> found;
        ASSERT_TRUE(ArchiveChecker().check_entries(
            *reader, first, 2, [&](ArchiveFinding&& f) { found.push_back(std::move(f)); }));
        // Asserted because back() on an empty vector is undefined. The last finding is the second
        // entry's, whether or not the first entry gave one before it.
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.back(), second) << "from position " << first;
    }
}

// Workers check parts of one archive: the parts together find exactly what one check finds,
// an entry out of order at the start of a part included.
TEST(ArchiveCheckRanges, PartsFindWhatTheWholeFinds) {
    // The faults lie at positions 1 (id 1 after 3), 4 (5 repeated) and 5 (2 after 5). The 5 at
    // position 3 opens a new span and is not compared with the 4 before it.
    const QraBuilder archive{
        .namespaces = {
            {.label = "eor/cell", .entries = {stored(3), stored(1), stored(4)}},
            {.label = "eor/portal", .entries = {stored(5), stored(5), stored(2), stored(9)}}}};
    auto reader = test_support::open_in_memory(archive.build());
    ASSERT_TRUE(reader);
    ArchiveChecker checker;
    std::vector<ArchiveFinding> whole;
    const auto totals =
        checker.check(*reader, [&](ArchiveFinding&& f) { whole.push_back(std::move(f)); }).value();
    // Makes sure that the comparison below is not one of empty lists.
    ASSERT_EQ(whole.size(), 3u);
    // Both ends are included, so that one of the parts is empty once each. Splits at 1, 4 and 5
    // put a faulty entry first in its part, where its finding depends on an id that belongs to the
    // other part.
    for (std::uint32_t split = 0; split <= 7; ++split) {
        std::vector<ArchiveFinding> parts;
        const auto collect = [&](ArchiveFinding&& f) { parts.push_back(std::move(f)); };
        ArchiveCheckTotals sum = checker.check_entries(*reader, 0, split, collect).value();
        sum += checker.check_entries(*reader, split, 7, collect).value();
        EXPECT_EQ(parts, whole) << "split at " << split;
        // The totals are compared as a whole, since no payload here is shared between the parts.
        EXPECT_EQ(sum, totals) << "split at " << split;
    }
}

// The file changes after opening: what can no longer be read is a finding, never a crash.
TEST(ArchiveCheckChangedFile, ATruncatedIndexIsOneFindingAndEndsTheCheck) {
    // The source is moved into the reader, and `state` still gives access to the bytes behind it,
    // so the test can change the file after it was opened.
    const QraImage image = portal({stored(1), stored(2), stored(3)}).image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader);
    // The index takes 60 bytes an entry, so 70 leave the first entry whole and cut the second.
    state->bytes.resize(image.index_position + 70);

    std::vector<ArchiveFinding> found;
    const auto totals =
        ArchiveChecker()
            .check(*reader, [&](ArchiveFinding&& f) { found.push_back(std::move(f)); })
            .value();
    ASSERT_EQ(found.size(), 1u);
    // The finding stands at the first position of the range that could not be read. It has no id,
    // because no entry was decoded. The 0..3 in its text is half-open and covers the three
    // entries.
    EXPECT_EQ(found[0].position, 0u);
    EXPECT_EQ(found[0].file_id, std::nullopt);
    EXPECT_EQ(found[0].text, "index entries 0..3 cannot be read, and are not checked: IO error: "
                             "failed to fill whole buffer");
    EXPECT_EQ(totals.errors, 1u);
    // Entry 0 is still complete in the file, but it counts as unchecked with the rest.
    EXPECT_EQ(totals.entries, 0u);
}

TEST(ArchiveCheckChangedFile, ARewrittenPayloadIsFound) {
    const QraImage image = portal({compressed(1), compressed(2)}).image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader);
    const std::uint64_t second = image.entries[1].offset;
    // Overwrites the magic number of the second frame. The index is untouched, so nothing but
    // decoding the payload can reveal the change, and the first entry stays without a finding.
    std::fill_n(state->bytes.begin() + static_cast<std::ptrdiff_t>(second), 4, 0xFF);

    std::vector<ArchiveFinding> found;
    static_cast<void>(ArchiveChecker().check(
        *reader, [&](ArchiveFinding&& f) { found.push_back(std::move(f)); }));
    EXPECT_EQ(found,
              std::vector{on_payload(at(kError, 2, 1,
                                        "Failed to recover compressed file 00000002: Unknown "
                                        "frame descriptor"),
                                     image, "Unknown frame descriptor")});
}

using test_support::SourceRead;

// Stored entries that point into the zeros after the index, at these distances from its end.
QraBuilder pointing_past_the_index(const std::vector<std::uint64_t>& distances,
                                   std::uint32_t bytes) {
    // The entries are added first, with empty payloads, because the end of the index depends on
    // their number. Then their offsets are set from that end, and file_size makes the file reach
    // past the last payload. `distances` must be ascending and not empty, as its last value
    // decides the length: {0, 4, 8} with 4 bytes each adds 12.
    QraBuilder archive = portal({});
    for (std::uint32_t id = 1; id <= distances.size(); ++id)
        archive.namespaces[0].entries.push_back(
            {.file_id = id, .data = Bytes(bytes, 0), .payload = Bytes{}});
    const QraImage image = archive.image();
    const std::uint64_t end = image.bytes.size();
    for (std::size_t i = 0; i < distances.size(); ++i) {
        archive.namespaces[0].entries[i].offset = end + distances[i];
        archive.namespaces[0].entries[i].comp_size = bytes;
    }
    archive.file_size = end + distances.back() + bytes;
    return archive;
}

// An archive and the ranges that its check should ask of the source, in order. Reads, and not just
// results, are compared here, because joining or repeating them would leave the findings the same.
struct ReadCase {
    const char* name;
    QraBuilder archive;
    // The payload reads of a full check, after the one read of the index.
    std::function<std::vector<SourceRead>(const QraImage& image)> reads;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

// The read that takes one payload whole and nothing beside it.
SourceRead payload_of(const QraEntry& entry) {
    return {entry.offset, entry.comp_size};
}

const ReadCase kReadCases[] = {
    {"payloads_side_by_side_take_one_read",
     portal({stored(1, "four"), compressed(2), stored(3, "more data")}),
     [](const QraImage& image) {
         // One range from the start of the first payload to the end of the last, which covers the
         // one between them.
         const QraEntry& last = image.entries.back();
         return std::vector<SourceRead>{
             {image.entries[0].offset, last.offset + last.comp_size - image.entries[0].offset}};
     }},
    {"a_shared_payload_takes_one_read",
     changed(changed(portal({compressed(1), compressed(2), compressed(3)}), 1,
                     [](QraTestEntry& e, const QraImage& image) {
                         // Only the offset is changed. The stored size fits already, as the
                         // entries hold the same text and so have frames of the same length.
                         e.offset = image.entries[0].offset;
                     }),
             2, [](QraTestEntry& e, const QraImage& image) { e.offset = image.entries[0].offset; }),
     [](const QraImage& image) {
         // The two later frames are written but named by no entry.
         return std::vector{payload_of(image.entries[0])};
     }},
    {"payloads_more_than_a_window_apart_are_read_alone",
     portal({stored(1), {.file_id = 2, .data = Bytes(std::size_t{1} << 21, 'x')}, stored(3)}),
     [](const QraImage& image) {
         // The large one a reader's window at a time.
         std::vector reads{payload_of(image.entries[0])};
         // The payload is 2 MiB. Each expected read has the full window length, the last one too,
         // so the loop is right only as long as kWindow divides 2 MiB.
         for (std::uint64_t at = 0; at < image.entries[1].comp_size; at += EntryReader::kWindow)
             reads.push_back({image.entries[1].offset + at, EntryReader::kWindow});
         reads.push_back(payload_of(image.entries[2]));
         return reads;
     }},
    {"a_window_mostly_unread_is_not_read", pointing_past_the_index({0, 300000, 600000}, 64),
     [](const QraImage& image) {
         // One read across the three would take 600064 bytes to use 192 of them, so each payload
         // gets a read of its own.
         return std::vector{payload_of(image.entries[0]), payload_of(image.entries[1]),
                            payload_of(image.entries[2])};
     }},
};

class ArchiveCheckReads : public testing::TestWithParam<ReadCase> {};

// However the payloads are read, every entry is checked and counted as before.
TEST_P(ArchiveCheckReads, ReadPayloadsThatLieCloseTogetherAtOnce) {
    const ReadCase& c = GetParam();
    const QraImage image = c.archive.image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader) << reader.error().text();
    // Drops the reads made while opening, so that the record starts with the check.
    state->reads.clear();

    const auto totals = ArchiveChecker()
                            .check(*reader, [](ArchiveFinding&& f) { ADD_FAILURE() << f.text; })
                            .value();
    // The index is read once, whole, at 60 bytes an entry, before any payload.
    std::vector<SourceRead> expected{{image.index_position, image.entries.size() * 60}};
    for (const SourceRead& read : c.reads(image))
        expected.push_back(read);
    EXPECT_EQ(state->reads, expected);
    // Summed over the entries, so a shared payload counts once for each that names it, although it
    // is read a single time.
    std::uint64_t stored = 0;
    for (const QraEntry& entry : image.entries)
        stored += entry.comp_size;
    EXPECT_EQ(totals.entries, image.entries.size());
    EXPECT_EQ(totals.bytes_read, stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveCheckReads, testing::ValuesIn(kReadCases),
                         test_support::CaseName());

// The file is cut after opening inside the payloads that one read would serve: each entry is
// then read alone, and those cut off are found as a read of their own would find them.
TEST(ArchiveCheckChangedFile, ACutWindowLeavesEachEntryToItsOwnRead) {
    // The payloads lie at 0..4, 4..8 and 8..12 after the index, close enough together for one read
    // of 12 bytes.
    const QraImage image = pointing_past_the_index({0, 4, 8}, 4).image();
    auto [source, state] = test_support::memory_source(image.bytes);
    auto reader = QraReader::from_source(std::move(source));
    ASSERT_TRUE(reader);
    // Leaves 6 of the 12 bytes: the first payload is whole, the second loses its last 2 bytes, and
    // the third is gone.
    state->bytes.resize(image.entries[0].offset + 6);
    state->reads.clear();

    std::vector<ArchiveFinding> found;
    const auto totals =
        ArchiveChecker()
            .check(*reader, [&](ArchiveFinding&& f) { found.push_back(std::move(f)); })
            .value();
    // The errors come from reading, not from the decoder, so the payload's reason is empty. The
    // first entry gives no finding, although the joint read that covered it failed.
    EXPECT_EQ(found,
              (std::vector{
                  on_payload(at(kError, 2, 1, "IO error: failed to fill whole buffer"), image),
                  on_payload(at(kError, 3, 2, "IO error: failed to fill whole buffer"), image)}));
    // Only the first entry's 4 bytes count. Neither the failed joint read nor the partly readable
    // second payload adds to the totals.
    EXPECT_EQ(totals.bytes_read, 4u);
    EXPECT_EQ(totals.payload_bytes_read, 4u);
    const std::uint64_t first = image.entries[0].offset;
    // The record includes reads that failed: the index, the 12 bytes tried at once, then each
    // payload by itself.
    EXPECT_EQ(state->reads, (std::vector<SourceRead>{{image.index_position, 3 * 60},
                                                     {first, 12},
                                                     {first, 4},
                                                     {first + 4, 4},
                                                     {first + 8, 4}}));
}

} // namespace
} // namespace quellmar::dat
