// SPDX-License-Identifier: MIT
// qra extract on a file system too small for what it would write: it refuses before writing
// anything, saying how much it needs and how much is free. The small file system is a tmpfs
// mounted in a mount namespace of the child's own, which only root may make.

#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;

const fs::path kQra = QRA_PATH;

// Mounts a tmpfs of 1 MiB at $1, writes its free blocks and block size to $2, runs qra with
// the arguments after them, then lists what lies in the tmpfs into $2.list.
constexpr const char* kScript = R"(mount -t tmpfs -o size=1m tmpfs "$1" || exit 99
stat -f -c '%a %S' "$1" > "$2"
small="$1"; listing="$2.list"; shift 2
"$@"; status=$?
ls -A "$small" > "$listing"
exit $status)";

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class QraExtractSpace : public testing::Test {
protected:
    void SetUp() override {
        // 2 MB of text in a frame of a few hundred bytes: small to store, large to extract.
        Bytes text(2'000'000);
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<std::uint8_t>("bow wave cheer "[i % 15]);
        dir_.write(
            "content/big.qra",
            QraBuilder{
                .namespaces = {{.label = "big",
                                .entries = {{.file_id = 1, .data = text, .compressed = true}}}}}
                .build());
        fs::create_directory(dir_.path() / "small");
    }

    // Runs `qra args` in a mount namespace of its own with a tmpfs of 1 MiB at small/.
    ProcessResult in_small_file_system(const std::vector<std::string>& args) const {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        options.time_limit_seconds = 120;
        std::vector<std::string> command = {"-m",
                                            "sh",
                                            "-c",
                                            kScript,
                                            "sh",
                                            (dir_.path() / "small").string(),
                                            (dir_.path() / "statfs").string(),
                                            kQra.string()};
        command.insert(command.end(), args.begin(), args.end());
        return test_support::run_process("/usr/bin/unshare", command, options);
    }

    // The tmpfs's free blocks and block size when qra ran, as its status gave them.
    std::pair<std::uint64_t, std::uint64_t> free_blocks() const {
        std::istringstream in(file_text(dir_.path() / "statfs"));
        std::uint64_t blocks = 0;
        std::uint64_t block_size = 0;
        in >> blocks >> block_size;
        return {blocks, block_size};
    }

    std::string listing() const { return file_text(dir_.path() / "statfs.list"); }

    void skip_unless_a_tmpfs_can_be_mounted() {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can mount a tmpfs in a mount namespace of its own";
        const ProcessResult probe = in_small_file_system({"--version"});
        if (probe.exit_status != 0)
            GTEST_SKIP() << "no tmpfs in a mount namespace of its own here (status "
                         << probe.exit_status << "): " << probe.err;
    }

    test_support::TempDir dir_;
};

TEST_F(QraExtractSpace, RefusesBeforeWritingAnythingWhenTheFileSystemCannotHoldIt) {
    skip_unless_a_tmpfs_can_be_mounted();
    if (IsSkipped())
        return;
    const std::string content = (dir_.path() / "content").string();
    const std::string tree = (dir_.path() / "small/tree").string();
    const ProcessResult refused = in_small_file_system({"extract", content, tree});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    // The file's 2000000 bytes in whole blocks, and one block for the manifest's line.
    const auto [blocks, block_size] = free_blocks();
    ASSERT_GT(block_size, 0u);
    const std::uint64_t needed =
        (2'000'000 + block_size - 1) / block_size * block_size + block_size;
    EXPECT_EQ(refused.err, fmt::format("Error: extracting needs {} bytes, and the file system of "
                                       "{} has {} free\n",
                                       needed, tree, blocks * block_size));
    EXPECT_EQ(blocks * block_size, std::uint64_t{1} << 20);
    EXPECT_EQ(listing(), "");

    // With --raw the file holds the stored frame, which fits.
    const ProcessResult raw = in_small_file_system({"extract", "--raw", content, tree});
    EXPECT_EQ(raw.exit_status, 0) << raw.err;
    EXPECT_EQ(raw.err, "");
    EXPECT_EQ(listing(), "tree\n");
}

// A stored entry's file holds its stored bytes, which the reader returns as the data whatever
// the entry's size field claims: twenty entries that share one stored payload of 100 bytes and
// claim 0xFFFFFFFF bytes each take 2000 bytes, with --raw and without, and fit.
TEST_F(QraExtractSpace, CountsTheStoredBytesOfAnEntryThatIsNotCompressed) {
    Bytes payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>('a' + i % 26);
    std::vector<test_support::QraTestEntry> entries;
    for (std::uint32_t id = 1; id <= 20; ++id) {
        test_support::QraTestEntry entry{.file_id = id, .size = 0xFFFFFFFF};
        if (id == 1) {
            entry.data = payload;
        } else {
            entry.payload = Bytes{}; // the first entry's payload, right after the header
            entry.offset = 24;
            entry.comp_size = 100;
        }
        entries.push_back(std::move(entry));
    }
    const Bytes archive =
        QraBuilder{.namespaces = {{.label = "claims", .entries = entries}}}.build();
    ASSERT_EQ(archive.size(), 1368u);
    dir_.write("claims/claims.qra", archive);
    const std::string content = (dir_.path() / "claims").string();
    ProcessOptions options = test_support::child_options();
    options.env["QRA_LOG"] = "off";
    const ProcessResult verified = test_support::run_process(kQra, {"verify", content}, options);
    EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;

    skip_unless_a_tmpfs_can_be_mounted();
    if (IsSkipped())
        return;
    const std::string tree = (dir_.path() / "small/tree").string();
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "--raw" : "data");
        std::vector<std::string> args = {"extract", content, tree};
        if (raw)
            args.insert(args.begin() + 1, "--raw");
        const ProcessResult extracted = in_small_file_system(args);
        EXPECT_EQ(extracted.err, "");
        EXPECT_EQ(extracted.exit_status, 0);
        EXPECT_EQ(extracted.out, fmt::format("extracted 20 files (2000 bytes) into {}\n", tree));
        EXPECT_EQ(listing(), "tree\n");
    }
}

} // namespace
} // namespace quellmar::tools
