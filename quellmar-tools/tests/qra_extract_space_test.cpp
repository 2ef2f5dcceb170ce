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

} // namespace
} // namespace quellmar::tools
