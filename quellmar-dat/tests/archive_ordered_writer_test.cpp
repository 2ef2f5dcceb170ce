// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_ordered_writer.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "written_archive.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

namespace fs = std::filesystem;
using test_support::QraBuilder;
using test_support::TempDir;
using testing_fixture::Bytes;
using testing_fixture::check_findings;
using testing_fixture::file_bytes;
using testing_fixture::names_in;
using testing_fixture::sample_data;

// Checks that an archive put together in one pass from payloads already stored in other archives
// comes out right, or not at all. Helpers build small source archives in a temporary directory and
// open them behind shared pointers; an entry looked up there, paired with its archive, is handed
// to the ordered writer under a new key. Any namespaces to declare come first, entries follow in
// index order, and finish() ends the run. Successful runs are judged by their totals, the
// checker's findings or a byte comparison with the writer that takes any order; failed runs must
// leave no new file behind.
std::shared_ptr<const QraReader> open_shared(const fs::path& path) {
    auto opened = QraReader::open(path);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::make_shared<const QraReader>(std::move(*opened));
}

// Two archives whose entries point into shared payloads: compressed and stored, a fallback
// copy, carried fields.
struct Sources {
    // Both archives are held by shared pointer because a stored copy carries its archive along
    // with the entry, and several copies point into the same one.
    std::shared_ptr<const QraReader> first;
    std::shared_ptr<const QraReader> second;
};

// Entry 9 of first.qra is not copied by any test here, so its 300 bytes must not turn up among the
// three payloads the tests count.
Sources write_sources(const TempDir& dir) {
    const Bytes text = sample_data(1, 4000, true);
    // Entry 2 adds no bytes of its own and has to state the place and length of entry 1's frame by
    // hand. Compressing the same text again gives that length, which holds only while
    // zstd_compress yields the very frame the builder writes for entry 1.
    const std::uint32_t frame_size =
        static_cast<std::uint32_t>(test_support::zstd_compress(text).size());
    dir.write(
        "first.qra",
        QraBuilder{.namespaces = {{.label = "eor/cell",
                                   .entries = {{.file_id = 1, .data = text, .compressed = true},
                                               // The payload of id 1 again.
                                               {.file_id = 2,
                                                .data = text,
                                                .compressed = true,
                                                .fallback = true,
                                                .payload = Bytes{},
                                                .offset = 24,
                                                .comp_size = frame_size},
                                               {.file_id = 9, .data = sample_data(2, 300, false)}}},
                                  {.label = "eor/text",
                                   .entries = {{.file_id = 5, .data = sample_data(3, 50, false)}}}}}
            .build());
    dir.write("second.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {{.file_id = 3,
                                                      .data = sample_data(4, 2000, true),
                                                      .compressed = true}}}}}
                  .build());
    return {open_shared(dir.path() / "first.qra"), open_shared(dir.path() / "second.qra")};
}

// One row of work for a writer: label and file_id are the key in the new archive, while source_id
// is the id inside the archive copied from. The two ids may differ, as when cell 10 takes its
// bytes from source entry 1.
struct Copy {
    std::string label;
    std::uint32_t file_id;
    std::shared_ptr<const QraReader> archive;
    std::uint32_t source_id;
    QraEntryOptions options;
};

// In index order, as a listing yields them; the second copy of first.qra's cell 1 shares its
// payload.
std::vector<Copy> copies_in_order(const Sources& sources) {
    // The order is by label and then by numeric id, so 10 follows 3; moving a row would make the
    // ordered writer refuse it. Three rows rest on the one frame in first.qra and the other two
    // bring a payload each, which gives the count of three. Other tests take element 0 as a sound
    // compressed payload, so it has to stay first.
    return {
        {"eor/cell", 1, sources.first, 1, {.type_id = 7}},
        {"eor/cell", 2, sources.first, 2, {.fallback = true, .storage_id = 3}},
        {"eor/cell", 3, sources.second, 3, {}},
        {"eor/cell", 10, sources.first, 1, {}},
        {"eor/text", 5, sources.first, 5, {}},
    };
}

// The source label is worked out from the source id, not from the label in the new archive: 5 is
// the only id in the rows that lives in eor/text. The lookup result is dereferenced at once, so a
// new row must name an entry that exists in its archive under the label chosen here.
QraStoredCopy stored(const Copy& copy) {
    const std::string source_label = copy.source_id == 5 ? "eor/text" : "eor/cell";
    return {copy.archive, *copy.archive->find_entry_in_namespace(source_label, copy.source_id)};
}

// The same copies through the writer that takes entries in any order give the same bytes: one
// layout, whichever writer made it.
TEST(QraOrderedWriter, WritesWhatTheWriterOfAnyOrderWritesAndTheCheckPasses) {
    const TempDir dir;
    const Sources sources = write_sources(dir);
    const fs::path ordered_path = dir.path() / "ordered.qra";
    // The writer gets a pointer to these counters, so they are declared ahead of it and outlive
    // it.
    platform::ProgressCounters progress;
    auto ordered = QraOrderedWriter::create(ordered_path, &progress);
    ASSERT_TRUE(ordered) << ordered.error().text();
    QraWriter any_order;
    // Declared against sorted order, and eor/sound never receives an entry. Declaration order must
    // therefore not reach the file, and an empty namespace must not be lost.
    for (const char* label : {"eor/sound", "eor/cell"}) {
        ASSERT_TRUE(ordered->declare_namespace(label));
        ASSERT_TRUE(any_order.declare_namespace(label));
    }
    for (const Copy& copy : copies_in_order(sources)) {
        ASSERT_TRUE(ordered->add_stored(copy.label, copy.file_id, stored(copy), copy.options));
        ASSERT_TRUE(any_order.add_stored(copy.label, copy.file_id, stored(copy), copy.options));
    }
    auto totals = ordered->finish();
    ASSERT_TRUE(totals) << totals.error().text();
    ASSERT_TRUE(any_order.finish(dir.path() / "any.qra"));
    // Equal bytes cover every field of the index at once, including the type id 7 that is not
    // looked at separately below.
    EXPECT_EQ(file_bytes(ordered_path), file_bytes(dir.path() / "any.qra"));
    EXPECT_EQ(check_findings(ordered_path), std::vector<std::string>{});
    EXPECT_EQ(totals->entries, 5u);
    EXPECT_EQ(totals->payloads, 3u); // cell 1, 2 and 10 share one
    EXPECT_EQ(totals->archive_bytes, fs::file_size(ordered_path));
    EXPECT_EQ(platform::snapshot(progress).bytes_done, totals->payload_bytes);

    auto reader = QraReader::open(ordered_path);
    ASSERT_TRUE(reader);
    std::vector<std::string> labels;
    for (const NamespaceSpan& span : reader->namespace_spans())
        labels.emplace_back(span.namespace_.as_str());
    // eor/sound is listed because it was declared, though it is empty; eor/text is listed because
    // an entry arrived under it, though it was not declared.
    EXPECT_EQ(labels, (std::vector<std::string>{"eor/cell", "eor/sound", "eor/text"}));
    const QraEntry ten = *reader->find_entry_in_namespace("eor/cell", 10);
    // Equal offsets show that the new entry points at the payload already written for cell 1,
    // where equal data alone would also fit a second copy of it.
    EXPECT_EQ(ten.offset, reader->find_entry_in_namespace("eor/cell", 1)->offset);
    EXPECT_TRUE(ten.compressed());
    EXPECT_TRUE(reader->find_entry_in_namespace("eor/cell", 2)->fallback());
    // The source entry was built without a storage id, so the 3 can only come from the options
    // passed with the copy.
    EXPECT_EQ(reader->find_entry_in_namespace("eor/cell", 2)->storage_id, 3u);
    auto data = reader->get_file_by_key({"eor/cell", 10});
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), sample_data(1, 4000, true));
}

// The payloads go from file to file in the kernel where it copies them, and are read and
// written where it does not: the same bytes either way.
TEST(QraOrderedWriter, WritesTheSameBytesWhereTheKernelDoesNotCopy) {
    const TempDir dir;
    const Sources sources = write_sources(dir);
    for (const bool refused : {false, true}) {
        // The first pass leaves copied.qra and the second read.qra, so both results are still
        // there to compare after the loop.
        const fs::path path = dir.path() / (refused ? "read.qra" : "copied.qra");
        // This is a static switch and not a setting of one writer, so it is set before the writer
        // is created and has to be put back by hand.
        platform::OutputFile::refuse_kernel_copies_for_tests(refused);
        auto ordered = QraOrderedWriter::create(path);
        ASSERT_TRUE(ordered) << ordered.error().text();
        ASSERT_TRUE(ordered->declare_namespace("eor/cell"));
        for (const Copy& copy : copies_in_order(sources))
            ASSERT_TRUE(ordered->add_stored(copy.label, copy.file_id, stored(copy), copy.options));
        auto totals = ordered->finish();
        // Put back before the totals are asserted: a failed ASSERT returns from the test at once
        // and would leave the refusal on for whatever runs next.
        platform::OutputFile::refuse_kernel_copies_for_tests(false);
        ASSERT_TRUE(totals) << totals.error().text();
        EXPECT_EQ(totals->payloads, 3u);
        EXPECT_EQ(check_findings(path), std::vector<std::string>{});
    }
    QraWriter any_order;
    ASSERT_TRUE(any_order.declare_namespace("eor/cell"));
    for (const Copy& copy : copies_in_order(sources))
        ASSERT_TRUE(any_order.add_stored(copy.label, copy.file_id, stored(copy), copy.options));
    ASSERT_TRUE(any_order.finish(dir.path() / "any.qra"));
    // Both files are held against a third, made by the other writer. That makes them equal to each
    // other and also rules out that both are wrong in the same way.
    EXPECT_EQ(file_bytes(dir.path() / "copied.qra"), file_bytes(dir.path() / "any.qra"));
    EXPECT_EQ(file_bytes(dir.path() / "read.qra"), file_bytes(dir.path() / "any.qra"));
}

// Past the point where the index records no longer fit in one piece of memory, they still
// come back whole from the scratch file.
TEST(QraOrderedWriter, AnIndexLargerThanItsBufferIsWrittenWhole) {
    const TempDir dir;
    const Sources sources = write_sources(dir);
    const QraStoredCopy copy = stored(copies_in_order(sources)[0]);
    auto writer = QraOrderedWriter::create(dir.path() / "many.qra");
    ASSERT_TRUE(writer);
    // 2.4 MB over 40000 entries is 60 bytes a record. A much smaller count could let the index fit
    // in its buffer, and the scratch file would then go untested.
    constexpr std::uint32_t kEntries = 40000; // 2.4 MB of records
    // The ids run 0, 3, 6 up to 119997, rising as the writer demands. Every entry takes the same
    // stored copy, so the payload part stays tiny and only the index grows.
    for (std::uint32_t id = 0; id < kEntries; ++id)
        ASSERT_TRUE(writer->add_stored("eor/cell", id * 3, copy));
    auto totals = writer->finish();
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->payloads, 1u);
    EXPECT_EQ(check_findings(dir.path() / "many.qra"), std::vector<std::string>{});
    auto reader = QraReader::open(dir.path() / "many.qra");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->header().entry_count, kEntries);
    // The last id written, 39999 * 3 = 119997; it would be missing if the tail of the index were
    // lost on its way back.
    EXPECT_TRUE(reader->find_entry_in_namespace("eor/cell", (kEntries - 1) * 3));
    // The scratch file must not show up beside the archive once finish() has succeeded.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"first.qra", "many.qra", "second.qra"}));
}

// The add function gets a writer that has already taken eor/cell:5, together with a copy that is
// good in itself, and makes the one call that must fail. The error is compared as whole text, so a
// change of wording in the library has to be repeated here.
struct RefusedCase {
    const char* name;
    std::function<DatResult<void>(QraOrderedWriter&, const QraStoredCopy&)> add;
    std::string error;
};

// GoogleTest finds this overload by argument lookup and prints the case name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class QraOrderedWriterRefuses : public testing::TestWithParam<RefusedCase> {};

// After eor/cell:5 the writer refuses what cannot follow it, naming it; a refused writer writes
// nothing, and the target stays as it was.
TEST_P(QraOrderedWriterRefuses, AnEntryThatCannotComeNext) {
    const TempDir dir;
    const Sources sources = write_sources(dir);
    const QraStoredCopy copy = stored(copies_in_order(sources)[0]);
    // The target exists beforehand with known content, so a writer that truncated or replaced it
    // too early would be noticed.
    const fs::path target = dir.write("out.qra", Bytes{'o', 'l', 'd'});
    auto writer = QraOrderedWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_stored("eor/cell", 5, copy));
    auto added = GetParam().add(*writer, copy);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), GetParam().error);
    // The failed add has already spent the writer. finish() must report that and not put an
    // archive holding only entry 5 in place of the target.
    auto finished = writer->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(),
              "Other error: the archive writer was spent by an earlier failure or by finish()");
    EXPECT_EQ(file_bytes(target), (Bytes{'o', 'l', 'd'}));
    // The writer is still in scope here, so the directory has to be free of leftovers without
    // waiting for its destructor.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"first.qra", "out.qra", "second.qra"}));
}

// Each case breaks a single rule and keeps to the others, so the error can only come from the
// check it is named after.
INSTANTIATE_TEST_SUITE_P(
    Cases, QraOrderedWriterRefuses,
    testing::Values(
        RefusedCase{"TheSameKey",
                    [](QraOrderedWriter& w, const QraStoredCopy& c) {
                        return w.add_stored("eor/cell", 5, c);
                    },
                    "Duplicate namespaced file eor/cell:00000005 detected"},
        RefusedCase{"AnEarlierId",
                    [](QraOrderedWriter& w, const QraStoredCopy& c) {
                        // Equal labels leave the decision to the id, and 4 is below the 5 already
                        // written.
                        return w.add_stored("eor/cell", 4, c);
                    },
                    "Other error: entry eor/cell:0x00000004 comes after eor/cell:0x00000005, "
                    "not in index order"},
        RefusedCase{"AnEarlierNamespace",
                    [](QraOrderedWriter& w, const QraStoredCopy& c) {
                        // The label is compared before the id: eor/ant sorts ahead of eor/cell, so
                        // the higher id 9 does not help.
                        return w.add_stored("eor/ant", 9, c);
                    },
                    "Other error: entry eor/ant:0x00000009 comes after eor/cell:0x00000005, not "
                    "in index order"},
        RefusedCase{"AnIdOf33Bits",
                    [](QraOrderedWriter& w, const QraStoredCopy& c) {
                        // 1 << 32 is 4294967296, one more than 32 bits can hold. Cut down to 32
                        // bits it would become id 0, so the refusal has to look at the full 64-bit
                        // value.
                        return w.add_stored("eor/cell", std::uint64_t{1} << 32, c);
                    },
                    "Other error: file id 4294967296 of an entry in eor/cell does not fit in 32 "
                    "bits"},
        RefusedCase{"ALabelOf33Bytes",
                    [](QraOrderedWriter& w, const QraStoredCopy& c) {
                        // A label of 33 times z sorts after eor/cell, so the order is fine and
                        // only the length, one byte over the limit of 32, is at fault.
                        return w.add_stored(std::string(33, 'z'), 1, c);
                    },
                    "Invalid namespace: namespace label '" + std::string(33, 'z') +
                        "' exceeds 32 bytes"},
        RefusedCase{"APayloadOutsideItsArchive",
                    [](QraOrderedWriter& w, const QraStoredCopy& c) {
                        QraStoredCopy beyond = c;
                        // The payload now starts exactly at the end of its archive: 731 + 33 =
                        // 764, past the file length of 731. Key 6 is in order, and the error names
                        // the source entry, 1, not the new key.
                        beyond.entry.offset = c.archive->file_len();
                        return w.add_stored("eor/cell", 6, beyond);
                    },
                    "Corruption detected: Entry range out of bounds for 0x00000001: offset 731 + "
                    "comp_size 33 > file_len 731"}),
    test_support::CaseName{});

// The archives copied from are the run's inputs: a target that is one of them, through a link
// too, is refused before anything is made.
TEST(QraOrderedWriter, ATargetThatIsAnArchiveItCopiesFromIsRefused) {
    const TempDir dir;
    const Sources sources = write_sources(dir);
    // The link's target is relative, so it resolves inside the temporary directory and reaches the
    // second archive under another name.
    fs::create_symlink("second.qra", dir.path() / "link.qra");
    const Bytes before = file_bytes(dir.path() / "second.qra");
    // The called text is what the refusal quotes, so the message tells which of the inputs the
    // target collides with.
    const platform::RunInput inputs[] = {
        {.path = dir.path() / "first.qra", .called = "the first archive"},
        {.path = dir.path() / "second.qra", .called = "the second archive"}};
    auto writer = QraOrderedWriter::create(dir.path() / "link.qra", nullptr, inputs);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind(), DatErrorKind::Refused);
    // The message gives the path as the caller wrote it, the link, and not the file it resolves
    // to.
    EXPECT_EQ(writer.error().text(), "refusing to write " + (dir.path() / "link.qra").string() +
                                         ": it is the second archive");
    EXPECT_EQ(file_bytes(dir.path() / "second.qra"), before);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"first.qra", "link.qra", "second.qra"}));
}

// No room for the payloads or the index records, whichever reaches the limit first: nothing
// is left behind.
TEST(QraOrderedWriter, AFileSizeLimitLeavesNothingBehind) {
    const TempDir dir;
    const Sources sources = write_sources(dir);
    auto writer = QraOrderedWriter::create(dir.path() / "out.qra");
    ASSERT_TRUE(writer);
    const QraStoredCopy copy = stored(copies_in_order(sources)[0]);
    std::optional<DatError> failure;
    {
        // The limit is 1 MiB, 1048576 bytes. At 60 bytes a record the index alone passes it after
        // about 17476 entries, well before the loop's 40000. The block ends the limit before the
        // expectations run.
        const test_support::ScopedFileSizeLimit limit(1 << 20);
        // The loop stops at the first failure, since a spent writer would only answer with its own
        // error and hide the first one.
        for (std::uint32_t id = 0; id < 40000 && !failure; ++id)
            if (auto added = writer->add_stored("eor/cell", id, copy); !added)
                failure = std::move(added.error());
        // Records may still be held in memory when the last add returns, so the limit can also be
        // met only in finish(); either place counts.
        if (!failure)
            if (auto finished = writer->finish(); !finished)
                failure = std::move(finished.error());
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), "IO error: File too large (os error 27)");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"first.qra", "second.qra"}));
}

} // namespace
} // namespace quellmar::dat

namespace quellmar::dat {
namespace {

// damaged.qra: a good frame (1) and a copy that shares it (5), a frame that is no frame (2), a
// frame one byte short of its size (3), stored bytes (4), and a copy of 1's frame that claims
// another size (6).
std::shared_ptr<const QraReader> write_damaged(const TempDir& dir, const Bytes& text) {
    // Entries 5 and 6 carry no payload and point at entry 1's frame by offset and length, so this
    // length has to match the frame the builder makes from the same text.
    const auto frame_size = static_cast<std::uint32_t>(test_support::zstd_compress(text).size());
    const fs::path path = dir.write(
        "damaged.qra",
        QraBuilder{
            .namespaces = {{.label = "eor/cell",
                            .entries = {{.file_id = 1, .data = text, .compressed = true},
                                        {.file_id = 2,
                                         .data = text,
                                         .compressed = true,
                                         .payload = Bytes{'n', 'o', ' ', 'f', 'r', 'a', 'm', 'e'}},
                                        {.file_id = 3,
                                         .data = text,
                                         .compressed = true,
                                         .size = static_cast<std::uint32_t>(text.size() + 1)},
                                        {.file_id = 4,
                                         .data = Bytes{'n', 'o', ' ', 'f', 'r', 'a', 'm', 'e'}},
                                        {.file_id = 5,
                                         .data = text,
                                         .compressed = true,
                                         .payload = Bytes{},
                                         .offset = 24,
                                         .comp_size = frame_size},
                                        {.file_id = 6,
                                         .data = text,
                                         .compressed = true,
                                         .payload = Bytes{},
                                         .offset = 24,
                                         .size = 10,
                                         .comp_size = frame_size}}}}}
            .build());
    return open_shared(path);
}

// The id picks an entry of damaged.qra. The error is the one expected with the check on; without
// it each of these entries is copied.
struct CheckedCopyCase {
    const char* name;
    std::uint32_t id;
    std::string error; // empty: copied
};

void PrintTo(const CheckedCopyCase& c, std::ostream* out) {
    *out << c.name;
}

class QraOrderedWriterChecks : public testing::TestWithParam<CheckedCopyCase> {};

// With the check, a payload that does not read back as its entry says fails the copy with the
// reader's error and leaves nothing; without it, the same copy is carried over as it is.
TEST_P(QraOrderedWriterChecks, EachPayloadItCopiesWhenAsked) {
    const TempDir dir;
    const Bytes text = sample_data(5, 4000, true);
    const auto source = write_damaged(dir, text);
    const fs::path target = dir.path() / "out.qra";
    // The unchecked pass comes first and shows that the very same entry can be carried over, so a
    // failure in the second pass is due to the check alone.
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        auto writer = QraOrderedWriter::create(target, {.check_payloads = check});
        ASSERT_TRUE(writer) << writer.error().text();
        // Entry 1 goes in first so that 5 and 6 meet a payload that is already written. With the
        // check on, 6 must still be refused, because it claims 10 bytes for a frame that holds
        // 4000.
        ASSERT_TRUE(writer->add_stored("eor/cell", 1,
                                       {source, *source->find_entry_in_namespace("eor/cell", 1)}));
        auto added = writer->add_stored(
            "eor/cell", GetParam().id,
            {source, *source->find_entry_in_namespace("eor/cell", GetParam().id)});
        if (!check || GetParam().error.empty()) {
            ASSERT_TRUE(added) << added.error().text();
            auto totals = writer->finish();
            ASSERT_TRUE(totals) << totals.error().text();
            // 5, and unchecked 6, share 1's payload.
            const bool shared = GetParam().id == 5 || GetParam().id == 6;
            // Sharing goes by the place in the source and not by content: entry 3 is a frame of
            // the same text as 1, yet it counts as a second payload.
            EXPECT_EQ(totals->payloads, shared ? 1u : 2u);
            // Without this the archive from the unchecked pass would still be there when the
            // checked pass lists the directory.
            fs::remove(target);
            continue;
        }
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().text(), GetParam().error);
        // The failed add alone must leave the directory clean; finish() is not called on this
        // path.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"damaged.qra"}));
    }
}

// Entries 2 and 4 hold the same eight bytes, but only 2 is marked compressed. Nothing has to be
// decompressed for 4, so it passes the check.
INSTANTIATE_TEST_SUITE_P(
    Cases, QraOrderedWriterChecks,
    testing::Values(
        CheckedCopyCase{"AFrameThatIsNone", 2, "Failed to recover compressed file 00000002"},
        CheckedCopyCase{"AFrameShortOfItsSize", 3,
                        "Corruption detected: Decompressed size mismatch for 0x00000003: "
                        "expected 4001, got 4000"},
        CheckedCopyCase{"StoredBytesAreNoFrame", 4, ""},
        CheckedCopyCase{"ASharedFrameOfTheSameSize", 5, ""},
        CheckedCopyCase{"ASharedFrameThatClaimsAnotherSize", 6,
                        "Failed to recover compressed file 00000006"}),
    test_support::CaseName{});

} // namespace
} // namespace quellmar::dat
