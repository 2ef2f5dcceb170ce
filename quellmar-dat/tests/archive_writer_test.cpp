// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_ordered_writer.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "written_archive.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quellmar::dat {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using testing_fixture::buffer_of;
using testing_fixture::Bytes;
using testing_fixture::check_findings;
using testing_fixture::file_bytes;
using testing_fixture::names_in;
using testing_fixture::sample_data;

// One entry of a test archive, given as bytes or as a file.
struct Described {
    std::string label;
    std::uint32_t file_id = 0;
    Bytes data;
    QraEntryOptions options{};
    bool from_file = false;
};

// Adds the entries in the order given; the files of file entries are written under `dir`.
void add_all(QraWriter& writer, const std::vector<Described>& entries, const TempDir& dir) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Described& entry = entries[i];
        if (entry.from_file) {
            const fs::path path = dir.write("sources/" + std::to_string(i), entry.data);
            ASSERT_TRUE(writer.add_file(entry.label, entry.file_id, path, entry.options));
        } else {
            ASSERT_TRUE(
                writer.add(entry.label, entry.file_id, buffer_of(entry.data), entry.options));
        }
    }
}

const std::string kLongLabel(32, 'n');

// Entries of every kind: compressed and stored, data that zstd cannot shrink, empty data, a
// fallback copy, the carried fields, ids at both ends, labels with odd bytes.
std::vector<Described> assorted_entries() {
    return {
        {"eor/portal", 0x0E000007, sample_data(1, 5000, true), {}, true},
        {"eor/portal", 0, sample_data(2, 3000, false), {.zstd_level = 19}},
        {"eor/portal", 0xFFFFFFFF, {}, {}},
        {"eor/cell", 5, sample_data(3, 700, true), {.zstd_level = std::nullopt, .fallback = true}},
        {"eor/cell",
         4,
         sample_data(4, 900, true),
         {.zstd_level = 1, .fallback = true, .type_id = 0xCAFE, .storage_id = 9},
         true},
        {"eor", 1, sample_data(5, 64, true), {.zstd_level = -5}},
        {kLongLabel, 2, sample_data(6, 10, false), {}, true},
        {"../\x01 \xC3\xA9/", 3, sample_data(7, 2000, true), {}},
    };
}

TEST(QraWriter, WhatItWritesTheReaderServesAndTheCheckPassesWithoutAFinding) {
    const TempDir dir;
    const std::vector<Described> entries = assorted_entries();
    QraWriter writer({.jobs = 3});
    EXPECT_EQ(writer.namespace_count(), 0u);
    add_all(writer, entries, dir);
    EXPECT_EQ(writer.namespace_count(), 5u);
    ASSERT_TRUE(writer.declare_namespace("eor/empty"));
    ASSERT_TRUE(writer.declare_namespace("eor/portal")); // already named: declared once
    EXPECT_EQ(writer.namespace_count(), 6u);
    const fs::path target = dir.path() / "out.qra";
    auto totals = writer.finish(target);
    ASSERT_TRUE(totals) << totals.error().text();

    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader) << reader.error().text();
    std::vector<std::string> labels;
    for (const NamespaceSpan& span : reader->namespace_spans())
        labels.emplace_back(span.namespace_.as_str());
    EXPECT_EQ(labels, (std::vector<std::string>{"../\x01 \xC3\xA9/", "eor", "eor/cell", "eor/empty",
                                                "eor/portal", kLongLabel}));
    EXPECT_EQ(reader->namespace_spans()[3].entry_count, 0u);

    for (const Described& entry : entries) {
        SCOPED_TRACE(entry.label + " " + std::to_string(entry.file_id));
        auto found = reader->find_entry_in_namespace(entry.label, entry.file_id);
        ASSERT_TRUE(found) << found.error().text();
        auto data = reader->get_file_by_key({entry.label, entry.file_id});
        ASSERT_TRUE(data) << data.error().text();
        EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), entry.data);
        EXPECT_EQ(found->size, entry.data.size());
        EXPECT_EQ(found->fallback(), entry.options.fallback);
        EXPECT_EQ(found->type_id, entry.options.type_id);
        EXPECT_EQ(found->storage_id, entry.options.storage_id);
        // Compressed exactly when asked for and when that made the payload smaller: text
        // shrinks, noise and empty data do not.
        const bool shrinks = entry.options.zstd_level && !entry.data.empty() &&
                             test_support::zstd_compress(entry.data).size() < entry.data.size();
        EXPECT_EQ(found->compressed(), shrinks);
        if (found->compressed())
            EXPECT_LT(found->comp_size, found->size);
        else
            EXPECT_EQ(found->comp_size, found->size);
    }
    EXPECT_EQ(totals->entries, entries.size());
    EXPECT_EQ(totals->archive_bytes, fs::file_size(target));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.qra", "sources"}));
}

TEST(QraWriter, AnArchiveWithNoEntriesListsItsDeclaredNamespaces) {
    const TempDir dir;
    QraWriter writer;
    ASSERT_TRUE(writer.declare_namespace("b"));
    ASSERT_TRUE(writer.declare_namespace("a"));
    const fs::path target = dir.path() / "empty.qra";
    ASSERT_TRUE(writer.finish(target));
    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader) << reader.error().text();
    ASSERT_EQ(reader->namespace_spans().size(), 2u);
    EXPECT_EQ(reader->namespace_spans()[0].namespace_.as_str(), "a");
    EXPECT_TRUE(reader->has_namespace("b"));
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
}

TEST(QraWriter, IdenticalPayloadsAreStoredOnce) {
    const TempDir dir;
    const Bytes shared = sample_data(11, 4000, true);
    QraWriter writer({.jobs = 2});
    const std::vector<Described> entries = {
        {"a", 1, shared, {}, true},
        {"a", 2, shared, {}},
        {"b", 1, shared, {.fallback = true, .type_id = 3}, true},
        {"b", 2, shared, {.zstd_level = 9}}, // another level: other stored bytes
        {"b", 3, sample_data(12, 4000, true), {}},
    };
    add_all(writer, entries, dir);
    const fs::path target = dir.path() / "shared.qra";
    auto totals = writer.finish(target);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->payloads, 3u);
    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader);
    const auto offset_of = [&](std::string_view label, std::uint32_t id) {
        return reader->find_entry_in_namespace(label, id)->offset;
    };
    EXPECT_EQ(offset_of("a", 2), offset_of("a", 1));
    EXPECT_EQ(offset_of("b", 1), offset_of("a", 1));
    EXPECT_NE(offset_of("b", 2), offset_of("a", 1));
    EXPECT_NE(offset_of("b", 3), offset_of("a", 1));
    EXPECT_TRUE(reader->find_entry_in_namespace("b", 1)->fallback());
    for (const Described& entry : entries) {
        auto data = reader->get_file_by_key({entry.label, entry.file_id});
        ASSERT_TRUE(data);
        EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), entry.data);
    }
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
}

// Many entries, some of them alike, in a shuffled order of adding and on 1 or 7 threads.
Bytes written_bytes(unsigned jobs, std::uint32_t shuffle_seed) {
    std::vector<Described> entries;
    for (std::uint32_t i = 0; i < 150; ++i)
        entries.push_back({"ns" + std::to_string(i % 4),
                           i * 7919 % 1000,
                           sample_data(i % 40, 100 + i * 37 % 3000, i % 3 != 0),
                           {.zstd_level = i % 5 == 0 ? std::nullopt : std::optional<int>(3)},
                           i % 2 == 0});
    std::mt19937 random(shuffle_seed);
    std::shuffle(entries.begin(), entries.end(), random);
    const TempDir dir;
    QraWriter writer({.jobs = jobs});
    add_all(writer, entries, dir);
    const fs::path target = dir.path() / "out.qra";
    if (auto totals = writer.finish(target); !totals) {
        ADD_FAILURE() << totals.error().text();
        return {};
    }
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
    return file_bytes(target);
}

TEST(QraWriter, TheBytesDependOnlyOnTheEntriesNotOnTheirOrderOrTheThreads) {
    const Bytes one_thread = written_bytes(1, 1);
    ASSERT_FALSE(one_thread.empty());
    EXPECT_EQ(written_bytes(7, 2), one_thread);
    EXPECT_EQ(written_bytes(7, 3), one_thread);
    EXPECT_EQ(written_bytes(2, 4), one_thread);
}

TEST(QraWriter, ProgressCountsEntriesAndTheirBytes) {
    const TempDir dir;
    platform::ProgressCounters progress;
    QraWriter writer({.jobs = 2, .progress = &progress});
    add_all(writer, assorted_entries(), dir);
    ASSERT_TRUE(writer.finish(dir.path() / "out.qra"));
    std::uint64_t bytes = 0;
    for (const Described& entry : assorted_entries())
        bytes += entry.data.size();
    const platform::ProgressSnapshot seen = platform::snapshot(progress);
    EXPECT_EQ(seen.units_done, assorted_entries().size());
    EXPECT_EQ(seen.units_total, assorted_entries().size());
    EXPECT_EQ(seen.bytes_done, bytes);
    EXPECT_EQ(seen.bytes_total, bytes);
}

// Payloads of another archive are copied as they are: compressed frames stay compressed, and
// entries that share one payload there share it here.
TEST(QraWriter, StoredCopiesKeepTheirPayloadsAndWhatTheyShared) {
    const TempDir dir;
    const Bytes text = sample_data(21, 3000, true);
    const Bytes frame = test_support::zstd_compress(text);
    const fs::path source = dir.write(
        "source.qra",
        test_support::QraBuilder{
            .namespaces = {{.label = "eor/portal",
                            .entries = {{.file_id = 1, .data = text, .compressed = true},
                                        // Points at the payload of id 1.
                                        {.file_id = 2,
                                         .data = text,
                                         .compressed = true,
                                         .fallback = true,
                                         .payload = Bytes{},
                                         .offset = 24,
                                         .comp_size = static_cast<std::uint32_t>(frame.size())},
                                        {.file_id = 3, .data = sample_data(22, 100, false)}}}}}
            .build());
    auto opened = QraReader::open(source);
    ASSERT_TRUE(opened) << opened.error().text();
    const auto archive = std::make_shared<const QraReader>(std::move(*opened));
    QraWriter writer({.jobs = 2});
    for (const std::uint32_t id : {3u, 2u, 1u}) {
        const QraEntry entry = *archive->find_entry_in_namespace("eor/portal", id);
        ASSERT_TRUE(writer.add_stored("copied", id, {archive, entry},
                                      {.fallback = entry.fallback(), .type_id = 40 + id}));
    }
    const fs::path target = dir.path() / "out.qra";
    auto totals = writer.finish(target);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->payloads, 2u);
    EXPECT_EQ(totals->payload_bytes, frame.size() + 100);
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader);
    const QraEntry first = *reader->find_entry_in_namespace("copied", 1);
    const QraEntry second = *reader->find_entry_in_namespace("copied", 2);
    EXPECT_TRUE(first.compressed());
    EXPECT_EQ(first.comp_size, frame.size());
    EXPECT_EQ(second.offset, first.offset);
    EXPECT_TRUE(second.fallback());
    EXPECT_EQ(second.type_id, 42u);
    for (const std::uint32_t id : {1u, 2u}) {
        auto data = reader->get_file_by_key({"copied", id});
        ASSERT_TRUE(data) << data.error().text();
        EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), text);
    }
    auto payload = reader->read_entry_payload(first);
    ASSERT_TRUE(payload);
    EXPECT_EQ(Bytes(payload->span().begin(), payload->span().end()), frame); // as it was
}

struct RefusedCase {
    const char* name;
    std::function<DatResult<void>(QraWriter&, const TempDir&)> add;
    std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class QraWriterRefuses : public testing::TestWithParam<RefusedCase> {};

// Refused when added, naming what is wrong; the writer goes on without it.
TEST_P(QraWriterRefuses, AnEntryItCannotWrite) {
    const TempDir dir;
    QraWriter writer;
    auto added = GetParam().add(writer, dir);
    ASSERT_FALSE(added);
    std::string expected = GetParam().error;
    if (const auto at = expected.find("{dir}"); at != std::string::npos)
        expected.replace(at, 5, dir.path().native());
    EXPECT_EQ(added.error().text(), expected);
    ASSERT_TRUE(writer.add("kept", 1, buffer_of({1, 2})));
    ASSERT_TRUE(writer.finish(dir.path() / "out.qra"));
    auto reader = QraReader::open(dir.path() / "out.qra");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->header().entry_count, 1u);
    EXPECT_EQ(reader->namespace_spans().size(), 1u);
}

DatResult<void> add_labelled(QraWriter& writer, std::string_view label) {
    return writer.add(label, 1, buffer_of({1}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QraWriterRefuses,
    testing::Values(
        RefusedCase{"EmptyLabel", [](QraWriter& w, const TempDir&) { return add_labelled(w, ""); },
                    "Invalid namespace: namespace label cannot be empty"},
        RefusedCase{
            "LabelOf33Bytes",
            [](QraWriter& w, const TempDir&) { return add_labelled(w, std::string(33, 'x')); },
            "Invalid namespace: namespace label '" + std::string(33, 'x') + "' exceeds 32 bytes"},
        RefusedCase{"LabelWithANulByte",
                    [](QraWriter& w, const TempDir&) {
                        return add_labelled(w, std::string_view("a\0b", 3));
                    },
                    std::string("Invalid namespace: namespace label 'a") + '\0' +
                        "b' contains a NUL byte"},
        RefusedCase{"LabelThatIsNotUtf8",
                    [](QraWriter& w, const TempDir&) { return add_labelled(w, "ok\xFF"); },
                    "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 "
                    "sequence of 1 bytes from index 2"},
        RefusedCase{"DeclaredLabelThatIsNotUtf8",
                    [](QraWriter& w, const TempDir&) { return w.declare_namespace("\xC3"); },
                    "Invalid namespace: namespace bytes are not valid UTF-8: incomplete utf-8 "
                    "byte sequence from index 0"},
        RefusedCase{"IdOf33Bits",
                    [](QraWriter& w, const TempDir&) {
                        return w.add("eor/portal", std::uint64_t{1} << 32, buffer_of({1}));
                    },
                    "Other error: file id 4294967296 of an entry in eor/portal does not fit in "
                    "32 bits"},
        RefusedCase{"LevelThatZstdLacks",
                    [](QraWriter& w, const TempDir&) {
                        return w.add("eor/portal", 7, buffer_of({1}), {.zstd_level = 23});
                    },
                    "Other error: entry eor/portal:0x00000007: zstd has no compression level 23"},
        RefusedCase{"FileLargerThanAnEntryCanHold",
                    [](QraWriter& w, const TempDir& dir) {
                        const fs::path path = dir.write("large", Bytes{});
                        fs::resize_file(path, std::uint64_t{1} << 32); // sparse: costs nothing
                        return w.add_file("eor/portal", 7, path);
                    },
                    "Other error: entry eor/portal:0x00000007 holds 4294967296 bytes, more than "
                    "the 4294967295 that an entry can hold"},
        RefusedCase{
            "FileThatIsNotThere",
            [](QraWriter& w, const TempDir& dir) {
                return w.add_file("eor/portal", 7, dir.path() / "missing");
            },
            "Failed to open file at {dir}/missing: No such file or directory (os error 2)"}),
    test_support::CaseName{});

TEST(QraWriter, AKeyAddedTwiceFailsBeforeAnythingIsWrittenAndNamesTheSmallest) {
    const TempDir dir;
    const fs::path target = dir.write("out.qra", Bytes{'o', 'l', 'd'});
    QraWriter writer;
    for (const auto& [label, id] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"b", 9}, {"b", 9}, {"a", 0x0E000007}, {"c", 1}, {"a", 0x0E000007}})
        ASSERT_TRUE(writer.add(label, id, buffer_of({1})));
    auto finished = writer.finish(target);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(), "Duplicate namespaced file a:0E000007 detected");
    EXPECT_EQ(file_bytes(target), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.qra"});
}

// An entry's file that is the target itself, by its path or through a link, would be destroyed
// by the archive made of it: the writer refuses it as it opens the file, on whichever thread.
TEST(QraWriter, AFileThatIsTheTargetIsRefusedAndLeftAsItWas) {
    const TempDir dir;
    const fs::path source = dir.write("source", sample_data(1, 5000, true));
    fs::create_symlink("source", dir.path() / "link");
    for (const unsigned jobs : {1u, 3u}) {
        for (const char* target : {"source", "link"}) {
            SCOPED_TRACE(target);
            QraWriter writer({.jobs = jobs});
            for (std::uint32_t id = 0; id < 10; ++id)
                ASSERT_TRUE(writer.add("eor/portal", id, buffer_of(sample_data(id, 100, true))));
            ASSERT_TRUE(writer.add_file("eor/portal", 100, source));
            auto finished = writer.finish(dir.path() / target);
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error().kind(), DatErrorKind::Refused);
            EXPECT_EQ(finished.error().text(), "refusing to write " +
                                                   (dir.path() / target).string() + ": it is " +
                                                   source.string() + ", an input of this run");
            EXPECT_EQ(file_bytes(source), sample_data(1, 5000, true));
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link", "source"}));
        }
    }
}

// The other inputs of a run, which the writer does not read (a manifest), are named to it.
TEST(QraWriter, ATargetThatIsANamedInputIsRefusedBeforeAnythingIsWritten) {
    const TempDir dir;
    const fs::path manifest = dir.write("list.jsonl", Bytes{'{', '}'});
    const platform::RunInput inputs[] = {{.path = manifest}};
    const std::string refusal = "refusing to write " + manifest.string() + ": it is " +
                                manifest.string() + ", an input of this run";
    auto checked = check_archive_target(manifest, inputs);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), DatErrorKind::Refused);
    EXPECT_EQ(checked.error().text(), refusal);
    QraWriter writer;
    ASSERT_TRUE(writer.add("eor/portal", 1, buffer_of({1})));
    auto finished = writer.finish(manifest, inputs);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(), refusal);
    EXPECT_EQ(file_bytes(manifest), (Bytes{'{', '}'}));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.jsonl"});
}

// A failure while writing leaves no file under the target's name, or the old one as it was,
// and nothing beside it.
struct FailedWriteCase {
    const char* name;
    bool target_exists;
};

class QraWriterFailure : public testing::TestWithParam<FailedWriteCase> {};

TEST_P(QraWriterFailure, ASourceThatCannotBeReadLeavesTheTargetAsItWas) {
    const TempDir dir;
    const fs::path target = dir.path() / "out.qra";
    if (GetParam().target_exists)
        dir.write("out.qra", Bytes{'o', 'l', 'd'});
    // A directory can be examined but not read, whoever runs the test.
    fs::create_directory(dir.path() / "folder");
    QraWriter writer({.jobs = 3});
    for (std::uint32_t id = 0; id < 20; ++id)
        ASSERT_TRUE(writer.add("eor/portal", id, buffer_of(sample_data(id, 5000, true))));
    ASSERT_TRUE(writer.add_file("eor/portal", 10000, dir.path() / "folder"));
    auto finished = writer.finish(target);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), DatErrorKind::PathError);
    EXPECT_EQ(finished.error().path_failure().path, dir.path() / "folder");
    EXPECT_EQ(finished.error().path_failure().source.text(), "Is a directory (os error 21)");
    if (GetParam().target_exists) {
        EXPECT_EQ(file_bytes(target), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "out.qra"}));
    } else {
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
    }
}

TEST_P(QraWriterFailure, AFileSizeLimitLeavesTheTargetAsItWas) {
    const TempDir dir;
    const fs::path target = dir.path() / "out.qra";
    if (GetParam().target_exists)
        dir.write("out.qra", Bytes{'o', 'l', 'd'});
    QraWriter writer({.jobs = 2});
    for (std::uint32_t id = 0; id < 8; ++id)
        ASSERT_TRUE(writer.add("eor/portal", id, buffer_of(sample_data(id, 300000, false))));
    DatResult<QraWriteTotals> finished = QraWriteTotals{};
    {
        const test_support::ScopedFileSizeLimit limit(1 << 20);
        finished = writer.finish(target);
    }
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(), "IO error: File too large (os error 27)");
    if (GetParam().target_exists) {
        EXPECT_EQ(file_bytes(target), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.qra"});
    } else {
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QraWriterFailure,
                         testing::Values(FailedWriteCase{"NewTarget", false},
                                         FailedWriteCase{"ExistingTarget", true}),
                         test_support::CaseName{});

TEST(QraWriter, AFileThatCannotBeOpenedFailsNamingIt) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    const TempDir dir;
    const fs::path source = dir.write("locked", Bytes{1, 2, 3});
    ::chmod(source.c_str(), 0);
    QraWriter writer;
    ASSERT_TRUE(writer.add_file("eor/portal", 1, source));
    auto finished = writer.finish(dir.path() / "out.qra");
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(),
              "Failed to open file at " + source.native() + ": Permission denied (os error 13)");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"locked"});
}

} // namespace
} // namespace quellmar::dat

namespace quellmar::dat {
namespace {

// A file whose status says 0 bytes may hold data (procfs's do): it is read to its end.
TEST(QraWriter, AFileIsReadToItsEndWhateverItsStatusSays) {
    const fs::path source = "/proc/version";
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0 || status.st_size != 0)
        GTEST_SKIP() << "no procfs file whose status says 0 bytes";
    const Bytes expected = file_bytes(source);
    ASSERT_FALSE(expected.empty());
    const TempDir dir;
    QraWriter writer({.jobs = 2});
    ASSERT_TRUE(writer.add_file("proc", 1, source, {.zstd_level = std::nullopt}));
    ASSERT_TRUE(writer.add_file("proc", 2, source));
    const fs::path target = dir.path() / "out.qra";
    auto totals = writer.finish(target);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->data_bytes, 2 * expected.size());
    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader) << reader.error().text();
    for (const std::uint32_t id : {1u, 2u}) {
        auto data = reader->get_file_by_key({"proc", id});
        ASSERT_TRUE(data) << data.error().text();
        EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), expected) << id;
    }
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
}

} // namespace
} // namespace quellmar::dat

namespace quellmar::dat {
namespace {

// The flag bits that carry no meaning here (0x02, 0x08 ... 0x80) and the reserved field are
// written as given, whichever way an entry comes in; the compressed flag is the payload's
// and the fallback mark the option's, whatever bits 0x01 and 0x04 of carried_flags say.
TEST(QraWriter, EveryWayInCarriesTheUninterpretedFlagBitsAndTheReservedField) {
    const TempDir dir;
    const Bytes text = sample_data(8, 3000, true);
    const fs::path source_path = dir.write(
        "source.qra",
        test_support::QraBuilder{.namespaces = {{.label = "eor/cell",
                                                 .entries = {{.file_id = 1,
                                                              .data = text,
                                                              .compressed = true,
                                                              .reserved = 7,
                                                              .flags = std::uint8_t{0x81}}}}}}
            .build());
    auto opened = QraReader::open(source_path);
    ASSERT_TRUE(opened) << opened.error().text();
    const auto source = std::make_shared<const QraReader>(std::move(*opened));
    const QraEntry copied = *source->find_entry_in_namespace("eor/cell", 1);
    const fs::path plain = dir.write("plain", text);
    const auto frame_bytes = test_support::zstd_compress(text);
    const fs::path frame = dir.write("frame", frame_bytes);

    struct Expected {
        std::uint32_t id;
        std::uint8_t flags;
        std::uint16_t reserved;
    };
    QraWriter writer({.jobs = 2});
    ASSERT_TRUE(writer.add("eor/a", 1, buffer_of(text),
                           {.fallback = true, .carried_flags = 0xFF, .reserved = 0xBEEF}));
    ASSERT_TRUE(writer.add("eor/a", 2, buffer_of(text),
                           {.zstd_level = std::nullopt, .carried_flags = 0xFF, .reserved = 1}));
    ASSERT_TRUE(writer.add_file("eor/a", 3, plain, {.carried_flags = 0x82}));
    ASSERT_TRUE(writer.add_compressed_file("eor/a", 4, frame,
                                           static_cast<std::uint32_t>(text.size()),
                                           {.fallback = true, .carried_flags = 0x08}));
    ASSERT_TRUE(writer.add_stored("eor/a", 5, {source, copied},
                                  {.carried_flags = copied.flags, .reserved = copied.reserved}));
    ASSERT_TRUE(writer.add("eor/a", 6, buffer_of(text), {.fallback = true}));
    const std::vector<Expected> expected = {{1, 0xFF, 0xBEEF}, {2, 0xFA, 1}, {3, 0x83, 0},
                                            {4, 0x0D, 0},      {5, 0x81, 7}, {6, 0x05, 0}};
    const fs::path target = dir.path() / "out.qra";
    ASSERT_TRUE(writer.finish(target));

    auto ordered = QraOrderedWriter::create(dir.path() / "ordered.qra");
    ASSERT_TRUE(ordered) << ordered.error().text();
    ASSERT_TRUE(ordered->add_stored("eor/a", 5, {source, copied},
                                    {.fallback = true, .carried_flags = 0x02, .reserved = 9}));
    ASSERT_TRUE(ordered->finish());

    auto reader = QraReader::open(target);
    ASSERT_TRUE(reader) << reader.error().text();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        auto entry = reader->find_entry_in_namespace("eor/a", e.id);
        ASSERT_TRUE(entry) << entry.error().text();
        EXPECT_EQ(entry->flags, e.flags);
        EXPECT_EQ(entry->reserved, e.reserved);
        auto data = reader->get_file_by_key({"eor/a", e.id});
        ASSERT_TRUE(data) << data.error().text();
        EXPECT_EQ(Bytes(data->span().begin(), data->span().end()), text);
    }
    EXPECT_EQ(check_findings(target), std::vector<std::string>{});
    auto ordered_reader = QraReader::open(dir.path() / "ordered.qra");
    ASSERT_TRUE(ordered_reader) << ordered_reader.error().text();
    const QraEntry ordered_entry = *ordered_reader->find_entry_in_namespace("eor/a", 5);
    EXPECT_EQ(ordered_entry.flags, 0x07);
    EXPECT_EQ(ordered_entry.reserved, 9);
}

TEST(QraWriter, BeginsAsAZstdFrameKnowsTheCurrentAndTheLegacyMagicNumbers) {
    const Bytes frame = test_support::zstd_compress(sample_data(1, 100, true));
    EXPECT_TRUE(begins_as_zstd_frame(frame));
    for (std::uint8_t version = 0x22; version <= 0x28; ++version)
        EXPECT_TRUE(begins_as_zstd_frame(Bytes{version, 0xB5, 0x2F, 0xFD, 0})) << int{version};
    EXPECT_TRUE(begins_as_zstd_frame(Bytes{0xFD, 0x2F, 0xB5, 0x1E})); // 0.1, big-endian
    for (const Bytes& other : {Bytes{}, Bytes{0x28, 0xB5, 0x2F}, Bytes{0x21, 0xB5, 0x2F, 0xFD},
                               Bytes{0x29, 0xB5, 0x2F, 0xFD}, Bytes{0x50, 0x2A, 0x4D, 0x18},
                               Bytes{'b', 'o', 'w', ' ', 'w'}})
        EXPECT_FALSE(begins_as_zstd_frame(other)) << other.size();
}

} // namespace
} // namespace quellmar::dat
