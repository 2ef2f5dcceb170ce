// SPDX-License-Identifier: MIT
// Entries whose stored form the caller decides: a zstd frame from a file that holds it as an
// archive stores it, written as it is and checked against the size recorded for it; or data
// compressed whatever compression gains.

#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "written_archive.hpp"

#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace quellmar::dat {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::zstd_compress;
using testing_fixture::Bytes;
using testing_fixture::check_findings;
using testing_fixture::file_bytes;
using testing_fixture::names_in;
using testing_fixture::sample_data;

TEST(QraWriterFrames, AFrameIsStoredAsItIsAndServesItsData) {
    const TempDir dir;
    const Bytes text = sample_data(1, 5000, true);
    const Bytes noise = sample_data(2, 300, false); // its frame is larger than the data
    const Bytes text_frame = zstd_compress(text);
    const Bytes noise_frame = zstd_compress(noise);
    const Bytes empty_frame = zstd_compress(Bytes{});
    ASSERT_GT(noise_frame.size(), noise.size());
    QraWriter writer({.jobs = 3});
    ASSERT_TRUE(writer.add_compressed_file("eor/portal", 1, dir.write("text", text_frame),
                                           static_cast<std::uint32_t>(text.size()),
                                           {.fallback = true, .type_id = 7, .storage_id = 2}));
    ASSERT_TRUE(writer.add_compressed_file("eor/portal", 2, dir.write("noise", noise_frame),
                                           static_cast<std::uint32_t>(noise.size())));
    ASSERT_TRUE(writer.add_compressed_file("eor/portal", 3, dir.write("empty", empty_frame), 0));
    // The same frame twice is stored once; the same data as plain bytes is not shared with it.
    ASSERT_TRUE(writer.add_compressed_file("eor/cell", 1, dir.write("again", text_frame),
                                           static_cast<std::uint32_t>(text.size())));
    ASSERT_TRUE(writer.add("eor/cell", 2, platform::ByteBuffer::copy_of(text_frame),
                           {.zstd_level = std::nullopt}));
    const fs::path target = dir.path() / "out.qra";
    auto totals = writer.finish(target);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->payloads, 4u);
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});

    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader) << reader.error().text();
    const auto expect_entry = [&](std::string_view label, std::uint32_t id, const Bytes& data,
                                  const Bytes& frame) {
        SCOPED_TRACE(std::string(label) + " " + std::to_string(id));
        auto entry = reader->find_entry_in_namespace(label, id);
        ASSERT_TRUE(entry) << entry.error().text();
        EXPECT_TRUE(entry->compressed());
        EXPECT_EQ(entry->size, data.size());
        auto payload = reader->read_entry_payload(*entry);
        ASSERT_TRUE(payload) << payload.error().text();
        EXPECT_EQ(Bytes(payload->span().begin(), payload->span().end()), frame);
        auto served = reader->read_entry_data(*entry);
        ASSERT_TRUE(served) << served.error().text();
        EXPECT_EQ(Bytes(served->span().begin(), served->span().end()), data);
    };
    expect_entry("eor/portal", 1, text, text_frame);
    expect_entry("eor/portal", 2, noise, noise_frame);
    expect_entry("eor/portal", 3, Bytes{}, empty_frame);
    expect_entry("eor/cell", 1, text, text_frame);
    const auto first = reader->find_entry_in_namespace("eor/portal", 1);
    EXPECT_TRUE(first->fallback());
    EXPECT_EQ(first->type_id, 7u);
    EXPECT_EQ(first->storage_id, 2u);
    EXPECT_EQ(reader->find_entry_in_namespace("eor/cell", 1)->offset, first->offset);
    const auto plain = reader->find_entry_in_namespace("eor/cell", 2);
    EXPECT_FALSE(plain->compressed());
    EXPECT_NE(plain->offset, first->offset);
}

// Compressed whenever asked to, even when the frame is larger than the data or the data is
// empty; without a level, stored as it is all the same.
TEST(QraWriterFrames, AlwaysCompressKeepsTheCompressedFlagWhateverItCosts) {
    const TempDir dir;
    const Bytes noise = sample_data(2, 300, false);
    const Bytes text = sample_data(1, 5000, true);
    QraWriter writer({.jobs = 2});
    const QraEntryOptions always{.zstd_level = 19, .always_compress = true};
    ASSERT_TRUE(writer.add("a", 1, platform::ByteBuffer::copy_of(noise), always));
    ASSERT_TRUE(writer.add("a", 2, platform::ByteBuffer{}, always));
    ASSERT_TRUE(writer.add_file("a", 3, dir.write("text", text), always));
    ASSERT_TRUE(writer.add("a", 4, platform::ByteBuffer::copy_of(noise), {.zstd_level = 19}));
    ASSERT_TRUE(writer.add("a", 5, platform::ByteBuffer::copy_of(noise),
                           {.zstd_level = std::nullopt, .always_compress = true}));
    const fs::path target = dir.path() / "out.qra";
    auto totals = writer.finish(target);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader) << reader.error().text();
    const std::vector<std::tuple<std::uint32_t, Bytes, bool>> expected = {{1, noise, true},
                                                                          {2, Bytes{}, true},
                                                                          {3, text, true},
                                                                          {4, noise, false},
                                                                          {5, noise, false}};
    for (const auto& [id, data, compressed] : expected) {
        SCOPED_TRACE(id);
        auto entry = reader->find_entry_in_namespace("a", id);
        ASSERT_TRUE(entry) << entry.error().text();
        EXPECT_EQ(entry->compressed(), compressed);
        auto served = reader->read_entry_data(*entry);
        ASSERT_TRUE(served) << served.error().text();
        EXPECT_EQ(Bytes(served->span().begin(), served->span().end()), data);
    }
    EXPECT_GT(reader->find_entry_in_namespace("a", 1)->comp_size, noise.size());
}

// A file that does not hold a frame of the recorded size fails the write naming it, on any
// thread, and leaves no archive.
struct BadFrame {
    const char* name;
    Bytes bytes;
    std::uint32_t size;
};

class QraWriterRefusesAFrame : public testing::TestWithParam<BadFrame> {};

TEST_P(QraWriterRefusesAFrame, NamingItsFileAndWritingNothing) {
    const TempDir dir;
    QraWriter writer({.jobs = 3});
    for (std::uint32_t id = 0; id < 12; ++id)
        ASSERT_TRUE(writer.add("eor/portal", id,
                               platform::ByteBuffer::copy_of(sample_data(id, 4000, true))));
    const fs::path source = dir.write("frame", GetParam().bytes);
    ASSERT_TRUE(writer.add_compressed_file("eor/portal", 5000, source, GetParam().size));
    auto finished = writer.finish(dir.path() / "out.qra");
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(),
              "Other error: " + source.native() + " is not a zstd frame of the " +
                  std::to_string(GetParam().size) + " bytes that its entry records");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"frame"});
}

Bytes truncated(Bytes bytes) {
    bytes.resize(bytes.size() - 3);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QraWriterRefusesAFrame,
    testing::Values(BadFrame{"Truncated", truncated(zstd_compress(sample_data(3, 2000, true))),
                             2000},
                    BadFrame{"ShorterData", zstd_compress(sample_data(3, 1999, true)), 2000},
                    BadFrame{"LongerData", zstd_compress(sample_data(3, 2001, true)), 2000},
                    BadFrame{"NotAFrame", sample_data(3, 2000, true), 2000},
                    BadFrame{"EmptyFile", Bytes{}, 10}),
    test_support::CaseName{});

} // namespace
} // namespace quellmar::dat
