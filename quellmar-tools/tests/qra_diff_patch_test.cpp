// SPDX-License-Identifier: MIT
// qra diff OLD NEW --patch OUT on contents built here: the patch, written among OLD's archives,
// makes every key resolve to NEW's bytes, read back with qra's own diff (JSON, parsed); a
// patch that no mount of OLD would take is refused.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <algorithm>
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
//   eor/cell:7  "seven" in a, compressed   "seven" in a, stored as it is: the client reads
//                                          the same bytes
//   eor/cell:8  "eight" in b               the same, a fallback copy in c: the old copy reads
//                                          the same, and the mark cannot be kept
//   eor/text:5  "five" in a                -: removed, which no patch can undo
class QraDiffPatch : public testing::Test {
protected:
    void SetUp() override {
        dir_.write("old/a.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {entry(1, "one"), entry(2, "two"),
                                                          entry(7, "seven")}},
                                             {.label = "eor/text", .entries = {entry(5, "five")}}}}
                       .build());
        dir_.write("old/b.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {entry(3, "three"), entry(6, "six"),
                                                          entry(8, "eight")}}}}
                       .build());
        dir_.write("new/a.qra", QraBuilder{.namespaces = {{.label = "eor/cell",
                                                           .entries = {entry(1, "ONE, louder"),
                                                                       entry(2, "two"),
                                                                       {.file_id = 7,
                                                                        .data = bytes_of("seven"),
                                                                        .compressed = false}}}}}
                                    .build());
        dir_.write("new/c.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {entry(3, "three"), entry(4, "four"),
                                                          entry(6, "SIX", true),
                                                          entry(8, "eight", true)}}}}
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
        qra({"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/old/0patch.qra"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 3);
    std::istringstream lines(run.out);
    std::vector<std::string> reported;
    for (std::string line; std::getline(lines, line);)
        reported.push_back(line);
    ASSERT_EQ(reported.size(), 4u) << run.out;
    EXPECT_EQ(reported[0], "a fallback copy in NEW, and no patch can keep it marked over OLD's "
                           "unmarked copy: eor/cell:0x00000006");
    EXPECT_EQ(reported[1], "a fallback copy in NEW, and no patch can keep it marked over OLD's "
                           "unmarked copy: eor/cell:0x00000008");
    EXPECT_EQ(reported[2], "not served by NEW, and no patch can remove it: eor/text:0x00000005");
    // 1, 4 and 6: neither 7, which reads the same, nor 8, whose old copy does.
    EXPECT_TRUE(reported[3].starts_with("patched 3 entries (18 bytes) into ")) << reported[3];

    const std::map<std::string, std::string> after = differences("old");
    // Served by the patch now, with NEW's bytes; the removed key stays, and so do the flags
    // that no patch can give.
    EXPECT_EQ(after, (std::map<std::string, std::string>{{"eor/cell:0x00000001", "moved"},
                                                         {"eor/cell:0x00000003", "moved"},
                                                         {"eor/cell:0x00000004", "moved"},
                                                         {"eor/cell:0x00000006", "changed"},
                                                         {"eor/cell:0x00000007", "changed"},
                                                         {"eor/cell:0x00000008", "changed"},
                                                         {"eor/text:0x00000005", "removed"}}));
    EXPECT_EQ(qra({"verify", "{dir}/old/0patch.qra"}).exit_status, 0);
    const ProcessResult six = qra({"cat", "{dir}/old", "eor/cell:6"});
    EXPECT_EQ(six.out, "SIX");
}

TEST_F(QraDiffPatch, TheKeysThatAPatchCannotMakeResolveAsInNewAreJsonObjects) {
    const ProcessResult run =
        qra({"diff", "--json", "{dir}/old", "{dir}/new", "--patch", "{dir}/old/0patch.qra"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 3);
    std::istringstream lines(run.out);
    std::vector<json> rows;
    for (std::string line; std::getline(lines, line);)
        rows.push_back(json::parse(line));
    ASSERT_EQ(rows.size(), 4u) << run.out;
    const std::vector<json> keys(rows.begin(), rows.begin() + 3);
    EXPECT_EQ(keys, (std::vector<json>{{{"schema", 1},
                                        {"type", "fallback_not_kept"},
                                        {"key", "eor/cell:0x00000006"},
                                        {"namespace", "eor/cell"},
                                        {"id", 6},
                                        {"id_hex", "0x00000006"}},
                                       {{"schema", 1},
                                        {"type", "fallback_not_kept"},
                                        {"key", "eor/cell:0x00000008"},
                                        {"namespace", "eor/cell"},
                                        {"id", 8},
                                        {"id_hex", "0x00000008"}},
                                       {{"schema", 1},
                                        {"type", "removed"},
                                        {"key", "eor/text:0x00000005"},
                                        {"namespace", "eor/text"},
                                        {"id", 5},
                                        {"id_hex", "0x00000005"}}}));
    EXPECT_EQ(rows[3]["entries"], 3);
}

TEST_F(QraDiffPatch, ANameThatWouldMountLaterIsRefusedAndNothingIsWritten) {
    // As many namespaces as old/a.qra, and a name that sorts after it.
    const ProcessResult run =
        qra({"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/old/patch.qra"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("it would mount after " + (dir_.path() / "old/a.qra").string() +
                           ", which declares as many namespaces (2) and whose name sorts first"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "old/patch.qra"));

    const ProcessResult inputs =
        qra({"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/new/c.qra"});
    EXPECT_EQ(inputs.exit_status, 1);
    EXPECT_NE(inputs.err.find("it is the mounted archive"), std::string::npos) << inputs.err;
}

struct PlacementCase {
    const char* name;
    std::vector<std::string> args; // "{dir}" stands for the fixture directory
    std::string err;
};

class QraDiffPatchPlacement : public QraDiffPatch,
                              public testing::WithParamInterface<PlacementCase> {};

// A patch that a mount of OLD would never take: refused before anything is written, with the
// reason, whatever the target's folder holds.
TEST_P(QraDiffPatchPlacement, IsRefusedAndNothingIsWritten) {
    fs::create_directories(dir_.path() / "old/sub");
    const ProcessResult run = qra(GetParam().args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              test_support::with_placeholders(GetParam().err, {{"{dir}", dir_.path().string()}}));
    EXPECT_EQ(run.exit_status, 1);
    std::vector<std::string> written;
    for (const auto& file : fs::recursive_directory_iterator(dir_.path()))
        written.push_back(fs::relative(file.path(), dir_.path()).string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"new", "new/a.qra", "new/c.qra", "old",
                                                 "old/a.qra", "old/b.qra", "old/sub"}));
    // OLD is as it was: the client reads the old bytes.
    EXPECT_EQ(qra({"cat", "{dir}/old", "eor/cell:1"}).out, "one");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, QraDiffPatchPlacement,
    testing::Values(
        PlacementCase{"a_file_that_is_no_archive",
                      {"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/old/fix.bin"},
                      "Error: refusing to write {dir}/old/fix.bin: the patch would never be "
                      "mounted beside the old content: its extension is not \"qra\", and "
                      "a mount of {dir}/old takes no other file\n"},
        PlacementCase{"outside_the_directory",
                      {"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/0patch.qra"},
                      "Error: refusing to write {dir}/0patch.qra: the patch would never be "
                      "mounted beside the old content: it does not lie directly in {dir}/old, so "
                      "a mount of {dir}/old does not take it\n"},
        PlacementCase{"in_a_folder_of_the_directory",
                      {"diff", "{dir}/old", "{dir}/new", "--patch", "{dir}/old/sub/0patch.qra"},
                      "Error: refusing to write {dir}/old/sub/0patch.qra: the patch would never "
                      "be mounted beside the old content: it does not lie directly in {dir}/old, "
                      "so a mount of {dir}/old does not take it\n"},
        PlacementCase{"away_from_the_one_archive",
                      {"diff", "{dir}/old/a.qra", "{dir}/new", "--patch", "{dir}/new/0patch.qra"},
                      "Error: refusing to write {dir}/new/0patch.qra: the patch would never be "
                      "mounted beside the old content: it does not lie beside {dir}/old/a.qra in "
                      "{dir}/old, so no mount takes the two together\n"},
        PlacementCase{"json",
                      {"diff", "--json", "{dir}/old", "{dir}/new", "--patch", "{dir}/old/fix"},
                      "Error: refusing to write {dir}/old/fix: the patch would never be mounted "
                      "beside the old content: its extension is not \"qra\", and a mount of "
                      "{dir}/old takes no other file\n"}),
    test_support::CaseName());

// Given one archive, the patch goes beside it, and its check mounts that archive's directory as
// the client does: there old/b.qra's unmarked copy of 6 hides the fallback copy that the patch
// holds, since a.qra holds none, so the run fails and writes nothing.
TEST_F(QraDiffPatch, BesideOneArchiveTheCheckMountsItsDirectory) {
    const ProcessResult run =
        qra({"diff", "{dir}/old/a.qra", "{dir}/new", "--patch", "{dir}/old/0patch.qra"});
    EXPECT_EQ(run.out, "not served by NEW, and no patch can remove it: eor/text:0x00000005\n");
    EXPECT_EQ(run.err,
              test_support::with_placeholders(
                  "Error: the patch {dir}/old/0patch.qra failed its check\n\nCaused by:\n    "
                  "the patch does not make eor/cell:0x00000006 resolve to the new content's "
                  "copy\n",
                  {{"{dir}", dir_.path().string()}}));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_FALSE(fs::exists(dir_.path() / "old/0patch.qra"));

    // Alone in its directory, the archive takes the patch beside it.
    fs::create_directories(dir_.path() / "solo");
    fs::copy_file(dir_.path() / "old/a.qra", dir_.path() / "solo/a.qra");
    const ProcessResult solo =
        qra({"diff", "{dir}/solo/a.qra", "{dir}/new", "--patch", "{dir}/solo/0patch.qra"});
    EXPECT_EQ(solo.err, "");
    EXPECT_EQ(solo.exit_status, 3) << solo.out;
    EXPECT_EQ(qra({"cat", "{dir}/solo", "eor/cell:6"}).out, "SIX");
    EXPECT_EQ(qra({"cat", "{dir}/solo", "eor/cell:1"}).out, "ONE, louder");
}

// A key whose type_id or storage_id alone changed is patched, with NEW's fields.
TEST_F(QraDiffPatch, AChangedTypeIdOrStorageIdIsPatched) {
    const auto cell = [](std::uint32_t type_id, std::uint8_t storage_id) {
        return QraBuilder{.namespaces = {{.label = "eor/cell",
                                          .entries = {{.file_id = 1,
                                                       .data = bytes_of("one"),
                                                       .type_id = type_id,
                                                       .storage_id = storage_id},
                                                      {.file_id = 2, .data = bytes_of("two")}}}}}
            .build();
    };
    dir_.write("ids/old/a.qra", cell(0, 0));
    dir_.write("ids/new/a.qra", cell(7, 2));
    const ProcessResult before = qra({"diff", "--content", "{dir}/ids/old", "{dir}/ids/new"});
    EXPECT_EQ(before.exit_status, 3) << before.out;
    const ProcessResult run =
        qra({"diff", "{dir}/ids/old", "{dir}/ids/new", "--patch", "{dir}/ids/old/0.qra"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.out.starts_with("patched 1 entry (3 bytes) into ")) << run.out;
    const ProcessResult after = qra({"diff", "--content", "{dir}/ids/old", "{dir}/ids/new"});
    EXPECT_EQ(after.exit_status, 0) << after.out;
    const json listed = json::parse(qra({"ls", "--json", "{dir}/ids/old", "--id", "1"}).out);
    EXPECT_EQ(listed["type_id"], 7);
    EXPECT_EQ(listed["storage_id"], 2);
}

TEST_F(QraDiffPatch, NothingToRemoveEndsCleanAndTheSameContentNeedsAnEmptyPatch) {
    const ProcessResult same =
        qra({"diff", "{dir}/new", "{dir}/new", "--patch", "{dir}/new/0.qra"});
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
                                        "{dir}/old/0patch.qra"};
    const ProcessResult unlimited = qra(args);
    ASSERT_EQ(unlimited.exit_status, 3) << unlimited.err;
    const std::string whole = read_file(dir_.path() / "old/0patch.qra");
    bool answered = false;
    const unsigned long least = test_support::least_address_space_to_start(kQra, options());
    for (unsigned long megabytes = least; megabytes <= 64; ++megabytes) {
        SCOPED_TRACE(megabytes);
        fs::remove(dir_.path() / "old/0patch.qra");
        ProcessOptions limited = options();
        limited.address_space_limit = megabytes << 20;
        const ProcessResult result = qra(args, limited);
        EXPECT_EQ(result.signal, 0);
        if (result.exit_status == 3) {
            EXPECT_EQ(result.out, unlimited.out);
            EXPECT_EQ(read_file(dir_.path() / "old/0patch.qra"), whole);
            answered = true;
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(result.err.ends_with("Cannot allocate memory (os error 12)\n")) << result.err;
        EXPECT_FALSE(fs::exists(dir_.path() / "old/0patch.qra"));
    }
    EXPECT_TRUE(answered);
}

} // namespace
} // namespace quellmar::tools
