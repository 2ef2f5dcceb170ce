// SPDX-License-Identifier: MIT
// pack_tree and pack_manifest on trees written here by hand, and repack_content's check: what
// a manifest decides, what is refused, and which fields of an index entry come through.

#include "quellmar/dat/archive.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_limits.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"
#include "quellmar/toolkit/pack.hpp"
#include "quellmar/toolkit/repack.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

namespace fs = std::filesystem;
using platform::ErrorChain;
using test_support::Bytes;
using test_support::bytes_of;

Bytes text_of(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>("bow wave cheer "[i % 15]);
    return bytes;
}

ManifestRecord record_of(std::string label, std::uint32_t file_id) {
    ManifestRecord record;
    record.file = entry_path(label, file_id);
    record.key = {std::move(label), file_id};
    return record;
}

class PackTree : public testing::Test {
protected:
    fs::path tree() const { return dir_.path() / "tree"; }
    fs::path out() const { return dir_.path() / "out.qra"; }
    fs::path manifest() const { return tree() / kManifestName; }

    // The file of the key in the tree.
    void write_entry(const std::string& label, std::uint32_t file_id, const Bytes& bytes) const {
        dir_.write("tree/" + entry_path(label, file_id), bytes);
    }

    void write_manifest(const std::vector<ManifestRecord>& records) const {
        std::string lines;
        for (const ManifestRecord& record : records)
            lines += manifest_line(record) + "\n";
        dir_.write("tree/" + std::string(kManifestName), bytes_of(lines));
    }

    tl::expected<dat::QraWriteTotals, ErrorChain> pack(bool take_unlisted = false) const {
        return pack_tree(tree(), out(), {.jobs = 2, .take_unlisted = take_unlisted});
    }

    // The index entry of the key in the archive written, and its data.
    std::pair<dat::QraEntry, Bytes> written(const std::string& label, std::uint32_t file_id) const {
        auto reader = dat::QraReader::open(out());
        EXPECT_TRUE(reader) << reader.error().text();
        auto entry = reader->find_entry_in_namespace(label, file_id);
        EXPECT_TRUE(entry) << entry.error().text();
        auto data = reader->read_entry_data(*entry);
        EXPECT_TRUE(data) << data.error().text();
        return {*entry, Bytes(data->span().begin(), data->span().end())};
    }

    test_support::TempDir dir_;
};

// A manifest link, FIFO, folder or socket is refused, never followed nor waited on: packed
// without it, a raw tree's frames would become the data.
TEST_F(PackTree, AManifestThatIsNotARegularFileFailsNamingIt) {
    const Bytes frame = test_support::zstd_compress(text_of(500));
    write_entry("eor/cell", 1, frame);
    ManifestRecord record = record_of("eor/cell", 1);
    record.flags = dat::QraEntry::kCompressed;
    record.raw = true;
    record.size = 500;
    write_manifest({record});
    fs::rename(manifest(), dir_.path() / "elsewhere.jsonl");
    struct Case {
        const char* kind;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a symbolic link",
         [&] { fs::create_symlink(dir_.path() / "elsewhere.jsonl", manifest()); }},
        {"a FIFO",
         [&] { test_support::make_special_file(manifest(), test_support::SpecialFile::fifo); }},
        {"a folder", [&] { fs::create_directory(manifest()); }},
        {"a socket",
         [&] { test_support::make_special_file(manifest(), test_support::SpecialFile::socket); }},
    };
    const test_support::HangGuard guard(60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        c.make();
        auto packed = pack();
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error(),
                  ErrorChain::msg(fmt::format(
                      "refusing to pack {}: its manifest {} is not a regular file but {}, and "
                      "without it the files' flags and which of them are raw are unknown",
                      tree().string(), manifest().string(), c.kind)));
        EXPECT_FALSE(fs::exists(out()));
        fs::remove(manifest());
    }
}

// Files that the manifest does not list may be left from another extract: they are refused,
// counted, and the first ten named in path order, unless taken as data with default marks.
TEST_F(PackTree, FilesTheManifestDoesNotListAreRefusedUnlessTaken) {
    for (std::uint32_t id = 0; id < 13; ++id)
        write_entry("eor/cell", id, text_of(300 + id));
    ManifestRecord listed = record_of("eor/cell", 12);
    listed.flags = dat::QraEntry::kFallback;
    write_manifest({listed});

    auto refused = pack();
    ASSERT_FALSE(refused);
    std::vector<std::string> causes;
    for (std::uint32_t id = 0; id < 10; ++id)
        causes.push_back(fmt::format("{}/eor/cell/{:08X} is not listed", tree().string(), id));
    causes.push_back("and 2 more");
    EXPECT_EQ(refused.error(),
              ErrorChain::from_links(
                  fmt::format("refusing to pack {}: its manifest {} does not list 12 files under "
                              "it, which an earlier extract may have left there (pass --unlisted "
                              "to pack such files as data, with default flags)",
                              tree().string(), manifest().string()),
                  causes));
    EXPECT_FALSE(fs::exists(out()));

    auto taken = pack(true);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->entries, 13u);
    const auto [unlisted, data] = written("eor/cell", 3);
    EXPECT_EQ(data, text_of(303));
    EXPECT_EQ(unlisted.flags, dat::QraEntry::kCompressed); // text that zstd shrinks
    EXPECT_EQ(written("eor/cell", 12).first.flags, dat::QraEntry::kFallback);
}

// A record whose file is not in the tree would drop its key from the archive without a word.
TEST_F(PackTree, ARecordWhoseFileIsMissingFailsNamingIt) {
    write_entry("eor/cell", 1, text_of(10));
    write_manifest({record_of("eor/cell", 1), record_of("eor/cell", 2), record_of("a//b", 7)});
    for (const bool take_unlisted : {false, true}) {
        auto packed = pack(take_unlisted);
        ASSERT_FALSE(packed);
        EXPECT_EQ(
            packed.error(),
            ErrorChain::from_links(
                fmt::format("refusing to pack {0}: its manifest {1} lists 2 files that are "
                            "not under it, and the archive would lack their keys",
                            tree().string(), manifest().string()),
                {fmt::format("{}/a/%/b/00000007 (a//b:0x00000007) is missing", tree().string()),
                 fmt::format("{}/eor/cell/00000002 (eor/cell:0x00000002) is missing",
                             tree().string())}));
        EXPECT_FALSE(fs::exists(out()));
    }
}

// Without a manifest a file that begins as a zstd frame is most likely a raw extract's stored
// payload: such a tree is refused, and the other files pack as they always did.
TEST_F(PackTree, WithoutAManifestFilesThatBeginAsFramesAreRefused) {
    write_entry("eor/cell", 1, text_of(100));
    write_entry("eor/cell", 2, {});
    write_entry("eor/cell", 3, bytes_of("\x28\xB5\x2F"));
    ASSERT_TRUE(pack()) << "no file begins as a frame";
    EXPECT_EQ(written("eor/cell", 1).second, text_of(100));

    const Bytes frame = test_support::zstd_compress(text_of(400));
    write_entry("eor/sound", 9, frame);
    fs::remove(out());
    auto refused = pack();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ErrorChain::from_links(
                  fmt::format("refusing to pack {}: it has no manifest, and 1 file under it "
                              "begins as a zstd frame does, as the stored payloads that qra "
                              "extract --raw writes do; without the manifest that records them "
                              "as raw, frames would be packed as the data (pass --unlisted to "
                              "pack such files as data all the same)",
                              tree().string()),
                  {fmt::format("{}/eor/sound/00000009 begins as a zstd frame", tree().string())}));
    EXPECT_FALSE(fs::exists(out()));

    ASSERT_TRUE(pack(true));
    EXPECT_EQ(written("eor/sound", 9).second, frame);
}

// Every bit of the recorded flags and the reserved field come through, with type_id and
// storage_id, from a tree and from a manifest alone, raw or not.
TEST_F(PackTree, EveryRecordedFlagBitAndTheReservedFieldAreCarried) {
    const Bytes text = text_of(2000);
    write_entry("eor/cell", 1, text);
    write_entry("eor/cell", 2, test_support::zstd_compress(text));
    write_entry("eor/cell", 3, text);
    ManifestRecord compressed = record_of("eor/cell", 1);
    compressed.flags = 0x8B; // compressed, 0x02, 0x08, 0x80
    compressed.reserved = 0x1234;
    compressed.type_id = 77;
    compressed.storage_id = 5;
    ManifestRecord raw = record_of("eor/cell", 2);
    raw.flags = 0x47; // compressed, 0x02, fallback, 0x40
    raw.reserved = 1;
    raw.raw = true;
    raw.size = 2000;
    ManifestRecord stored = record_of("eor/cell", 3);
    stored.flags = 0xFE; // every bit but compressed
    write_manifest({compressed, raw, stored});
    for (const bool from_manifest : {false, true}) {
        SCOPED_TRACE(from_manifest);
        fs::remove(out());
        auto packed = from_manifest ? pack_manifest(manifest(), out(), {}) : pack();
        ASSERT_TRUE(packed) << packed.error().message();
        for (const ManifestRecord& record : {compressed, raw, stored}) {
            const auto [entry, data] = written("eor/cell", record.key.file_id);
            EXPECT_EQ(entry.flags, record.flags) << record.key.file_id;
            EXPECT_EQ(entry.reserved, record.reserved) << record.key.file_id;
            EXPECT_EQ(entry.type_id, record.type_id) << record.key.file_id;
            EXPECT_EQ(entry.storage_id, record.storage_id) << record.key.file_id;
            EXPECT_EQ(data, text) << record.key.file_id;
        }
    }
}

// The archives of content/, opened as a mount opens them: a.qra declares eor/cell, eor/portal
// and eor/sound, b.qra eor/text.
std::vector<MountedArchive> content_beside(const test_support::TempDir& dir) {
    std::vector<MountedArchive> archives;
    for (const auto& [name, labels] : {std::pair<const char*, std::vector<std::string>>{
                                           "a.qra", {"eor/cell", "eor/portal", "eor/sound"}},
                                       {"b.qra", {"eor/text"}}}) {
        test_support::QraBuilder builder;
        for (const std::string& label : labels)
            builder.namespaces.push_back(
                {.label = label, .entries = {{.file_id = 1, .data = bytes_of(label)}}});
        const fs::path path = dir.write(std::string("content/") + name, builder.build());
        auto reader = dat::QraReader::open(path);
        EXPECT_TRUE(reader) << reader.error().text();
        archives.push_back(
            {path.string(), std::make_shared<const dat::QraReader>(std::move(*reader))});
    }
    return archives;
}

// The namespaces of the archives written: in label order.
std::vector<std::string> labels_of(const fs::path& path) {
    auto reader = dat::QraReader::open(path);
    EXPECT_TRUE(reader) << reader.error().text();
    std::vector<std::string> labels;
    if (reader)
        for (const dat::NamespaceSpan& span : reader->namespace_spans())
            labels.emplace_back(span.namespace_.as_str());
    return labels;
}

// To mount before the content's archives, pack and repack declare every namespace that they
// declare besides their own, and refuse, before writing anything, a name that would still
// rank the archive after one of them.
TEST_F(PackTree, AnArchiveThatIsToMountFirstDeclaresTheContentsNamespaces) {
    const std::vector<MountedArchive> among = content_beside(dir_);
    write_entry("eor/portal", 7, text_of(100));
    write_manifest({record_of("eor/portal", 7)});
    const std::vector<std::string> every = {"eor/cell", "eor/portal", "eor/sound", "eor/text"};
    const fs::path first = dir_.path() / "content/0.qra";
    const std::vector<std::function<tl::expected<dat::QraWriteTotals, ErrorChain>(const fs::path&)>>
        writers = {
            [&](const fs::path& to) { return pack_tree(tree(), to, {.mount_first_among = among}); },
            [&](const fs::path& to) {
                return pack_manifest(manifest(), to, {.mount_first_among = among});
            },
            [&](const fs::path& to) {
                return repack_content(std::span(among).subspan(1), to,
                                      {.mount_first_among = among});
            }};
    for (std::size_t i = 0; i < writers.size(); ++i) {
        SCOPED_TRACE(i);
        fs::remove(first);
        auto written = writers[i](first);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(labels_of(first), every);
        // Four namespaces rank it before both whatever its name; a.qra's own name would have
        // it take a.qra's place.
        const fs::path taken = dir_.path() / "elsewhere/a.qra";
        auto refused = writers[i](taken);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("refusing to write {}: beside the content it would take the place "
                              "of {}",
                              taken.string(), among[0].path));
        EXPECT_FALSE(fs::exists(taken));
    }
    // Without it, the archive declares only its own.
    fs::remove(first);
    ASSERT_TRUE(pack());
    EXPECT_EQ(labels_of(out()), std::vector<std::string>{"eor/portal"});
}

// repack's check reads each payload as a fetch would, and names the key and its archive.
TEST(RepackCheck, ADamagedPayloadFailsTheRunNamingTheKeyAndTheArchive) {
    const test_support::TempDir dir;
    const fs::path path = dir.write(
        "content/a.qra",
        test_support::QraBuilder{
            .namespaces = {{.label = "eor/cell",
                            .entries = {{.file_id = 1, .data = text_of(300), .compressed = true},
                                        {.file_id = 2,
                                         .data = text_of(300),
                                         .compressed = true,
                                         .payload = bytes_of("damaged")}}}}}
            .build());
    auto reader = dat::QraReader::open(path);
    ASSERT_TRUE(reader) << reader.error().text();
    const std::vector<MountedArchive> archives = {
        {path.string(), std::make_shared<const dat::QraReader>(std::move(*reader))}};
    const fs::path out = dir.path() / "out.qra";
    ASSERT_TRUE(repack_content(archives, out, {})) << "unchecked, the damage is carried over";
    fs::remove(out);
    auto checked = repack_content(archives, out, {.check_payloads = true});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              ErrorChain::from_links(
                  fmt::format("failed to copy eor/cell:0x00000002 from {}", path.string()),
                  {"Failed to recover compressed file 00000002"}));
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
} // namespace quellmar::toolkit
