// SPDX-License-Identifier: MIT
#include "qra/listing_row_text.hpp"
#include "qra/text.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

using content::ArchiveCopy;
using content::CopyState;

// Written out this is 4294967295, ten digits, which fills a size column completely; the 64-bit
// maximum has twenty digits and does the same for the offset column.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The row as the header lays out its columns, put together field by field with fmt.
std::string expected_row(const ListingColumns& columns, std::string_view label, std::uint32_t id,
                         const ArchiveCopy& copy, std::string_view flags, std::string_view name) {
    const dat::QraEntry& e = copy.entry;
    // The label is padded on the right and the sizes on the left. With a width of 9, "eor/cell"
    // gets one space of padding before the two that separate the columns.
    std::string row =
        fmt::format("{:<{}}  0x{:08X}  {:>10}  {:>10}  {}     ", label, columns.label_width, id,
                    size_text(e.size, columns.human), size_text(e.comp_size, columns.human), flags);
    // The state column comes before the long columns, so with both switched on the order of these
    // two steps matters.
    if (columns.all)
        row += fmt::format("{:<{}}  ", content::copy_state_text(copy.state), kListingStateWidth);
    if (columns.long_rows)
        row += fmt::format("0x{:08X}  {:>7}  {:>20}  ", e.type_id, e.storage_id, e.offset);
    // The name is last and unpadded, and goes in unchanged: one that already holds a written-out
    // "\x0A" must not be escaped a second time.
    return row + std::string(name) + "\n";
}

// The flags text is spelled out by hand instead of being computed from the entry's bits, so the
// test does not repeat the mapping it checks.
struct RowCase {
    std::string what;
    std::uint32_t id;
    dat::QraEntry entry;
    CopyState state;
    std::string flags; // as the row shows them
};

std::vector<RowCase> row_cases() {
    const auto entry = [](std::uint32_t size, std::uint32_t comp_size, std::uint8_t flags,
                          std::uint32_t type_id, std::uint8_t storage_id, std::uint64_t offset) {
        dat::QraEntry e;
        e.size = size;
        e.comp_size = comp_size;
        e.flags = flags;
        e.type_id = type_id;
        e.storage_id = storage_id;
        e.offset = offset;
        return e;
    };
    // Bit 0x01 shows as "c" and bit 0x04 as "f"; other bits show nothing, so 0xFE gives "-f" and
    // 0x02 gives "--". Pairs such as 9 and 10, 99 and 100, or 999 and 1000 sit on either side of a
    // change in digit count, and the two largest offsets below the maximum do so at 19 and 20
    // digits.
    return {
        {"zeros", 0, entry(0, 0, 0x00, 0, 0, 0), CopyState::wins, "--"},
        {"largest values", kMax32, entry(kMax32, kMax32, 0x05, kMax32, 255, kMax64),
         CopyState::shadowed, "cf"},
        {"compressed only", 0x0E000007, entry(9, 10, 0x01, 0xABCDEF01, 7, 10),
         CopyState::unused_fallback, "c-"},
        {"fallback only", 0x2A00C189, entry(99, 100, 0x04, 0x10, 10, 9'999'999'999'999'999'999U),
         CopyState::unreachable_duplicate, "-f"},
        {"other flag bits", 0x80000000, entry(999, 1000, 0xFE, 1, 100, 10'000'000'000'000'000'000U),
         CopyState::unreachable, "-f"},
        {"every flag bit", 0x00000010, entry(1023, 1024, 0xFF, 0, 99, 1), CopyState::wins, "cf"},
        {"no known flag", 0x7FFFFFFF, entry(1536, 4'294'967'294U, 0x02, 0, 1, 12345),
         CopyState::shadowed, "--"},
        {"sizes of every length", 0x01234567, entry(123'456'789, 1'234'567'890, 0x00, 0, 0, 99),
         CopyState::wins, "--"},
    };
}

// Names of every length around the blocks that pieces are copied in, and a name that came
// escaped.
const std::vector<std::string> kNames{
    "a.qra",
    "content_00000.q",
    "content_00000.qr",
    "content_00000.qra",
    "bad\\x0Aname.qra",
    std::string(100, 'n') + ".qra",
};

TEST(ListingRowText, WritesTheRowThatTheColumnsLayOut) {
    // The three switches give eight layouts, and each is tried with 8 cases times 6 names, 48
    // rows.
    for (const bool all : {false, true})
        for (const bool long_rows : {false, true})
            for (const bool human : {false, true}) {
                // The width is one more than the length of "eor/cell", so the label needs padding
                // in every row.
                const ListingColumns columns{9, all, long_rows, human};
                ListingRowText text(columns, kNames);
                text.start_namespace("eor/cell");
                for (const RowCase& c : row_cases())
                    for (std::size_t archive = 0; archive < kNames.size(); ++archive) {
                        // The archive index selects the name from kNames. The second field is not
                        // part of the expected row.
                        const ArchiveCopy copy{archive, 0, c.entry, c.state};
                        // Exactly the room asked for: the sanitizers catch a write past it.
                        std::vector<char> buffer(text.room());
                        // The returned pointer marks the end of the row; the string below is built
                        // from the range, so no terminating zero is needed.
                        char* end = text.write(buffer.data(), c.id, copy);
                        EXPECT_EQ(
                            std::string(buffer.data(), end),
                            expected_row(columns, "eor/cell", c.id, copy, c.flags, kNames[archive]))
                            << c.what << ", archive " << archive << ", all " << all << ", long "
                            << long_rows << ", human " << human;
                    }
            }
}

// The label column is as wide as the widest label; a namespace's label replaces the one
// before it, whichever is longer.
TEST(ListingRowText, PadsEachNamespaceLabelToTheColumn) {
    const std::string longest(40, 'x');
    // The width equals the longest label's 40 characters, so that label gets no padding at all.
    const ListingColumns columns{longest.size(), true, false, false};
    ListingRowText text(columns, kNames);
    // Element 1 is the "largest values" case, which is why the expected flags below are "cf";
    // reordering row_cases would break that. The state is set here and not taken from the case.
    const ArchiveCopy copy{3, 0, row_cases()[1].entry, CopyState::wins};
    // The one-letter label follows the 40-character one, so characters left over from the longer
    // label would show up in its row. The empty label must still give a column of 40 spaces.
    for (const std::string& label : {std::string("eor/cell"), longest, std::string("a"),
                                     std::string(16, 'y'), std::string()}) {
        // One text object serves all the labels while the buffer is new each time, so anything
        // left from an earlier label can come only from the object itself.
        text.start_namespace(label);
        std::vector<char> buffer(text.room());
        char* end = text.write(buffer.data(), 1, copy);
        EXPECT_EQ(std::string(buffer.data(), end),
                  expected_row(columns, label, 1, copy, "cf", kNames[3]))
            << label;
    }
}

// Rows written one after the other: each ends where the next begins, whatever the previous
// one wrote past its end.
TEST(ListingRowText, RowsFollowEachOtherInOneBuffer) {
    const ListingColumns columns{9, true, true, false};
    ListingRowText text(columns, kNames);
    text.start_namespace("eor/text");
    // This is 48 times the room for one row. As long as no row is longer than that, even the last
    // write starts with a full row's room ahead of it.
    std::vector<char> buffer(row_cases().size() * kNames.size() * text.room());
    char* at = buffer.data();
    std::string expected;
    for (const RowCase& c : row_cases())
        for (std::size_t archive = 0; archive < kNames.size(); ++archive) {
            const ArchiveCopy copy{archive, 0, c.entry, c.state};
            // The next row starts exactly at the returned end, so bytes written beyond it are
            // overwritten.
            at = text.write(at, c.id, copy);
            expected += expected_row(columns, "eor/text", c.id, copy, c.flags, kNames[archive]);
        }
    // Comparing once after all the writes also shows a row damaged by a later one. The range stops
    // at the last row's end, leaving out whatever lies behind it.
    EXPECT_EQ(std::string(buffer.data(), at), expected);
}

} // namespace
} // namespace quellmar::tools
