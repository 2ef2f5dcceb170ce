// SPDX-License-Identifier: MIT
// What qra does when it cannot do its work: paths that name no archive, output that cannot be
// written, memory that runs out. A release pipeline gates on the status, so none of these may
// end in 0, and none may end without a report.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::run_process;

const fs::path kQra = QRA_PATH;

constexpr std::string_view kFullDisk =
    "Error: failed to write output: No space left on device (os error 28)\n";

QraBuilder archive(std::string_view label, std::uint32_t id, std::string_view data) {
    return {.namespaces = {{.label = std::string(label),
                            .entries = {{.file_id = id, .data = bytes_of(data)}}}}};
}

// content/ holds two archives; empty/ none; locked/ one that only its owner may list; the
// file named plain.bin is an archive under another name.
class QraFailureContract : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        dir_->write("content/a.qra", archive("eor/cell", 1, "one").build());
        dir_->write("content/b.qra", archive("eor/cell", 2, "two").build());
        fs::create_directory(dir_->path() / "empty");
        dir_->write("junk/a.qra", bytes_of("not an archive"));
        dir_->write("junk/b.qra", bytes_of("nor this"));
        dir_->write("locked/a.qra", archive("eor/cell", 1, "one").build());
        fs::permissions(dir_->path() / "locked", fs::perms::owner_write | fs::perms::owner_exec |
                                                     fs::perms::group_exec |
                                                     fs::perms::others_exec);
        dir_->write("plain.bin", archive("eor/cell", 1, "one").build());
    }
    static void TearDownTestSuite() {
        fs::permissions(dir_->path() / "locked", fs::perms::owner_all);
        delete dir_;
        dir_ = nullptr;
    }

    static ProcessOptions options() {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        options.unprivileged = true;
        return options;
    }

    static std::string in_dir(std::string_view text) {
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_->path().string()}});
    }

    static ProcessResult qra(std::vector<std::string> args,
                             ProcessOptions run_options = options()) {
        for (auto& arg : args)
            arg = in_dir(arg);
        return run_process(kQra, args, run_options);
    }

    static inline test_support::TempDir* dir_ = nullptr;
};

struct RefusedPath {
    const char* name;
    std::vector<std::string> args;
    std::string err; // {dir} stands for the test's directory
};

void PrintTo(const RefusedPath& c, std::ostream* out) {
    *out << c.name;
}

class QraRefusesAPathThatNamesNoArchive : public QraFailureContract,
                                          public testing::WithParamInterface<RefusedPath> {};

// Every verb fails on such a path, with the same reason; none checks, lists or compares
// nothing and passes.
TEST_P(QraRefusesAPathThatNamesNoArchive, WithStatusOneAndTheReason) {
    const RefusedPath& c = GetParam();
    const ProcessResult result = qra(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, in_dir(c.err));
    EXPECT_EQ(result.exit_status, 1);
}

constexpr std::string_view kLocked =
    "Could not enumerate QRA archives under {dir}/locked: Permission denied (os error 13)";
constexpr std::string_view kEmpty = "No QRA archive found under {dir}/empty.";

std::string mounted(std::string_view reason, std::string_view path = "locked") {
    return fmt::format("Error: failed to open QRA directory {{dir}}/{}\n\nCaused by:\n    {}\n",
                       path, reason);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, QraRefusesAPathThatNamesNoArchive,
    testing::Values(
        RefusedPath{
            "verify_unlistable", {"verify", "{dir}/locked"}, fmt::format("Error: {}\n", kLocked)},
        RefusedPath{"verify_fast_unlistable",
                    {"verify", "--fast", "{dir}/content", "{dir}/locked"},
                    fmt::format("Error: {}\n", kLocked)},
        RefusedPath{
            "info_unlistable", {"info", "{dir}/locked"}, fmt::format("Error: {}\n", kLocked)},
        RefusedPath{"ls_unlistable", {"ls", "{dir}/locked"}, mounted(kLocked)},
        RefusedPath{"which_unlistable", {"which", "{dir}/locked", "eor/cell:1"}, mounted(kLocked)},
        RefusedPath{"conflicts_unlistable", {"conflicts", "{dir}/locked"}, mounted(kLocked)},
        RefusedPath{"diff_unlistable", {"diff", "{dir}/content", "{dir}/locked"}, mounted(kLocked)},
        RefusedPath{"digest_unlistable", {"digest", "{dir}/locked"}, mounted(kLocked)},
        RefusedPath{"digest_check_unlistable",
                    {"digest", "--check", "{dir}/content/a.qra", "{dir}/locked"},
                    mounted(kLocked)},
        RefusedPath{"digest_check_no_list",
                    {"digest", "--check", "{dir}/missing.digests", "{dir}/content"},
                    "Error: failed to open {dir}/missing.digests\n\nCaused by:\n    No such "
                    "file or directory (os error 2)\n"},
        RefusedPath{"digest_check_an_archive",
                    {"digest", "--check", "{dir}/content/a.qra", "{dir}/content"},
                    "Error: refusing the digest list {dir}/content/a.qra\n\nCaused by:\n    "
                    "line 1: not a digest list: its first line is not such as \"qra-digest-list "
                    "1 sha256\"\n"},
        RefusedPath{"digest_empty", {"digest", "{dir}/empty"}, mounted(kEmpty, "empty")},
        RefusedPath{"verify_empty", {"verify", "{dir}/empty"}, fmt::format("Error: {}\n", kEmpty)},
        RefusedPath{"info_empty", {"info", "{dir}/empty"}, fmt::format("Error: {}\n", kEmpty)},
        RefusedPath{"ls_empty", {"ls", "{dir}/empty"}, mounted(kEmpty, "empty")},
        RefusedPath{"cat_empty", {"cat", "{dir}/empty", "eor/cell:1"}, mounted(kEmpty, "empty")},
        RefusedPath{
            "diff_empty", {"diff", "{dir}/empty", "{dir}/content"}, mounted(kEmpty, "empty")},
        // Every archive skipped: nothing to list or compare either.
        RefusedPath{
            "ls_nothing_mountable",
            {"ls", "{dir}/junk"},
            mounted("None of the 2 QRA archives under {dir}/junk could be mounted.", "junk")},
        RefusedPath{
            "conflicts_nothing_mountable",
            {"conflicts", "{dir}/junk"},
            mounted("None of the 2 QRA archives under {dir}/junk could be mounted.", "junk")},
        // An archive's name ends in .qra wherever a PATH is mounted, as posecat reads it.
        RefusedPath{"verify_other_extension",
                    {"verify", "{dir}/plain.bin"},
                    "Error: Could not resolve an QRA archive from {dir}/plain.bin.\n"},
        RefusedPath{"ls_other_extension",
                    {"ls", "{dir}/plain.bin"},
                    "Error: failed to open QRA path {dir}/plain.bin\n\nCaused by:\n    Could not "
                    "resolve an QRA archive from {dir}/plain.bin.\n"},
        // A path is shown with its control characters escaped, as qra's output shows names:
        // the report cannot hide text, move the cursor or forge a line of its own.
        RefusedPath{"ls_path_with_control_characters",
                    {"ls", "{dir}/nope\x1b[8m\rError: forged"},
                    "Error: failed to open QRA path {dir}/nope\\x1B[8m\\x0DError: forged\n\n"
                    "Caused by:\n    Could not resolve an QRA archive from "
                    "{dir}/nope\\x1B[8m\\x0DError: forged.\n"}),
    test_support::CaseName());

// info names archive files, so any file will do, whatever its name.
TEST_F(QraFailureContract, InfoDescribesAnArchiveUnderAnyName) {
    const ProcessResult result = qra({"info", "{dir}/plain.bin"});
    EXPECT_THAT(result.out, testing::StartsWith(in_dir("{dir}/plain.bin\n  file length")));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
}

class QraHelpOnAFullDisk : public QraFailureContract,
                           public testing::WithParamInterface<std::vector<std::string>> {};

// Help and version are the output asked for: when they cannot be written, the run failed.
TEST_P(QraHelpOnAFullDisk, FailsWithTheWriteError) {
    ProcessOptions run_options = options();
    run_options.stdout_file = "/dev/full";
    const ProcessResult result = qra(GetParam(), run_options);
    EXPECT_EQ(result.err, kFullDisk);
    EXPECT_EQ(result.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, QraHelpOnAFullDisk,
                         testing::Values(std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"ls", "--help"},
                                         std::vector<std::string>{"help", "ls"}));

// The first write that fails ends the run: the damaged archive described last is never
// reached, so its report never comes.
TEST_F(QraFailureContract, StopsAtTheFirstWriteThatFails) {
    test_support::TempDir many;
    std::vector<std::string> args{"info"};
    for (int i = 0; i < 300; ++i)
        args.push_back(
            many.write(fmt::format("a{:03}.qra", i), archive("eor/cell", 1, "one").build()));
    args.push_back(many.write("zz.qra", bytes_of("not an archive")));
    ProcessOptions run_options = options();
    run_options.unprivileged = false;
    run_options.stdout_file = "/dev/full";
    const ProcessResult result = run_process(kQra, args, run_options);
    EXPECT_EQ(result.err, kFullDisk);
    EXPECT_EQ(result.exit_status, 1);
}

// A file name or a label cannot forge a line of qra's text or hide one behind an escape
// sequence: control characters are shown escaped. JSON escapes them by its own rules.
TEST_F(QraFailureContract, ShowsControlCharactersInNamesAndLabelsEscaped) {
    test_support::TempDir odd;
    QraBuilder repeated = archive("eor/\x1B[2Kcell", 1, "one");
    repeated.namespaces[0].entries.push_back({.file_id = 1, .data = bytes_of("two")});
    odd.write("x\nchecked 9 archives.qra", repeated.build());
    ProcessOptions run_options = options();
    run_options.unprivileged = false;
    const std::string dir = odd.path().string();

    const ProcessResult ls = run_process(kQra, {"ls", dir}, run_options);
    EXPECT_EQ(ls.out, "NAMESPACE        ID                SIZE      STORED  FLAGS  ARCHIVE\n"
                      "eor/\\x1B[2Kcell  0x00000001           3           3  --     "
                      "x\\x0Achecked 9 archives.qra\n");
    EXPECT_EQ(ls.exit_status, 0);

    const ProcessResult verify = run_process(kQra, {"verify", dir}, run_options);
    EXPECT_EQ(verify.out, dir + "/x\\x0Achecked 9 archives.qra: error: eor/\\x1B[2Kcell:0x00000001 "
                                "(index position 1): id 0x00000001 repeats the entry before it: "
                                "only one of the copies is reachable\n"
                                "checked 1 archive (0 failed to open), 2 entries: 1 error, 0 "
                                "warnings; 6 bytes checked, 6 bytes read, 0 bytes decompressed\n");

    const ProcessResult which = run_process(kQra, {"which", dir, "eor/\x1B[2Kcell:1"}, run_options);
    EXPECT_THAT(which.out, testing::StartsWith("eor/\\x1B[2Kcell:0x00000001  served by "
                                               "x\\x0Achecked 9 archives.qra (position 1)\n"));

    const ProcessResult json = run_process(kQra, {"ls", "--json", dir}, run_options);
    EXPECT_THAT(json.out, testing::HasSubstr("\"namespace\":\"eor/\\u001b[2Kcell\""));
}

// Under every limit on its address space, from the least that it starts with to enough for the
// whole run, each verb either gives its whole answer or fails with a report that memory ran
// out: never an abort, never a finding or a difference that is not there.
class QraAddressSpaceLimit : public QraFailureContract,
                             public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(QraAddressSpaceLimit, GivesTheWholeAnswerOrReportsWantOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    const ProcessResult unlimited = qra(GetParam());
    ASSERT_EQ(unlimited.exit_status, 0) << unlimited.err;
    bool answered = false;
    const unsigned long least = test_support::least_address_space_to_start(kQra, options());
    for (unsigned long megabytes = least; megabytes <= 64; ++megabytes) {
        ProcessOptions limited = options();
        limited.address_space_limit = megabytes << 20;
        const ProcessResult result = qra(GetParam(), limited);
        SCOPED_TRACE(fmt::format("{} MiB", megabytes));
        EXPECT_EQ(result.signal, 0);
        if (result.exit_status == 0) {
            EXPECT_EQ(result.out, unlimited.out);
            EXPECT_EQ(result.err, unlimited.err);
            answered = true;
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        // Rows written before memory ran out stay; nothing else, and no header without rows.
        EXPECT_THAT(unlimited.out, testing::StartsWith(result.out));
        if (GetParam().front() == "ls") {
            EXPECT_NE(result.out, unlimited.out.substr(0, unlimited.out.find('\n') + 1));
        }
        EXPECT_THAT(result.err, testing::StartsWith("Error: "));
        EXPECT_THAT(result.err, testing::EndsWith("Cannot allocate memory (os error 12)\n"));
    }
    EXPECT_TRUE(answered);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, QraAddressSpaceLimit,
    testing::Values(std::vector<std::string>{"info", "{dir}/content"},
                    std::vector<std::string>{"ls", "--all", "{dir}/content"},
                    std::vector<std::string>{"ls", "--all", "--long", "{dir}/content"},
                    std::vector<std::string>{"which", "{dir}/content", "eor/cell:1"},
                    std::vector<std::string>{"cat", "{dir}/content", "eor/cell:2"},
                    std::vector<std::string>{"verify", "{dir}/content"},
                    std::vector<std::string>{"verify", "--jobs", "3", "{dir}/content"},
                    std::vector<std::string>{"verify", "--fast", "{dir}/content"},
                    std::vector<std::string>{"conflicts", "--content", "{dir}/content"},
                    std::vector<std::string>{"digest", "{dir}/content"},
                    std::vector<std::string>{"digest", "--jobs", "3", "{dir}/content"},
                    std::vector<std::string>{"diff", "{dir}/content", "{dir}/content"},
                    std::vector<std::string>{"diff", "--content", "{dir}/content",
                                             "{dir}/content"}));

} // namespace
} // namespace quellmar::tools
