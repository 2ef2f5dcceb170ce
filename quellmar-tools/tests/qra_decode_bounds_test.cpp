// SPDX-License-Identifier: MIT
// What an entry claims, and how many workers a run has, never decide what memory it needs:
// small archives whose entries claim gigabytes, or whose few kilobytes of frames decode to
// gigabytes, are checked, extracted and printed under a limit on the address space that the
// claims could never fit in, with the default number of workers or many more; a payload that
// many entries share is decompressed once; and a run that fits with one worker fits with many.
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;

const fs::path kQra = QRA_PATH;
constexpr std::uint32_t kMostBytes = 0xFFFFFFFF;
constexpr unsigned long kLimit = 256UL << 20;

// `count` entries of eor/cell, ids from 1, whose payloads are copies of `frame`, one each, and
// which claim `size` bytes.
Bytes archive_of_copies(const Bytes& frame, std::uint32_t count, std::uint32_t size) {
    std::vector<QraTestEntry> entries;
    for (std::uint32_t id = 1; id <= count; ++id)
        entries.push_back({.file_id = id, .compressed = true, .payload = frame, .size = size});
    return QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)}}}.build();
}

class QraDecodeBounds : public testing::Test {
protected:
    test_support::TempDir dir_;

    ProcessResult qra(const std::vector<std::string>& args, ProcessOptions options) const {
        std::vector<std::string> expanded;
        for (const std::string& arg : args)
            expanded.push_back(test_support::with_placeholders(arg, {{"{dir}", dir_.path()}}));
        return test_support::run_process(kQra, expanded, options);
    }
    ProcessResult qra(const std::vector<std::string>& args) const {
        return qra(args, test_support::child_options());
    }
    static ProcessOptions limited(unsigned long bytes = kLimit) {
        ProcessOptions options = test_support::child_options();
        options.address_space_limit = bytes;
        return options;
    }
    std::string in_dir(const std::string& text) const {
        return test_support::with_placeholders(text, {{"{dir}", dir_.path()}});
    }
};

// A thousand keys name one frame of a mebibyte: the check decodes it once, as the bytes it
// counts as decompressed say, and finds every key whole.
TEST_F(QraDecodeBounds, APayloadThatManyKeysShareIsDecompressedOnce) {
    Bytes data(std::size_t{1} << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
    const Bytes frame = test_support::zstd_compress(data);
    std::vector<QraTestEntry> entries;
    for (std::uint32_t id = 1; id <= 1000; ++id)
        entries.push_back({.file_id = id,
                           .compressed = true,
                           .payload = id == 1 ? frame : Bytes{},
                           .offset = 24,
                           .size = static_cast<std::uint32_t>(data.size()),
                           .comp_size = static_cast<std::uint32_t>(frame.size())});
    dir_.write(
        "shared.qra",
        QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)}}}.build());

    const ProcessResult run = qra({"verify", "--json", "{dir}/shared.qra"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const nlohmann::json summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary["entries"], 1000);
    EXPECT_EQ(summary["errors"], 0);
    EXPECT_EQ(summary["bytes_read"], 1000 * frame.size());
    EXPECT_EQ(summary["bytes_checked"], 1000 * frame.size());
    // The one payload is read from the archive once.
    EXPECT_EQ(summary["payload_bytes_read"], frame.size());
    EXPECT_EQ(summary["bytes_decompressed"], data.size());
}

// Data that is damaged past its first windows: what reads it a window at a time finds the
// damage after writing some of it. extract and cat -o leave no file of it; cat to standard
// output leaves the bytes that came before the damage, as a filter does, and fails.
TEST_F(QraDecodeBounds, DataDamagedPartwayLeavesNoFileAndNoFalseEnd) {
    Bytes data(std::size_t{1} << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>('a' + (i * 2654435761U >> 13) % 26);
    Bytes frame = test_support::zstd_compress_unsized(data);
    frame.resize(frame.size() - 2);
    dir_.write(
        "cut/cut.qra",
        QraBuilder{.namespaces = {{.label = "eor/cell",
                                   .entries = {{.file_id = 1,
                                                .compressed = true,
                                                .payload = frame,
                                                .size = static_cast<std::uint32_t>(data.size())}}}}}
            .build());
    const std::string failure = in_dir("Error: failed to read eor/cell:0x00000001 from "
                                       "{dir}/cut/cut.qra\n\nCaused by:\n    Failed to recover "
                                       "compressed file 00000001\n");

    const ProcessResult extract = qra({"extract", "{dir}/cut", "{dir}/tree"});
    EXPECT_EQ(extract.exit_status, 1);
    EXPECT_EQ(extract.err, failure);
    // No entry's file; the manifest says that the tree is not whole.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "tree"))
        EXPECT_TRUE(!entry.is_regular_file() || entry.path().filename() == ".qra-manifest.jsonl")
            << entry.path();
    EXPECT_EQ(test_support::file_text(dir_.path() / "tree" / ".qra-manifest.jsonl"),
              "{\"type\":\"partial\"}\n");

    const ProcessResult written = qra({"cat", "-o", "{dir}/one", "{dir}/cut", "eor/cell:1"});
    EXPECT_EQ(written.exit_status, 1);
    EXPECT_EQ(written.err, failure);
    EXPECT_FALSE(fs::exists(dir_.path() / "one"));

    const ProcessResult piped = qra({"cat", "{dir}/cut", "eor/cell:1"});
    EXPECT_EQ(piped.exit_status, 1);
    EXPECT_EQ(piped.err, failure);
    EXPECT_LT(piped.out.size(), data.size());
    EXPECT_EQ(piped.out, std::string(data.begin(),
                                     data.begin() + static_cast<std::ptrdiff_t>(piped.out.size())));
}

class QraDecodeBoundsAddressSpaceLimit : public QraDecodeBounds {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
        // Claims of 4 GiB - 1 over 444 bytes: a frame that states its size, one that does not.
        const Bytes small(444, 'q');
        const Bytes stated = test_support::zstd_compress(small);
        const Bytes unsized = test_support::zstd_compress_unsized(small);
        claims_read_ = stated.size() + unsized.size() + small.size();
        dir_.write("claims/claims.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {{.file_id = 1,
                                                           .compressed = true,
                                                           .payload = stated,
                                                           .size = kMostBytes},
                                                          {.file_id = 2,
                                                           .compressed = true,
                                                           .payload = unsized,
                                                           .size = kMostBytes},
                                                          {.file_id = 3, .data = small}}}}}
                       .build());
        // Four keys of a gibibyte of zeros, each from a frame of its own of some 30 KB, with and
        // without the size in its header.
        const Bytes gibibyte = test_support::zstd_frame_of_zeros(std::uint64_t{1} << 30);
        dir_.write("zeros/zeros.qra", archive_of_copies(gibibyte, 4, std::uint32_t{1} << 30));
        dir_.write("unsized/unsized.qra", archive_of_copies(test_support::zstd_frame_of_zeros(
                                                                std::uint64_t{1} << 30, false),
                                                            4, std::uint32_t{1} << 30));
        // Four keys of 96 MiB, to be written out.
        constexpr std::uint32_t kQuarter = std::uint32_t{96} << 20;
        dir_.write("quarter/quarter.qra",
                   archive_of_copies(test_support::zstd_frame_of_zeros(kQuarter), 4, kQuarter));
    }

    std::size_t claims_read_ = 0; // the payload bytes of claims.qra
};

TEST_F(QraDecodeBoundsAddressSpaceLimit, VerifyChecksClaimsOfGigabytes) {
    for (const std::string content : {"claims", "zeros", "unsized"}) {
        SCOPED_TRACE(content);
        const ProcessResult unlimited = qra({"verify", "{dir}/" + content});
        for (const std::vector<std::string>& jobs :
             {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "16"}}) {
            std::vector<std::string> args{"verify"};
            args.insert(args.end(), jobs.begin(), jobs.end());
            args.push_back("{dir}/" + content);
            const ProcessResult run = qra(args, limited());
            EXPECT_EQ(run.exit_status, unlimited.exit_status) << run.err;
            EXPECT_EQ(run.out, unlimited.out);
            EXPECT_EQ(run.err, "");
        }
        if (content == "claims") {
            EXPECT_EQ(unlimited.exit_status, 3);
            EXPECT_EQ(unlimited.out,
                      in_dir(fmt::format(
                          "{{dir}}/claims/claims.qra: error: eor/cell:0x00000001 (index position "
                          "0): Corruption detected: Decompressed size mismatch for 0x00000001: "
                          "expected 4294967295, got 444 (payload at offset 24, 19 bytes stored)\n"
                          "{{dir}}/claims/claims.qra: error: eor/cell:0x00000002 (index position "
                          "1): Corruption detected: Decompressed size mismatch for 0x00000002: "
                          "expected 4294967295, got 444 (payload at offset 43, 18 bytes stored)\n"
                          "checked 1 archive (0 failed to open), 3 entries: 2 errors, 0 "
                          "warnings; {} bytes checked, {} bytes read, 444 bytes decompressed\n",
                          claims_read_, claims_read_)));
        } else {
            EXPECT_EQ(unlimited.exit_status, 0);
            EXPECT_THAT(unlimited.out, testing::HasSubstr("4 entries: 0 errors, 0 warnings; "));
            EXPECT_THAT(unlimited.out, testing::HasSubstr("4,294,967,296 bytes decompressed\n"));
        }
    }
}

TEST_F(QraDecodeBoundsAddressSpaceLimit, ExtractWritesEntriesLargerThanTheLimit) {
    for (const std::vector<std::string>& jobs :
         {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "4"}}) {
        fs::remove_all(dir_.path() / "tree");
        std::vector<std::string> args{"extract"};
        args.insert(args.end(), jobs.begin(), jobs.end());
        args.insert(args.end(), {"{dir}/quarter", "{dir}/tree"});
        const ProcessResult run = qra(args, limited());
        ASSERT_EQ(run.exit_status, 0) << run.err;
        for (int id = 1; id <= 4; ++id)
            EXPECT_EQ(fs::file_size(dir_.path() / fmt::format("tree/eor/cell/{:08X}", id)),
                      std::uintmax_t{96} << 20);
    }
    // An entry whose data is not what it claims fails the run, and leaves no file of it.
    const ProcessResult claims = qra({"extract", "{dir}/claims", "{dir}/claimed"}, limited());
    EXPECT_EQ(claims.exit_status, 1);
    EXPECT_EQ(claims.err, in_dir("Error: failed to read eor/cell:0x00000001 from "
                                 "{dir}/claims/claims.qra\n\nCaused by:\n    Corruption "
                                 "detected: Decompressed size mismatch for 0x00000001: expected "
                                 "4294967295, got 444\n"));
    // No entry's file; the manifest says that the tree is not whole.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "claimed"))
        EXPECT_TRUE(!entry.is_regular_file() || entry.path().filename() == ".qra-manifest.jsonl")
            << entry.path();
    EXPECT_EQ(test_support::file_text(dir_.path() / "claimed" / ".qra-manifest.jsonl"),
              "{\"type\":\"partial\"}\n");
}

TEST_F(QraDecodeBoundsAddressSpaceLimit, CatStreamsAnEntryLargerThanTheLimit) {
    for (const std::string content : {"zeros", "unsized"}) {
        ProcessOptions to_null = limited();
        to_null.stdout_file = "/dev/null";
        const ProcessResult piped = qra({"cat", "{dir}/" + content, "eor/cell:1"}, to_null);
        EXPECT_EQ(piped.exit_status, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
    }
    const ProcessResult written =
        qra({"cat", "-o", "{dir}/one", "{dir}/quarter", "eor/cell:1"}, limited());
    EXPECT_EQ(written.exit_status, 0) << written.err;
    EXPECT_EQ(fs::file_size(dir_.path() / "one"), std::uintmax_t{96} << 20);

    for (const std::string key : {"eor/cell:1", "eor/cell:2"}) {
        const ProcessResult claimed = qra({"cat", "{dir}/claims", key}, limited());
        EXPECT_EQ(claimed.exit_status, 1);
        EXPECT_EQ(claimed.out, "");
        EXPECT_EQ(claimed.err,
                  in_dir(fmt::format("Error: failed to read eor/cell:0x0000000{0} from "
                                     "{{dir}}/claims/claims.qra\n\nCaused by:\n    Corruption "
                                     "detected: Decompressed size mismatch for 0x0000000{0}: "
                                     "expected 4294967295, got 444\n",
                                     key.back())));
    }
}

// Content of a few megabytes that one worker packs, extracts and checks under any limit on the
// address space from 32 MiB on: with the default number of workers, or sixteen, it is done
// all the same, with the same result.
class QraWorkersAddressSpaceLimit : public QraDecodeBounds {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
        std::mt19937 random(7);
        std::vector<QraTestEntry> entries;
        for (std::uint32_t id = 1; id <= 100; ++id) {
            Bytes data(70000);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = i % 3 == 0 ? static_cast<std::uint8_t>(random()) : 'A';
            entries.push_back({.file_id = 0x0D000000 + id, .data = data, .compressed = true});
        }
        dir_.write("content/content.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)}}}
                       .build());
        const ProcessResult extracted = qra({"extract", "{dir}/content", "{dir}/tree"});
        ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
    }
};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::uintmax_t> sizes_in(const fs::path& root) {
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            sizes[entry.path().lexically_relative(root).string()] = entry.file_size();
    return sizes;
}

TEST_F(QraWorkersAddressSpaceLimit, ARunThatFitsWithOneWorkerFitsWithMany) {
    const std::map<std::string, std::uintmax_t> tree = sizes_in(dir_.path() / "tree");
    std::size_t fitted = 0;
    for (unsigned long megabytes = 32; megabytes <= 512; megabytes += 32) {
        SCOPED_TRACE(fmt::format("{} MiB", megabytes));
        const ProcessOptions options = limited(megabytes << 20);
        std::optional<std::string> packed;
        for (const std::vector<std::string>& jobs :
             {std::vector<std::string>{"--jobs", "1"}, std::vector<std::string>{},
              std::vector<std::string>{"--jobs", "16"}}) {
            SCOPED_TRACE(jobs.empty() ? "default" : jobs.back());
            const bool one = !jobs.empty() && jobs.back() == "1";
            std::vector<std::string> pack{"pack"};
            pack.insert(pack.end(), jobs.begin(), jobs.end());
            pack.insert(pack.end(), {"{dir}/tree", "-o", "{dir}/packed.qra"});
            fs::remove(dir_.path() / "packed.qra");
            const ProcessResult packing = qra(pack, options);
            if (one && packing.exit_status != 0)
                break; // the work does not fit with one worker either
            ASSERT_EQ(packing.exit_status, 0) << packing.err;
            const std::string archive = file_text(dir_.path() / "packed.qra");
            if (packed) {
                EXPECT_EQ(archive, *packed);
            }
            packed = archive;

            std::vector<std::string> extract{"extract"};
            extract.insert(extract.end(), jobs.begin(), jobs.end());
            extract.insert(extract.end(), {"{dir}/content", "{dir}/out"});
            fs::remove_all(dir_.path() / "out");
            const ProcessResult extracting = qra(extract, options);
            ASSERT_EQ(extracting.exit_status, 0) << extracting.err;
            EXPECT_EQ(sizes_in(dir_.path() / "out"), tree);

            std::vector<std::string> verify{"verify"};
            verify.insert(verify.end(), jobs.begin(), jobs.end());
            verify.push_back("{dir}/content");
            const ProcessResult verifying = qra(verify, options);
            ASSERT_EQ(verifying.exit_status, 0) << verifying.err;
            fitted += one ? 1 : 0;
        }
    }
    EXPECT_GE(fitted, 10u);
}

} // namespace
} // namespace quellmar::tools
