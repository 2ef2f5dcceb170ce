// SPDX-License-Identifier: MIT
// qra extract, pack and repack end to end: layered content with odd labels goes out into a
// folder and back into one archive that serves the same data, or into one archive directly;
// what they refuse, and how they fail.

#include "qra_in_folder.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/non_regular_file.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;

const fs::path kQra = QRA_PATH;

Bytes text_of(std::uint32_t seed, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>("bow wave cheer "[(i * 7 + seed) % 15]);
    return bytes;
}

Bytes noise_of(std::uint32_t seed, std::size_t size) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file under `root` by its path relative to it, with its bytes; links are not followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink())
            files[entry.path().lexically_relative(root).string()] = "<link>";
        else if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).string()] = file_text(entry.path());
    }
    return files;
}

// The lower of two archives: fallback marks, empty data, payloads that zstd shrinks and some
// it cannot, carried fields, a namespace without entries.
void write_base_archive(const test_support::TempDir& dir) {
    std::vector<QraTestEntry> portal;
    for (std::uint32_t id = 1; id <= 12; ++id)
        portal.push_back({.file_id = 0x0E000000 + id,
                          .data = id % 3 == 0 ? noise_of(id, 700) : text_of(id, 300 + id * 50),
                          .compressed = id % 2 == 0,
                          .fallback = id == 6,
                          .type_id = id,
                          .storage_id = static_cast<std::uint8_t>(id % 4)});
    dir.write("content/base.qra",
              QraBuilder{.namespaces = {{.label = "eor/cell",
                                         .entries = {{.file_id = 1, .data = text_of(9, 2000)},
                                                     {.file_id = 2, .data = {}}}},
                                        {.label = "eor/empty"},
                                        {.label = "eor/portal", .entries = portal}}}
                  .build());
}

class QraExtractPack : public QraInFolder {
protected:
    void SetUp() override {
        write_base_archive(dir_);
        dir_.write("content/patch.qra", patched());
    }

    // The upper one, with more namespaces: copies that shadow the lower's, a fallback copy
    // under an unmarked one, and labels that no folder could be named after as they are.
    static Bytes patched() {
        return QraBuilder{
            .namespaces =
                {{.label = "../../escape", .entries = {{.file_id = 7, .data = text_of(1, 90)}}},
                 {.label = "/etc", .entries = {{.file_id = 1, .data = bytes_of("passwd")}}},
                 {.label = "a//b\x01", .entries = {{.file_id = 3, .data = text_of(2, 500)}}},
                 {.label = "eor/0E000007",
                  .entries = {{.file_id = 0x0E000007, .data = text_of(1, 90)}}},
                 {.label = "eor/portal",
                  .entries =
                      {{.file_id = 0x0E000002, .data = text_of(4, 999), .compressed = true},
                       {.file_id = 0x0E000005, .data = bytes_of("fallback"), .fallback = true}}}}}
            .build();
    }

    // `diff --content` of the two finds every one of `keys` keys served by another archive
    // with the same data, size and flags (and, when `same_payloads`, the same stored size),
    // and nothing else.
    void expect_every_key_moved(const std::string& old_path, const std::string& new_path,
                                std::size_t keys, bool same_payloads = false) const {
        const ProcessResult diff = qra({"diff", "--content", "--json", old_path, new_path});
        // Moves alone: nothing that the client reads differs.
        EXPECT_EQ(diff.exit_status, 0) << diff.err;
        std::size_t moved = 0;
        std::istringstream lines(diff.out);
        for (std::string line; std::getline(lines, line);) {
            const auto parsed = nlohmann::json::parse(line);
            if (parsed["type"] != "difference")
                continue;
            SCOPED_TRACE(line);
            EXPECT_EQ(parsed["change"], "moved");
            EXPECT_FALSE(parsed["data_changed"].get<bool>());
            EXPECT_FALSE(parsed["size_changed"].get<bool>());
            EXPECT_FALSE(parsed["flags_changed"].get<bool>());
            EXPECT_TRUE(parsed["read_error"].is_null());
            if (same_payloads) {
                EXPECT_EQ(parsed["old"]["stored_size"], parsed["new"]["stored_size"]);
            }
            ++moved;
        }
        EXPECT_EQ(moved, keys);
    }

    // Each key's "compressed" as `qra ls --json` lists the winners of `path`.
    std::map<std::string, bool> compressed_flags(const std::string& path) const {
        const ProcessResult listed = qra({"ls", "--json", path});
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        std::map<std::string, bool> flags;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            const auto row = nlohmann::json::parse(line);
            flags[row["namespace"].get<std::string>() + ":" + row["id_hex"].get<std::string>()] =
                row["compressed"].get<bool>();
        }
        return flags;
    }
};

TEST_F(QraExtractPack, ARoundTripServesTheSameDataAndPacksTheSameBytesAgain) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    qra_ok({"pack", "{dir}/tree", "-o", "{dir}/packed.qra", "--jobs", "3"});

    const ProcessResult verified = qra({"verify", "{dir}/packed.qra"});
    EXPECT_EQ(verified.exit_status, 0) << verified.out;
    EXPECT_THAT(verified.out, testing::HasSubstr(": 0 errors, 0 warnings;"));

    // Every key served with the same data, size and flags, compressed ones too even where
    // compression does not pay: only the archive that serves it differs.
    expect_every_key_moved("{dir}/content", "{dir}/packed.qra", 18);

    // Out again: the same files, and packed again, the same archive byte for byte.
    qra_ok({"extract", "{dir}/packed.qra", "{dir}/again"});
    auto first = tree_of(at("tree"));
    auto second = tree_of(at("again"));
    first.erase(".qra-manifest.jsonl");
    second.erase(".qra-manifest.jsonl");
    EXPECT_EQ(second, first);
    qra_ok({"pack", "{dir}/again", "-o", "{dir}/repacked.qra", "--jobs", "1"});
    EXPECT_EQ(file_text(at("repacked.qra")), file_text(at("packed.qra")));
}

TEST_F(QraExtractPack, ARawTreeHoldsTheStoredPayloadsAndPacksBackIntoTheSamePayloads) {
    const ProcessResult extracted = qra({"extract", "--raw", "{dir}/content", "{dir}/raw"});
    ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
    std::uint64_t stored_bytes = 0;
    for (const auto& [relative, bytes] : tree_of(at("raw")))
        if (relative != ".qra-manifest.jsonl")
            stored_bytes += bytes.size();
    EXPECT_EQ(extracted.out, in_dir(fmt::format("extracted 18 files ({} bytes) into {{dir}}/raw\n",
                                                stored_bytes)));
    // A compressed winner of each archive, and a stored one: the files are the payloads.
    for (const char* key :
         {"eor/portal:0x0E000002", "eor/portal:0x0E000004", "eor/portal:0x0E000001"}) {
        SCOPED_TRACE(key);
        const ProcessResult cat = qra({"cat", "--raw", "{dir}/content", key});
        ASSERT_EQ(cat.exit_status, 0) << cat.err;
        const std::string id = std::string(key).substr(std::string(key).size() - 8);
        EXPECT_EQ(file_text(at("raw/eor/portal/" + id)), cat.out);
    }
    // Every record says raw, with the data's size.
    std::istringstream manifest(file_text(at("raw/.qra-manifest.jsonl")));
    std::size_t records = 0;
    for (std::string line; std::getline(manifest, line);) {
        const auto record = nlohmann::json::parse(line);
        if (record.contains("type"))
            continue; // a declared namespace
        ++records;
        EXPECT_EQ(record["raw"], true) << line;
        EXPECT_TRUE(record["size"].is_number_unsigned()) << line;
    }
    EXPECT_EQ(records, 18u);
    EXPECT_THAT(file_text(at("raw/.qra-manifest.jsonl")),
                testing::HasSubstr(R"("file":"eor/portal/0E000002","flags":1,"type_id":0,)"
                                   R"("storage_id":0,"raw":true,"size":999,"archive":"patch.qra",)"
                                   R"("archive_name":"patch.qra",)"));
    EXPECT_THAT(file_text(at("raw/.qra-manifest.jsonl")),
                testing::HasSubstr(in_dir(
                    R"("archive_name":"patch.qra","archive_path":"{dir}/content/patch.qra"})")));

    qra_ok({"pack", "{dir}/raw", "-o", "{dir}/packed.qra", "--jobs", "3"});
    const ProcessResult verified = qra({"verify", "{dir}/packed.qra"});
    EXPECT_EQ(verified.exit_status, 0) << verified.out;
    expect_every_key_moved("{dir}/content", "{dir}/packed.qra", 18, true);
    const ProcessResult cat = qra({"cat", "--raw", "{dir}/packed.qra", "eor/portal:0x0E000002"});
    EXPECT_EQ(cat.out, file_text(at("raw/eor/portal/0E000002")));
}

// A raw compressed file that does not decompress to the size its record gives would make a
// damaged archive: the pack fails, naming it.
TEST_F(QraExtractPack, ARawFileThatIsNotItsRecordedFrameFailsThePackNamingIt) {
    qra_ok({"extract", "--raw", "{dir}/content", "{dir}/raw"});
    for (const Bytes& damage :
         {bytes_of("not a frame"), test_support::zstd_compress(text_of(4, 998))}) {
        dir_.write("raw/eor/portal/0E000002", damage);
        const ProcessResult result =
            qra({"pack", "{dir}/raw", "-o", "{dir}/out.qra", "--jobs", "2"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  in_dir("Error: failed to write {dir}/out.qra\n\nCaused by:\n    Other "
                         "error: {dir}/raw/eor/portal/0E000002 is not a zstd frame of the 999 "
                         "bytes that its entry records\n"));
        EXPECT_FALSE(fs::exists(at("out.qra")));
    }
}

// A namespace declared with no entry counts in the mount order: the manifest of a whole
// extraction records it, and pack declares it. A filtered extraction records every namespace of
// the content that none of its files lies in, so that it packs into an archive of as many
// namespaces as the content's.
TEST_F(QraExtractPack, ADeclaredNamespaceWithoutEntriesSurvivesExtractAndPack) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    const std::string manifest = file_text(at("tree/.qra-manifest.jsonl"));
    EXPECT_THAT(manifest,
                testing::StartsWith("{\"type\":\"namespace\",\"namespace\":\"eor/empty\"}\n"));
    EXPECT_FALSE(fs::exists(at("tree/eor/empty")));
    for (const std::vector<std::string>& pack :
         {std::vector<std::string>{"pack", "{dir}/tree", "-o", "{dir}/packed.qra"},
          std::vector<std::string>{"pack", "--manifest", "{dir}/tree/.qra-manifest.jsonl", "-o",
                                   "{dir}/packed.qra"}}) {
        qra_ok(pack);
        const ProcessResult info = qra({"info", "--json", "{dir}/packed.qra"});
        ASSERT_EQ(info.exit_status, 0) << info.err;
        const auto parsed = nlohmann::json::parse(info.out);
        std::vector<std::string> labels;
        for (const auto& declared : parsed["namespaces"])
            labels.push_back(declared["namespace"].get<std::string>());
        EXPECT_EQ(labels,
                  (std::vector<std::string>{"../../escape", "/etc", "a//b\x01", "eor/0E000007",
                                            "eor/cell", "eor/empty", "eor/portal"}))
            << pack[1];
    }
    qra_ok({"extract", "{dir}/content", "{dir}/filtered", "--namespace", "eor/portal"});
    EXPECT_THAT(file_text(at("filtered/.qra-manifest.jsonl")),
                testing::StartsWith("{\"type\":\"namespace\",\"namespace\":\"../../escape\"}\n"
                                    "{\"type\":\"namespace\",\"namespace\":\"/etc\"}\n"
                                    "{\"type\":\"namespace\",\"namespace\":\"a//b\\u0001\"}\n"
                                    "{\"type\":\"namespace\",\"namespace\":\"eor/0E000007\"}\n"
                                    "{\"type\":\"namespace\",\"namespace\":\"eor/cell\"}\n"
                                    "{\"type\":\"namespace\",\"namespace\":\"eor/empty\"}\n"
                                    "{\"key\":\"eor/portal:0x0E000001\","));
    qra_ok({"pack", "{dir}/filtered", "-o", "{dir}/filtered.qra"});
    const ProcessResult info = qra({"info", "--json", "{dir}/filtered.qra"});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["namespaces"].size(), 7u);
}

// repack --mount-first: the archive declares the namespaces of the content it is to go into
// too, so that it mounts there before every archive, and a name that would take an archive's
// place among them is refused.
TEST_F(QraExtractPack, ARepackThatIsToMountFirstDeclaresTheContentsNamespaces) {
    dir_.write("extra/z.qra",
               QraBuilder{.namespaces = {{.label = "eor/text",
                                          .entries = {{.file_id = 1, .data = bytes_of("z")}}}}}
                   .build());
    const ProcessResult repacked = qra(
        {"repack", "{dir}/extra", "-o", "{dir}/content/z.qra", "--mount-first", "{dir}/content"});
    ASSERT_EQ(repacked.exit_status, 0) << repacked.err;
    EXPECT_EQ(repacked.err, "");
    const ProcessResult info = qra({"info", "--json", "{dir}/content/z.qra"});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["namespaces"].size(), 8u);
    const ProcessResult listed = qra({"ls", "--json", "{dir}/content", "--id", "1"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_THAT(listed.out, testing::HasSubstr("\"position\":1,\"archive\":"));

    const ProcessResult refused =
        qra({"repack", "{dir}/extra", "-o", "{dir}/base.qra", "--mount-first", "{dir}/content"});
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, in_dir("Error: refusing to write {dir}/base.qra: beside the content it "
                                  "would take the place of {dir}/content/base.qra\n"));
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_FALSE(fs::exists(at("base.qra")));
}

// A manifest written by hand names each key as the command line does: by "key" alone, or with
// "file_id" as a string in hex.
TEST_F(QraExtractPack, AHandWrittenManifestNamesKeysAsTheCommandLineDoes) {
    dir_.write("hand/a.txt", bytes_of("alpha"));
    dir_.write("hand/b.txt", bytes_of("beta"));
    dir_.write("hand/list.jsonl",
               bytes_of(R"({"key":"eor/portal:0x0E000007","file":"a.txt"})"
                        "\n"
                        R"({"namespace":"eor/cell","file_id":"0x10","file":"b.txt","flags":4})"
                        "\n"));
    qra_ok({"pack", "--manifest", "{dir}/hand/list.jsonl", "-o", "{dir}/hand.qra"});
    const ProcessResult listed = qra({"ls", "--json", "{dir}/hand.qra"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    std::map<std::string, bool> fallback;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        const auto row = nlohmann::json::parse(line);
        fallback[row["namespace"].get<std::string>() + ":" + row["id_hex"].get<std::string>()] =
            row["fallback"].get<bool>();
    }
    EXPECT_EQ(fallback, (std::map<std::string, bool>{{"eor/cell:0x00000010", true},
                                                     {"eor/portal:0x0E000007", false}}));
    EXPECT_EQ(qra({"cat", "{dir}/hand.qra", "eor/cell:16"}).out, "beta");
}

// With the manifest, each entry keeps the compressed flag of the copy it came from: noise
// stays compressed, and text that was stored stays stored. Without it, data is compressed
// exactly when that makes it smaller.
TEST_F(QraExtractPack, PackKeepsTheRecordedCompressedFlagsAndDefaultsWithoutThem) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    qra_ok({"pack", "{dir}/tree", "-o", "{dir}/recorded.qra"});
    const std::map<std::string, bool> original = compressed_flags(in_dir("{dir}/content"));
    EXPECT_EQ(compressed_flags(in_dir("{dir}/recorded.qra")), original);
    EXPECT_TRUE(original.at("eor/portal:0x0E000006")); // noise that zstd cannot shrink
    EXPECT_FALSE(original.at("eor/cell:0x00000001"));  // text that zstd shrinks

    fs::remove(at("tree/.qra-manifest.jsonl"));
    qra_ok({"pack", "{dir}/tree", "-o", "{dir}/defaults.qra"});
    const std::map<std::string, bool> defaults = compressed_flags(in_dir("{dir}/defaults.qra"));
    EXPECT_FALSE(defaults.at("eor/portal:0x0E000006"));
    EXPECT_TRUE(defaults.at("eor/cell:0x00000001"));
    EXPECT_FALSE(defaults.at("eor/cell:0x00000002")); // empty
}

TEST_F(QraExtractPack, OddLabelsLandInsideTheFolderUnderNamesThatReadBack) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    std::set<std::string> names;
    for (const auto& [relative, bytes] : tree_of(at("tree")))
        names.insert(relative);
    EXPECT_EQ(names, (std::set<std::string>{
                         ".qra-manifest.jsonl", "%/etc/00000001", "%2E./%2E./escape/00000007",
                         "a/%/b%01/00000003", "eor/%30E000007/0E000007", "eor/cell/00000001",
                         "eor/cell/00000002", "eor/portal/0E000001", "eor/portal/0E000002",
                         "eor/portal/0E000003", "eor/portal/0E000004", "eor/portal/0E000005",
                         "eor/portal/0E000006", "eor/portal/0E000007", "eor/portal/0E000008",
                         "eor/portal/0E000009", "eor/portal/0E00000A", "eor/portal/0E00000B",
                         "eor/portal/0E00000C"}));
    // Nothing was written beside the folder.
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"content", "tree"}));
    // The winner of a key that an unmarked copy and a fallback copy hold is the unmarked one.
    EXPECT_EQ(file_text(at("tree/eor/portal/0E000005")),
              std::string(reinterpret_cast<const char*>(text_of(5, 550).data()), 550));
    EXPECT_EQ(file_text(at("tree/%/etc/00000001")), "passwd");
    const std::string manifest = file_text(at("tree/.qra-manifest.jsonl"));
    EXPECT_THAT(
        manifest,
        testing::HasSubstr(R"({"key":"a//b\u0001:0x00000003","namespace":"a//b\u0001",)"
                           R"("file_id":3,"file":"a/%/b%01/00000003","flags":0,"type_id":0,)"
                           R"("storage_id":0,"archive":"patch.qra","archive_name":"patch.qra",)"));
}

TEST_F(QraExtractPack, TheBytesDependNeitherOnTheThreadsNorOnTheManifestsOrder) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    qra_ok({"pack", "{dir}/tree", "-o", "{dir}/one.qra", "--jobs", "1"});
    qra_ok({"pack", "{dir}/tree", "-o", "{dir}/seven.qra", "--jobs", "7"});
    EXPECT_EQ(file_text(at("seven.qra")), file_text(at("one.qra")));

    // The manifest's lines shuffled, in another folder, its files named from the tree.
    std::vector<std::string> lines;
    std::istringstream in(file_text(at("tree/.qra-manifest.jsonl")));
    for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line);
        if (record.contains("file")) // not a declared namespace's line
            record["file"] = (at("tree") / record["file"].get<std::string>()).string();
        lines.push_back(record.dump());
    }
    std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
    std::string shuffled;
    for (const std::string& line : lines)
        shuffled += line + "\n";
    dir_.write("elsewhere/list.jsonl", bytes_of(shuffled));
    qra_ok({"pack", "--manifest", "{dir}/elsewhere/list.jsonl", "-o", "{dir}/listed.qra", "--jobs",
            "4"});
    EXPECT_EQ(file_text(at("listed.qra")), file_text(at("one.qra")));
}

TEST_F(QraExtractPack, RefusesAFolderThatIsNotEmptyUnlessForced) {
    dir_.write("tree/keep.txt", bytes_of("mine"));
    const ProcessResult refused = qra({"extract", "{dir}/content", "{dir}/tree"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, in_dir("Error: refusing to extract into {dir}/tree: it is not empty "
                                  "(pass --force to write into it)\n"));
    EXPECT_EQ(tree_of(at("tree")).size(), 1u);
    const ProcessResult forced = qra({"extract", "--force", "{dir}/content", "{dir}/tree"});
    EXPECT_EQ(forced.exit_status, 0) << forced.err;
    EXPECT_EQ(forced.out, in_dir("extracted 18 files (10885 bytes) into {dir}/tree\n"));
    EXPECT_EQ(file_text(at("tree/keep.txt")), "mine");
}

TEST_F(QraExtractPack, NeverFollowsASymbolicLinkInsideTheFolder) {
    fs::create_directories(at("tree"));
    fs::create_directories(at("outside"));
    fs::create_directory_symlink(at("outside"), at("tree/eor"));
    dir_.write("victim", bytes_of("untouched"));
    fs::create_directories(at("tree/%/etc"));
    fs::create_symlink(at("victim"), at("tree/%/etc/00000001"));
    fs::create_symlink(at("victim"), at("tree/.qra-manifest.jsonl"));
    const ProcessResult result = qra({"extract", "--force", "{dir}/content", "{dir}/tree"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, in_dir("Error: refusing to extract into {dir}/tree/eor: it is not a "
                                 "folder but a file or a symbolic link\n"));
    EXPECT_TRUE(fs::is_empty(at("outside")));
    EXPECT_EQ(file_text(at("victim")), "untouched");

    // Without the folder link, the file links are replaced, not written through.
    fs::remove(at("tree/eor"));
    const ProcessResult replaced = qra({"extract", "--force", "{dir}/content", "{dir}/tree"});
    EXPECT_EQ(replaced.exit_status, 0) << replaced.err;
    EXPECT_EQ(file_text(at("victim")), "untouched");
    EXPECT_FALSE(fs::is_symlink(at("tree/%/etc/00000001")));
    EXPECT_FALSE(fs::is_symlink(at("tree/.qra-manifest.jsonl")));
    EXPECT_EQ(file_text(at("tree/%/etc/00000001")), "passwd");
}

// Every key served by the one archive with the payload, flags and carried fields of the copy
// that won before: only the archive that serves it differs.
TEST_F(QraExtractPack, ARepackServesWhatThePathServedFromOneArchiveNoLarger) {
    qra_ok({"repack", "{dir}/content", "-o", "{dir}/one.qra"});
    const ProcessResult verified = qra({"verify", "{dir}/one.qra"});
    EXPECT_EQ(verified.exit_status, 0) << verified.out;
    EXPECT_THAT(verified.out, testing::HasSubstr(": 0 errors, 0 warnings;"));
    expect_every_key_moved("{dir}/content", "{dir}/one.qra", 18, true);
    EXPECT_LE(fs::file_size(at("one.qra")),
              fs::file_size(at("content/base.qra")) + fs::file_size(at("content/patch.qra")));
    // Every namespace that the archives declare, and the same bytes a second time.
    const ProcessResult info = qra({"info", "--json", "{dir}/one.qra"});
    EXPECT_THAT(info.out, testing::HasSubstr("\"eor/cell\""));
    qra_ok({"repack", "{dir}/content", "-o", "{dir}/again.qra"});
    EXPECT_EQ(file_text(at("again.qra")), file_text(at("one.qra")));
}

TEST_F(QraExtractPack, RepackRefusesToWriteOverAMountedArchive) {
    const std::string before = file_text(at("content/base.qra"));
    const ProcessResult result = qra({"repack", "{dir}/content", "-o", "{dir}/content/base.qra"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, in_dir("Error: refusing to write {dir}/content/base.qra: it is the "
                                 "mounted archive {dir}/content/base.qra\n"));
    EXPECT_EQ(file_text(at("content/base.qra")), before);
}

struct PackFailure {
    const char* name;
    std::function<void(const test_support::TempDir&)> prepare;
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const PackFailure& c, std::ostream* out) {
    *out << c.name;
}

class QraPackFails : public QraExtractPack, public testing::WithParamInterface<PackFailure> {};

// A failed pack reports why, ends with status 1 and leaves an existing archive as it was.
TEST_P(QraPackFails, WithAReportAndTheOldArchiveAsItWas) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    dir_.write("out.qra", bytes_of("old"));
    GetParam().prepare(dir_);
    const ProcessResult result = qra(GetParam().args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, in_dir(GetParam().err));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(file_text(at("out.qra")), "old");
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside.count(".out.qra.tmp"), 0u);
    for (const std::string& name : beside)
        EXPECT_THAT(name, testing::Not(testing::EndsWith(".tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QraPackFails,
    testing::Values(
        PackFailure{"FileThatIsNoEntry",
                    [](const test_support::TempDir& dir) {
                        dir.write("tree/eor/portal/notes.txt", bytes_of("x"));
                    },
                    {"pack", "{dir}/tree", "-o", "{dir}/out.qra"},
                    "Error: {dir}/tree/eor/portal/notes.txt is not an entry path: its name is not "
                    "a file id of 8 upper-case hexadecimal digits\n"},
        PackFailure{"SymbolicLinkInTheTree",
                    [](const test_support::TempDir& dir) {
                        fs::create_symlink(dir.path() / "content/base.qra",
                                           dir.path() / "tree/eor/portal/0E0000FF");
                    },
                    {"pack", "{dir}/tree", "-o", "{dir}/out.qra"},
                    "Error: {dir}/tree/eor/portal/0E0000FF is neither a folder nor a regular "
                    "file\n"},
        PackFailure{"ManifestFileThatCannotBeRead",
                    [](const test_support::TempDir& dir) {
                        dir.write("list.jsonl",
                                  bytes_of(R"({"namespace":"a","file_id":1,"file":"tree"})"
                                           "\n"));
                    },
                    {"pack", "--manifest", "{dir}/list.jsonl", "-o", "{dir}/out.qra"},
                    "Error: failed to write {dir}/out.qra\n\nCaused by:\n    Failed to open file "
                    "at {dir}/tree: Is a directory (os error 21)\n"},
        PackFailure{"ManifestLineThatIsNoRecord",
                    [](const test_support::TempDir& dir) {
                        dir.write("list.jsonl", bytes_of("\n{\"namespace\":\"a\"}\n"));
                    },
                    {"pack", "--manifest", "{dir}/list.jsonl", "-o", "{dir}/out.qra"},
                    "Error: line 2 of the manifest {dir}/list.jsonl: \"file_id\" is missing\n"},
        PackFailure{"ManifestKeyThatDisagreesWithItsId",
                    [](const test_support::TempDir& dir) {
                        dir.write("a.txt", bytes_of("alpha"));
                        dir.write("list.jsonl",
                                  bytes_of(R"({"key":"a:0x1","namespace":"a","file":"a.txt"})"
                                           "\n"
                                           R"({"key":"a:0x1","namespace":"a","file_id":2,)"
                                           R"("file":"a.txt"})"
                                           "\n"));
                    },
                    {"pack", "--manifest", "{dir}/list.jsonl", "-o", "{dir}/out.qra"},
                    "Error: line 2 of the manifest {dir}/list.jsonl: \"key\" is a:0x00000001, "
                    "but \"namespace\" and \"file_id\" give a:0x00000002\n"},
        PackFailure{"ManifestOfATreeThatAnExtractDidNotFinish",
                    [](const test_support::TempDir& dir) {
                        dir.write("tree/.qra-manifest.jsonl", bytes_of("{\"type\":\"partial\"}\n"));
                    },
                    {"pack", "{dir}/tree", "-o", "{dir}/out.qra"},
                    "Error: refusing to pack {dir}/tree/.qra-manifest.jsonl: it is the manifest of "
                    "a tree that an extract did not finish, so files of the content are missing; "
                    "extract it again\n"},
        PackFailure{
            "NamedManifestOfATreeThatAnExtractDidNotFinish",
            [](const test_support::TempDir& dir) {
                const std::string whole = file_text(dir.path() / "tree/.qra-manifest.jsonl");
                dir.write("tree/list.jsonl", bytes_of("{\"type\":\"partial\"}\n" + whole));
            },
            {"pack", "--manifest", "{dir}/tree/list.jsonl", "-o", "{dir}/out.qra"},
            "Error: refusing to pack {dir}/tree/list.jsonl: it is the manifest of a tree that an "
            "extract did not finish, so files of the content are missing; extract it "
            "again\n"},
        PackFailure{"DeclaredNamespaceThatIsNone",
                    [](const test_support::TempDir& dir) {
                        dir.write("tree/.qra-manifest.jsonl",
                                  bytes_of("{\"type\":\"namespace\",\"namespace\":\"\"}\n"));
                    },
                    {"pack", "{dir}/tree", "-o", "{dir}/out.qra"},
                    "Error: line 1 of the manifest {dir}/tree/.qra-manifest.jsonl: Invalid "
                    "namespace: namespace label cannot be empty\n"}),
    test_support::CaseName{});

TEST_F(QraExtractPack, AFileSizeLimitFailsThePackAndLeavesNoFile) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    ProcessOptions limited = options();
    limited.file_size_limit = 4096;
    const ProcessResult result = qra({"pack", "{dir}/tree", "-o", "{dir}/out.qra"}, limited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, in_dir("Error: failed to write {dir}/out.qra\n\nCaused by:\n    IO "
                                 "error: File too large (os error 27)\n"));
    EXPECT_FALSE(fs::exists(at("out.qra")));
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::EndsWith(".tmp")));
}

// An archive's header is written last, which a device cannot take: refused before the run
// writes anything.
TEST_F(QraExtractPack, AFullDeviceFailsThePack) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    const ProcessResult result = qra({"pack", "{dir}/tree", "-o", "/dev/full"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: refusing to write /dev/full: an archive cannot be written into "
                          "a FIFO or device, as its header is written last\n");
}

TEST_F(QraExtractPack, PackWithoutAnOutputIsAUsageError) {
    const ProcessResult result = qra({"pack", "{dir}/tree"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_THAT(result.err, testing::StartsWith("error: the following required arguments were "
                                                "not provided:\n  --output <FILE>\n"));
}

TEST_F(QraExtractPack, AnEmptyPathIsAUsageError) {
    const ProcessResult extract = qra({"extract", "{dir}/content", ""});
    EXPECT_EQ(extract.exit_status, 2);
    EXPECT_EQ(extract.err, "error: a value is required for '<DIR>' but none was supplied\n\nFor "
                           "more information, try '--help'.\n");
    const ProcessResult pack = qra({"pack", "", "-o", "{dir}/out.qra"});
    EXPECT_EQ(pack.exit_status, 2);
    EXPECT_EQ(pack.err, "error: a value is required for '<SOURCE>' but none was supplied\n\nFor "
                        "more information, try '--help'.\n");
    EXPECT_FALSE(fs::exists(at("out.qra")));
}

// Under every limit on the address space, each verb does the whole work or reports the want
// of memory, and never leaves an archive that is not whole, or a manifest that does not say
// its tree is not whole.
TEST_F(QraExtractPack, UnderEveryAddressSpaceLimitTheWorkIsWholeOrReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    qra_ok({"pack", "{dir}/tree", "-o", "{dir}/whole-tree.qra", "--jobs", "2"});
    qra_ok({"extract", "--raw", "{dir}/content", "{dir}/raw"});
    qra_ok({"pack", "{dir}/raw", "-o", "{dir}/whole-raw.qra", "--jobs", "2"});
    qra_ok({"repack", "{dir}/content", "-o", "{dir}/whole-repack.qra"});
    const auto expected_tree = tree_of(at("tree"));
    bool extracted = false;
    std::set<std::string> packed; // the trees packed whole under some limit
    bool repacked = false;
    const unsigned long least = test_support::least_address_space_to_start(kQra, options());
    for (unsigned long megabytes = least; megabytes <= 96; megabytes += 2) {
        SCOPED_TRACE(fmt::format("{} MiB", megabytes));
        ProcessOptions limited = options();
        limited.address_space_limit = megabytes << 20;
        fs::remove_all(at("limited"));
        const ProcessResult extract =
            qra({"extract", "--jobs", "2", "{dir}/content", "{dir}/limited"}, limited);
        EXPECT_EQ(extract.signal, 0);
        if (extract.exit_status == 0) {
            EXPECT_EQ(tree_of(at("limited")), expected_tree);
            extracted = true;
        } else {
            EXPECT_EQ(extract.exit_status, 1);
            EXPECT_THAT(extract.err, testing::StartsWith("Error: "));
            EXPECT_THAT(extract.err, testing::EndsWith("Cannot allocate memory (os error 12)\n"));
            // No manifest, or the mark of a tree that is not whole.
            if (fs::exists(at("limited/.qra-manifest.jsonl"))) {
                EXPECT_EQ(file_text(at("limited/.qra-manifest.jsonl")), "{\"type\":\"partial\"}\n");
            }
        }
        fs::remove(at("repacked.qra"));
        const ProcessResult repack =
            qra({"repack", "{dir}/content", "-o", "{dir}/repacked.qra"}, limited);
        EXPECT_EQ(repack.signal, 0);
        if (repack.exit_status == 0) {
            EXPECT_EQ(file_text(at("repacked.qra")), file_text(at("whole-repack.qra")));
            repacked = true;
        } else {
            EXPECT_EQ(repack.exit_status, 1);
            EXPECT_THAT(repack.err, testing::EndsWith("Cannot allocate memory (os error 12)\n"));
            EXPECT_FALSE(fs::exists(at("repacked.qra")));
        }
        // From the tree and from the raw tree, whose frames are decompressed to be checked.
        for (const std::string tree : {"tree", "raw"}) {
            SCOPED_TRACE(tree);
            fs::remove(at("limited.qra"));
            const ProcessResult pack =
                qra({"pack", "--jobs", "2", "{dir}/" + tree, "-o", "{dir}/limited.qra"}, limited);
            EXPECT_EQ(pack.signal, 0);
            if (pack.exit_status == 0) {
                EXPECT_EQ(file_text(at("limited.qra")), file_text(at("whole-" + tree + ".qra")));
                packed.insert(tree);
            } else {
                EXPECT_EQ(pack.exit_status, 1);
                EXPECT_THAT(pack.err, testing::EndsWith("Cannot allocate memory (os error 12)\n"));
                EXPECT_FALSE(fs::exists(at("limited.qra")));
            }
        }
    }
    EXPECT_TRUE(extracted);
    EXPECT_EQ(packed, (std::set<std::string>{"raw", "tree"}));
    EXPECT_TRUE(repacked);
}

} // namespace
} // namespace quellmar::tools

namespace quellmar::tools {
namespace {

// The summary goes to standard output: an archive written there too would have it inside.
TEST_F(QraExtractPack, ATargetThatIsStandardOutputIsRefused) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    const fs::path captured = dir_.write("captured", Bytes{});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pack", "{dir}/tree", "-o", "/dev/stdout"},
          std::vector<std::string>{"repack", "{dir}/content", "-o", "/dev/stdout"}}) {
        ProcessOptions run_options = options();
        run_options.stdout_file = captured;
        const ProcessResult result = qra(args, run_options);
        EXPECT_EQ(result.exit_status, 1) << args[0];
        EXPECT_EQ(result.err, "Error: refusing to write /dev/stdout: it is standard output, "
                              "where the summary goes\n");
        EXPECT_EQ(fs::file_size(captured), 0u) << args[0];
    }
}

} // namespace
} // namespace quellmar::tools

namespace quellmar::tools {
namespace {

// A hard link planted under a name that a file could be first written to, pointing outside
// DIR: the temporary names are random and made only where nothing lies, so extracting again
// leaves both the link and the file it points to as they were.
TEST_F(QraExtractPack, AFilePlantedUnderATemporaryNameIsNeverWrittenThrough) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    const fs::path precious = dir_.write("precious.txt", bytes_of("precious data"));
    fs::create_hard_link(precious, at("tree/eor/portal/.0E000002.tmp"));
    qra_ok({"extract", "--force", "{dir}/content", "{dir}/tree"});
    std::ifstream in(precious);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious data");
    EXPECT_TRUE(fs::equivalent(precious, at("tree/eor/portal/.0E000002.tmp")));
}

} // namespace
} // namespace quellmar::tools

namespace quellmar::tools {
namespace {

// The keys of a JSON Lines output whose objects name a namespace and an id_hex, or a key; a
// manifest's declared namespaces aside.
std::set<std::string> keys_in(const std::string& lines_text) {
    std::set<std::string> keys;
    std::istringstream in(lines_text);
    for (std::string line; std::getline(in, line);) {
        const auto row = nlohmann::json::parse(line);
        if (row.value("type", "") == "namespace")
            continue;
        keys.insert(row.contains("key") ? row["key"].get<std::string>()
                                        : row["namespace"].get<std::string>() + ":" +
                                              row["id_hex"].get<std::string>());
    }
    return keys;
}

// --archive takes the keys whose winning copy lies in that archive: those that ls lists for it.
TEST_F(QraExtractPack, FromOneArchiveTakesTheKeysItWins) {
    for (const char* name : {"base.qra", "patch.qra"}) {
        const std::string tree = std::string("{dir}/from-") + name;
        qra_ok({"extract", "{dir}/content", tree, "--archive", name});
        const ProcessResult listed = qra({"ls", "{dir}/content", "--archive", name, "--json"});
        ASSERT_EQ(listed.exit_status, 0) << listed.err;
        const std::set<std::string> expected = keys_in(listed.out);
        EXPECT_FALSE(expected.empty()) << name;
        EXPECT_EQ(keys_in(file_text(at(std::string("from-") + name + "/.qra-manifest.jsonl"))),
                  expected)
            << name;
    }
    const ProcessResult unknown =
        qra({"extract", "{dir}/content", "{dir}/from-none", "--archive", "none.qra"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.err, in_dir("Error: no archive named none.qra is mounted from "
                                  "{dir}/content\n"));
}

} // namespace
} // namespace quellmar::tools

namespace quellmar::tools {
namespace {

// The tree's manifest says which files are raw: one that is not a regular file is refused,
// never followed nor waited on, where the raw tree would be packed with its frames as data.
TEST_F(QraExtractPack, AManifestThatIsNotARegularFileFailsThePackNamingIt) {
    qra_ok({"extract", "--raw", "{dir}/content", "{dir}/raw"});
    fs::rename(at("raw/.qra-manifest.jsonl"), at("manifest.jsonl"));
    // Readable by the unprivileged user that the last case runs as, who writes into public/.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directory(at("public"));
    fs::permissions(at("public"), fs::perms::all);
    struct Case {
        std::string kind;
        std::function<void()> make;
        bool unprivileged;
        std::string err;
    };
    const auto refusal = [](std::string_view kind) {
        return fmt::format("Error: refusing to pack {{dir}}/raw: its manifest "
                           "{{dir}}/raw/.qra-manifest.jsonl is not a regular file but {}, and "
                           "without it the files' flags and which of them are raw are unknown\n",
                           kind);
    };
    const std::vector<Case> cases = {
        {"a symbolic link",
         [&] { fs::create_symlink(at("manifest.jsonl"), at("raw/.qra-manifest.jsonl")); }, false,
         refusal("a symbolic link")},
        {"a FIFO",
         [&] {
             test_support::make_special_file(at("raw/.qra-manifest.jsonl"),
                                             test_support::SpecialFile::fifo);
         },
         false, refusal("a FIFO")},
        {"a folder", [&] { fs::create_directory(at("raw/.qra-manifest.jsonl")); }, false,
         refusal("a folder")},
        {"a file that cannot be read",
         [&] {
             fs::copy_file(at("manifest.jsonl"), at("raw/.qra-manifest.jsonl"));
             fs::permissions(at("raw/.qra-manifest.jsonl"), fs::perms::none);
         },
         true,
         "Error: failed to open the manifest {dir}/raw/.qra-manifest.jsonl\n\nCaused by:\n    "
         "Permission denied (os error 13)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        c.make();
        ProcessOptions run_options = options();
        run_options.unprivileged = c.unprivileged;
        const ProcessResult result =
            qra({"pack", "{dir}/raw", "-o", "{dir}/public/out.qra"}, run_options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, in_dir(c.err));
        EXPECT_FALSE(fs::exists(at("public/out.qra")));
        fs::remove(at("raw/.qra-manifest.jsonl"));
    }
}

// A filtered extract over an earlier whole one leaves the files of the keys it did not write,
// which its manifest does not list: pack refuses them, naming the first ten, unless told to
// take them as data with default flags (the fallback mark and the compressed flag they had
// are lost then).
TEST_F(QraExtractPack, FilesThatTheManifestDoesNotListAreRefusedUnlessTaken) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    qra_ok({"extract", "--force", "--namespace", "eor/cell", "{dir}/content", "{dir}/tree"});
    const ProcessResult refused = qra({"pack", "{dir}/tree", "-o", "{dir}/out.qra"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              in_dir("Error: refusing to pack {dir}/tree: its manifest "
                     "{dir}/tree/.qra-manifest.jsonl does not list 16 files under it, which an "
                     "earlier extract may have left there (pass --unlisted to pack such files as "
                     "data, with default flags)\n\nCaused by:\n"
                     "    0: {dir}/tree/%/etc/00000001 is not listed\n"
                     "    1: {dir}/tree/%2E./%2E./escape/00000007 is not listed\n"
                     "    2: {dir}/tree/a/%/b%01/00000003 is not listed\n"
                     "    3: {dir}/tree/eor/%30E000007/0E000007 is not listed\n"
                     "    4: {dir}/tree/eor/portal/0E000001 is not listed\n"
                     "    5: {dir}/tree/eor/portal/0E000002 is not listed\n"
                     "    6: {dir}/tree/eor/portal/0E000003 is not listed\n"
                     "    7: {dir}/tree/eor/portal/0E000004 is not listed\n"
                     "    8: {dir}/tree/eor/portal/0E000005 is not listed\n"
                     "    9: {dir}/tree/eor/portal/0E000006 is not listed\n"
                     "   10: and 6 more\n"));
    EXPECT_FALSE(fs::exists(at("out.qra")));

    const ProcessResult taken =
        qra({"pack", "--unlisted", "--json", "{dir}/tree", "-o", "{dir}/out.qra"});
    ASSERT_EQ(taken.exit_status, 0) << taken.err;
    EXPECT_EQ(nlohmann::json::parse(taken.out)["entries"], 18);
    const ProcessResult listed = qra({"ls", "--json", "--id", "0x0E000006", "{dir}/out.qra"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    const auto row = nlohmann::json::parse(listed.out);
    EXPECT_FALSE(row["fallback"].get<bool>());   // marked in the content
    EXPECT_FALSE(row["compressed"].get<bool>()); // noise that zstd cannot shrink

    const ProcessResult usage = qra({"pack", "--unlisted", "--manifest",
                                     "{dir}/tree/.qra-manifest.jsonl", "-o", "{dir}/other.qra"});
    EXPECT_EQ(usage.exit_status, 2);
    EXPECT_FALSE(fs::exists(at("other.qra")));
}

// A file that the manifest lists and the tree lacks would drop its key without a word.
TEST_F(QraExtractPack, AListedFileThatIsMissingFailsThePackNamingIt) {
    qra_ok({"extract", "{dir}/content", "{dir}/tree"});
    fs::remove(at("tree/eor/portal/0E000003"));
    for (const char* unlisted : {"--no-progress", "--unlisted"}) {
        SCOPED_TRACE(unlisted);
        const ProcessResult result = qra({"pack", unlisted, "{dir}/tree", "-o", "{dir}/out.qra"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  in_dir("Error: refusing to pack {dir}/tree: its manifest "
                         "{dir}/tree/.qra-manifest.jsonl lists 1 file that is not under it, and "
                         "the archive would lack its key\n\nCaused by:\n    "
                         "{dir}/tree/eor/portal/0E000003 (eor/portal:0x0E000003) is missing\n"));
        EXPECT_FALSE(fs::exists(at("out.qra")));
    }
}

// Without its manifest nothing says that a raw tree is raw, but its compressed payloads begin
// as zstd frames: such a tree is refused, and --unlisted packs its files as data.
TEST_F(QraExtractPack, ARawTreeWithoutItsManifestIsRefused) {
    qra_ok({"extract", "--raw", "{dir}/content", "{dir}/raw"});
    fs::remove(at("raw/.qra-manifest.jsonl"));
    const ProcessResult refused = qra({"pack", "{dir}/raw", "-o", "{dir}/out.qra"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              in_dir("Error: refusing to pack {dir}/raw: it has no manifest, and 6 files under "
                     "it begin as a zstd frame does, as the stored payloads that qra extract "
                     "--raw writes do; without the manifest that records them as raw, frames "
                     "would be packed as the data (pass --unlisted to pack such files as data all "
                     "the same)\n\nCaused by:\n"
                     "    0: {dir}/raw/eor/portal/0E000002 begins as a zstd frame\n"
                     "    1: {dir}/raw/eor/portal/0E000004 begins as a zstd frame\n"
                     "    2: {dir}/raw/eor/portal/0E000006 begins as a zstd frame\n"
                     "    3: {dir}/raw/eor/portal/0E000008 begins as a zstd frame\n"
                     "    4: {dir}/raw/eor/portal/0E00000A begins as a zstd frame\n"
                     "    5: {dir}/raw/eor/portal/0E00000C begins as a zstd frame\n"));
    EXPECT_FALSE(fs::exists(at("out.qra")));

    qra_ok({"pack", "--unlisted", "{dir}/raw", "-o", "{dir}/out.qra"});
    const ProcessResult cat = qra({"cat", "{dir}/out.qra", "eor/portal:0x0E000002"});
    EXPECT_EQ(cat.out, file_text(at("raw/eor/portal/0E000002")));
}

// repack copies payloads as it reads them, damage and all; --verify checks each one first and
// fails naming the key and the archive, leaving no archive.
TEST_F(QraExtractPack, RepackVerifyRefusesADamagedPayloadThatAPlainRepackCarriesOver) {
    dir_.write(
        "damaged/a.qra",
        QraBuilder{
            .namespaces = {{.label = "eor/cell",
                            .entries = {{.file_id = 1, .data = text_of(1, 500), .compressed = true},
                                        {.file_id = 2,
                                         .data = text_of(2, 500),
                                         .compressed = true,
                                         .payload = bytes_of("no frame")}}}}}
            .build());
    qra_ok({"repack", "{dir}/damaged", "-o", "{dir}/carried.qra"});
    const ProcessResult verified = qra({"verify", "{dir}/carried.qra"});
    EXPECT_EQ(verified.exit_status, 3);

    const ProcessResult refused =
        qra({"repack", "--verify", "{dir}/damaged", "-o", "{dir}/checked.qra"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, in_dir("Error: failed to copy eor/cell:0x00000002 from "
                                  "{dir}/damaged/a.qra\n\nCaused by:\n    Failed to recover "
                                  "compressed file 00000002\n"));
    EXPECT_FALSE(fs::exists(at("checked.qra")));
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_THAT(entry.path().filename().string(), testing::Not(testing::EndsWith(".tmp")));

    // Sound content repacks to the same bytes with the check.
    qra_ok({"repack", "{dir}/content", "-o", "{dir}/plain.qra"});
    qra_ok({"repack", "--verify", "{dir}/content", "-o", "{dir}/checked.qra"});
    EXPECT_TRUE(file_text(at("checked.qra")) == file_text(at("plain.qra")));
}

} // namespace
} // namespace quellmar::tools
