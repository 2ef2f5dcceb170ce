// SPDX-License-Identifier: MIT
// qra diff OLD NEW --patch OUT on contents built here: the patch, placed among OLD's archives,
// makes every key resolve to NEW's bytes, read back with qra's own diff (JSON, parsed).

#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

const fs::path kQra = QRA_PATH;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QraTestEntry entry(std::uint32_t id, std::string_view data, bool fallback = false) {
    return {.file_id = id, .data = bytes_of(data), .compressed = true, .fallback = fallback};
}

// old/: a.qra (eor/cell, eor/text), b.qra (eor/cell)      new/: a.qra, c.qra
//   eor/cell:1  "one" in a                 "ONE, louder" in a: changed
//   eor/cell:2  "two" in a                 the same: unchanged
//   eor/cell:3  "three" in b               the same, in c: moved
//   eor/cell:4  -                          "four" in c: added
//   eor/cell:6  "six" in b                 only a fallback copy "SIX" in c: changed, and an
//                                          unmarked old copy would hide a marked one
//   eor/text:5  "five" in a                -: removed, which no patch can undo
class QraDiffPatch : public testing::Test {
protected:
    void SetUp() override {
        dir_.write("old/a.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {entry(1, "one"), entry(2, "two")}},
                                             {.label = "eor/text", .entries = {entry(5, "five")}}}}
                       .build());
        dir_.write("old/b.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {entry(3, "three"), entry(6, "six")}}}}
                       .build());
        dir_.write(
            "new/a.qra",
            QraBuilder{.namespaces = {{.label = "eor/cell",
                                       .entries = {entry(1, "ONE, louder"), entry(2, "two")}}}}
                .build());
        dir_.write("new/c.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {entry(3, "three"), entry(4, "four"),
                                                          entry(6, "SIX", true)}}}}
                       .build());
    }

    static ProcessOptions options() {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        return options;
    }

    ProcessResult qra(std::vector<std::string> args, const ProcessOptions& run = options()) const {
        for (std::string& arg : args)
            if (arg.starts_with("{dir}"))
                arg = (dir_.path() / arg.substr(6)).string();
        return run_process(kQra, args, run);
    }

    // The differences that qra diff --content reports, by key: "change" and the new archive.
    std::map<std::string, std::string> differences(const std::string& old_side) const {
        const ProcessResult run =
            qra({"diff", "--content", "--json", "{dir}/" + old_side, "{dir}/new"});
        EXPECT_NE(run.exit_status, 1) << run.err;
        std::map<std::string, std::string> found;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            const json row = json::parse(line);
            if (row["type"] == "difference")
                found[row["namespace"].get<std::string>() + ":" +
                      row["id_hex"].get<std::string>()] = row["change"].get<std::string>();
        }
        return found;
    }

    test_support::TempDir dir_;
};

TEST_F(QraDiffPatch, ThePatchBesideOldResolvesEveryKeyAsNewExceptTheRemovedOne) {
    const ProcessResult run =
        qra({"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/0patch.qra"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 3);
    std::istringstream lines(run.out);
    std::string removed;
    std::string summary;
    std::getline(lines, removed);
    std::getline(lines, summary);
    EXPECT_EQ(removed, "not served by NEW, and no patch can remove it: eor/text:0x00000005");
    EXPECT_TRUE(summary.starts_with("patched 3 entries (18 bytes) into ")) << summary;

    fs::copy_file(dir_.path() / "0patch.qra", dir_.path() / "old/0patch.qra");
    const std::map<std::string, std::string> after = differences("old");
    // Served by the patch now, with NEW's bytes; the removed key stays.
    EXPECT_EQ(after, (std::map<std::string, std::string>{{"eor/cell:0x00000001", "moved"},
                                                         {"eor/cell:0x00000003", "moved"},
                                                         {"eor/cell:0x00000004", "moved"},
                                                         {"eor/cell:0x00000006", "changed"},
                                                         {"eor/text:0x00000005", "removed"}}));
    EXPECT_EQ(qra({"verify", "{dir}/old/0patch.qra"}).exit_status, 0);
    const ProcessResult six = qra({"cat", "{dir}/old", "eor/cell:6"});
    EXPECT_EQ(six.out, "SIX");
}

TEST_F(QraDiffPatch, ANameThatWouldMountLaterIsRefusedAndNothingIsWritten) {
    // As many namespaces as old/a.qra, and a name that sorts after it.
    const ProcessResult run = qra({"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/patch.qra"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("it would mount after " + (dir_.path() / "old/a.qra").string() +
                           ", which declares as many namespaces (2) and whose name sorts first"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "patch.qra"));

    const ProcessResult inputs =
        qra({"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/new/c.qra"});
    EXPECT_EQ(inputs.exit_status, 1);
    EXPECT_NE(inputs.err.find("it is the mounted archive"), std::string::npos) << inputs.err;
}

TEST_F(QraDiffPatch, NothingToRemoveEndsCleanAndTheSameContentNeedsAnEmptyPatch) {
    const ProcessResult same = qra({"diff", "{dir}/new", "{dir}/new", "--patch", "{dir}/0.qra"});
    EXPECT_EQ(same.exit_status, 0) << same.err;
    EXPECT_TRUE(same.out.starts_with("patched 0 entries (0 bytes) into ")) << same.out;
}

// Under every limit on its address space, the patch is written and checked whole, or the run
// fails with a report that memory ran out and leaves no patch behind.
TEST_F(QraDiffPatch, UnderEveryAddressSpaceLimitThePatchIsWholeOrReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    const std::vector<std::string> args{"diff", "{dir}/old", "{dir}/new", "--patch",
                                        "{dir}/0patch.qra"};
    const ProcessResult unlimited = qra(args);
    ASSERT_EQ(unlimited.exit_status, 3) << unlimited.err;
    const std::string whole = read_file(dir_.path() / "0patch.qra");
    bool answered = false;
    const unsigned long least = test_support::least_address_space_to_start(kQra, options());
    for (unsigned long megabytes = least; megabytes <= 64; ++megabytes) {
        SCOPED_TRACE(megabytes);
        fs::remove(dir_.path() / "0patch.qra");
        ProcessOptions limited = options();
        limited.address_space_limit = megabytes << 20;
        const ProcessResult result = qra(args, limited);
        EXPECT_EQ(result.signal, 0);
        if (result.exit_status == 3) {
            EXPECT_EQ(result.out, unlimited.out);
            EXPECT_EQ(read_file(dir_.path() / "0patch.qra"), whole);
            answered = true;
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.err.ends_with("Cannot allocate memory (os error 12)\n")) << result.err;
        EXPECT_FALSE(fs::exists(dir_.path() / "0patch.qra"));
    }
    EXPECT_TRUE(answered);
}

} // namespace
} // namespace quellmar::tools
