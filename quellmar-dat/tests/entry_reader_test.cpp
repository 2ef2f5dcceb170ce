// SPDX-License-Identifier: MIT
// An entry's data read a window at a time: the same bytes and the same errors as a whole
// reading, before anything is allocated for what the entry claims.
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_check.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "read/decode_budget.hpp"

#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using Outcome = EntryReader::Outcome;

constexpr std::uint32_t kId = 0x0D000001;
constexpr std::uint32_t kMostBytes = 0xFFFFFFFF;

Bytes sample(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 11 & 0x3F);
    return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes cut(Bytes bytes, std::size_t less) {
    bytes.resize(bytes.size() - less);
    return bytes;
}

// An empty skippable frame: 8 bytes that a decoder passes over.
const Bytes kSkippable{0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0};

const Bytes kData = sample((std::size_t{3} << 18) + 5); // three windows and a bit
const Bytes kSmall = sample(444);

QraTestEntry frame_entry(Bytes frame, std::uint64_t size) {
    return {.file_id = kId,
            .compressed = true,
            .payload = std::move(frame),
            .size = static_cast<std::uint32_t>(size)};
}

struct ReaderCase {
    const char* name;
    QraTestEntry entry;
    EntryReader::Form form = EntryReader::Form::data;
    std::variant<Bytes, std::string> expected; // the data, or the error text
    Outcome outcome = Outcome::whole;
    // The bytes that zstd decodes (none when the headers already tell), when known.
    std::optional<std::uint64_t> decompressed = 0;
    std::uint64_t got = 0; // with Outcome::other_size: the bytes that the data holds
    std::optional<std::size_t> file_size = std::nullopt;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kDamaged = "Failed to recover compressed file 0D000001";

std::string mismatch(std::uint64_t expected, std::uint64_t got) {
    return "Corruption detected: Decompressed size mismatch for 0x0D000001: expected " +
           std::to_string(expected) + ", got " + std::to_string(got);
}

const ReaderCase kReaderCases[] = {
    {"frame_that_states_its_size", frame_entry(test_support::zstd_compress(kData), kData.size()),
     EntryReader::Form::data, kData, Outcome::whole, kData.size()},
    {"frame_that_states_no_size",
     frame_entry(test_support::zstd_compress_unsized(kData), kData.size()), EntryReader::Form::data,
     kData, Outcome::whole, kData.size()},
    {"frame_that_states_fewer_bytes_than_claimed",
     frame_entry(test_support::zstd_compress(kSmall), kMostBytes), EntryReader::Form::data,
     mismatch(kMostBytes, kSmall.size()), Outcome::other_size, 0, kSmall.size()},
    {"frame_that_states_no_size_and_gives_fewer",
     frame_entry(test_support::zstd_compress_unsized(kSmall), kMostBytes), EntryReader::Form::data,
     mismatch(kMostBytes, kSmall.size()), Outcome::other_size, kSmall.size(), kSmall.size()},
    {"frame_that_states_more_bytes_than_claimed",
     frame_entry(test_support::zstd_compress(kData), 99), EntryReader::Form::data, kDamaged,
     Outcome::damaged, 0},
    {"frame_that_states_no_size_and_gives_more",
     frame_entry(test_support::zstd_compress_unsized(kSmall), 99), EntryReader::Form::data,
     kDamaged, Outcome::damaged, 100},
    {"frame_cut_short",
     frame_entry(cut(test_support::zstd_compress_unsized(kData), 3), kData.size()),
     EntryReader::Form::data, kDamaged, Outcome::damaged, std::nullopt},
    {"skippable_frames_around_the_frame",
     frame_entry(joined({kSkippable, test_support::zstd_compress(kSmall), kSkippable}),
                 kSmall.size()),
     EntryReader::Form::data, kSmall, Outcome::whole, kSmall.size()},
    {"two_frames",
     frame_entry(
         joined({test_support::zstd_compress_unsized(kData), test_support::zstd_compress(kSmall)}),
         kData.size() + kSmall.size()),
     EntryReader::Form::data, joined({kData, kSmall}), Outcome::whole,
     kData.size() + kSmall.size()},
    {"no_zstd_frame", frame_entry(bytes_of("not a zstd frame"), 16), EntryReader::Form::data,
     kDamaged, Outcome::damaged, 0},
    {"empty_payload_of_no_bytes", frame_entry(Bytes{}, 0), EntryReader::Form::data, Bytes{},
     Outcome::whole, 0},
    {"empty_payload_that_claims_bytes", frame_entry(Bytes{}, 10), EntryReader::Form::data,
     mismatch(10, 0), Outcome::other_size, 0},
    {"stored_entry_whose_size_is_not_consulted",
     {.file_id = kId, .data = kData, .size = 5},
     EntryReader::Form::data,
     kData,
     Outcome::whole,
     0},
    {"payload_of_a_compressed_entry", frame_entry(test_support::zstd_compress(kSmall), kMostBytes),
     EntryReader::Form::payload, test_support::zstd_compress(kSmall), Outcome::whole, 0},
    {"payload_past_the_end_of_the_file",
     {.file_id = kId, .data = kSmall, .offset = 100000},
     EntryReader::Form::data,
     "Corruption detected: Entry range out of bounds for 0x0D000001: offset 100000 + "
     "comp_size 444 > file_len 2000",
     Outcome::unreadable,
     0,
     0,
     2000},
};

// Everything that `reader` hands over, or its error, checking that no piece is too large.
std::variant<Bytes, std::string> read_all(EntryReader& reader) {
    Bytes all;
    for (;;) {
        auto piece = reader.next();
        if (!piece)
            return piece.error().text();
        if (piece->empty())
            return all;
        EXPECT_LE(piece->size(), EntryReader::kWindow);
        all.insert(all.end(), piece->begin(), piece->end());
    }
}

class EntryReading : public testing::TestWithParam<ReaderCase> {};

TEST_P(EntryReading, GivesWhatAWholeReadingGives) {
    const ReaderCase& c = GetParam();
    auto archive = test_support::open_in_memory(QraBuilder{
        .namespaces = {{.label = "eor/cell", .entries = {c.entry}}}, .file_size = c.file_size}
                                                    .build());
    ASSERT_TRUE(archive) << archive.error().text();
    const QraEntry entry = *archive->find_entry_in_namespace("eor/cell", kId);

    EntryReader reader;
    reader.start(*archive, entry, c.form);
    const auto got = read_all(reader);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(reader.outcome(), c.outcome);
    if (c.outcome == Outcome::other_size) {
        EXPECT_EQ(reader.produced(), c.got);
    }
    if (c.decompressed) {
        EXPECT_EQ(reader.decompressed(), *c.decompressed);
    }
    // Asked again after the end, the same.
    const auto again = reader.next();
    EXPECT_EQ(again.has_value(), std::holds_alternative<Bytes>(c.expected));

    // A whole reading, which builds on it, gives the same bytes or the same text.
    const auto whole = c.form == EntryReader::Form::data ? archive->read_entry_data(entry)
                                                         : archive->read_entry_payload(entry);
    if (whole)
        EXPECT_EQ(got, (std::variant<Bytes, std::string>(test_support::bytes_of(*whole))));
    else
        EXPECT_EQ(got, (std::variant<Bytes, std::string>(whole.error().text())));

    // The same from the stored bytes in memory, but for a payload that lies outside the file.
    if (c.outcome != Outcome::unreadable && c.form == EntryReader::Form::data) {
        const Bytes stored = test_support::bytes_of(*archive->read_entry_payload(entry));
        reader.start(stored, entry);
        EXPECT_EQ(read_all(reader), c.expected);
        EXPECT_EQ(reader.outcome(), c.outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryReading, testing::ValuesIn(kReaderCases),
                         test_support::CaseName());

// A frame that states another size than its entry's is found from its header: no byte of it
// is decoded, whatever the entry claims.
TEST(EntryReading, ReadsOnlyTheStartOfAPayloadWhoseHeaderDisagrees) {
    const Bytes frame = test_support::zstd_frame_of_zeros(std::uint64_t{1} << 30);
    auto [source, state] = test_support::memory_source(QraBuilder{
        .namespaces = {{.label = "eor/cell", .entries = {frame_entry(frame, kMostBytes)}}}}
                                                           .build());
    auto archive = QraReader::from_source(std::move(source));
    ASSERT_TRUE(archive);
    const QraEntry entry = *archive->find_entry_in_namespace("eor/cell", kId);
    state->reads.clear();

    EntryReader reader;
    reader.start(*archive, entry);
    const auto piece = reader.next();
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().text(), mismatch(kMostBytes, std::uint64_t{1} << 30));
    EXPECT_EQ(reader.decompressed(), 0u);
    EXPECT_EQ(state->reads, (std::vector<test_support::SourceRead>{{entry.offset, frame.size()}}));
}

// 256 MiB of data from a frame of a few kilobytes, decoded in windows: every byte is handed
// over, and each piece is one window.
TEST(EntryReading, DecodesHundredsOfMegabytesAWindowAtATime) {
    constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
    for (const bool stated : {true, false}) {
        SCOPED_TRACE(stated ? "stated" : "unsized");
        auto archive = test_support::open_in_memory(QraBuilder{
            .namespaces = {
                {.label = "eor/cell",
                 .entries = {frame_entry(test_support::zstd_frame_of_zeros(kSize, stated),
                                         static_cast<std::uint32_t>(
                                             kSize))}}}}.build());
        ASSERT_TRUE(archive);
        EntryReader reader;
        reader.start(*archive, *archive->find_entry_in_namespace("eor/cell", kId));
        std::uint64_t total = 0;
        bool zeros = true;
        for (auto piece = reader.next(); piece && !piece->empty(); piece = reader.next()) {
            ASSERT_EQ(piece->size(), EntryReader::kWindow);
            zeros = zeros && piece->front() == 0 && piece->back() == 0;
            total += piece->size();
        }
        EXPECT_EQ(reader.outcome(), Outcome::whole);
        EXPECT_EQ(total, kSize);
        EXPECT_TRUE(zeros);
    }
}

// The check of one payload, on its own: the finding's text for each entry that shares it.
TEST(PayloadCheck, GivesEachEntryItsOwnFinding) {
    const Bytes frame = test_support::zstd_compress(kSmall);
    PayloadChecker checker;
    const QraEntry sized{.file_id = 1,
                         .size = 444,
                         .comp_size = static_cast<std::uint32_t>(frame.size()),
                         .flags = QraEntry::kCompressed};
    EXPECT_EQ(checker.check(frame, sized).value(), std::nullopt);
    EXPECT_EQ(checker.last_decompressed(), 444u);

    QraEntry claims_more = sized;
    claims_more.size = 1000;
    const auto verdict = checker.verdict(frame, claims_more);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, Outcome::other_size);
    EXPECT_EQ(verdict->produced, 444u);
    QraEntry other = claims_more;
    other.file_id = 0x0D000009;
    EXPECT_EQ(verdict->text_for(other),
              "Corruption detected: Decompressed size mismatch for 0x0D000009: expected 1000, "
              "got 444");

    QraEntry claims_less = sized;
    claims_less.size = 10;
    EXPECT_EQ(checker.check(frame, claims_less).value(),
              std::optional<std::string>("Failed to recover compressed file 00000001: the frame "
                                         "headers state more bytes than the entry holds"));
}

// The budget that the decoders of all threads share.
TEST(DecodeBudget, ALeaseWaitsUntilItFitsOrNothingElseIsHeld) {
    DecodeBudget budget(100);
    auto first = budget.acquire(60);
    std::atomic<bool> second_held{false};
    std::thread other([&] {
        auto second = budget.acquire(60); // does not fit beside the first
        second_held = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_held);
    EXPECT_EQ(budget.held(), 60u);
    first.reset();
    other.join();
    EXPECT_TRUE(second_held);
    EXPECT_EQ(budget.held(), 0u);

    // More than the whole budget is had alone.
    auto large = budget.acquire(1000);
    EXPECT_EQ(budget.held(), 1000u);
    // A thread that holds a lease gets another at once: it never waits for itself.
    auto beside = budget.acquire(50);
    EXPECT_EQ(budget.held(), 1050u);
}

} // namespace
} // namespace quellmar::dat
