// SPDX-License-Identifier: MIT
// Runs the real qra binary with `cat -o FILE`: an archive the run mounted is never written
// over, and a write that fails leaves the file it was to replace as it was.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

// Runs the built qra binary as a child process against a fresh directory tree for each test and
// judges it by its two output streams, its exit status and the bytes left on disk. SetUp writes
// two archives and an earlier output, and keeps the archives' bytes in memory as the reference for
// later comparison. The qra helper expands "{dir}" in the arguments, and the expected messages go
// through the same expansion, so both name the same temporary path. The refusal cases may first
// add a link beside the earlier output, then check that both archives kept their bytes.
const fs::path kQra = QRA_PATH;

// Larger than the file size limit of the full-disk run, so that its write fails part way.
const std::string kLargeEntry(64 * 1024, 'x');
// In bytes: the 65,536 bytes of kLargeEntry pass this limit, while the 8 bytes of "cell one" would
// fit under it. A test of a failing write therefore has to extract eor/cell:2.
constexpr unsigned long kFileSizeLimit = 4096;

QraTestEntry entry(std::uint32_t id, std::string_view data) {
    return {.file_id = id, .data = bytes_of(data)};
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here. The contents the tests expect are not empty, so a lost file still fails them.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Compared whole, but reported by length only: an archive's bytes would flood the report.
testing::AssertionResult holds(const fs::path& path, const Bytes& bytes) {
    const std::string content = read_file(path);
    // Built from the iterator range, not from a C string, so that zero bytes inside an archive
    // count in the comparison.
    if (content == std::string(bytes.begin(), bytes.end()))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << path << " was changed: " << content.size()
                                       << " bytes instead of the " << bytes.size() << " it held";
}

// A set, because directory_iterator yields names in no specified order. Comparing the whole set
// also reveals a stray temporary file beside the output.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& found : fs::directory_iterator(folder))
        names.insert(found.path().filename().string());
    return names;
}

// content/: a.qra (eor/cell:1, eor/cell:2), then b.qra (eor/cell:3); out/t.bin, an earlier
// output. Each test has its own, as a faulty run may destroy it.
class QraCatOutput : public testing::Test {
protected:
    void SetUp() override {
        // eor/cell:2 gets the large entry for the full-disk test; the other entries are a few
        // bytes long.
        a_ = QraBuilder{.namespaces = {{.label = "eor/cell",
                                        .entries = {entry(1, "cell one"), entry(2, kLargeEntry)}}}}
                 .build();
        b_ = QraBuilder{.namespaces = {{.label = "eor/cell", .entries = {entry(3, "three")}}}}
                 .build();
        dir_.write("content/a.qra", a_);
        dir_.write("content/b.qra", b_);
        dir_.write("out/t.bin", bytes_of("earlier output\n"));
    }

    // No logging variables; the sanitizers' settings kept.
    static ProcessOptions options() {
        ProcessOptions options = test_support::child_options();
        options.env["QRA_LOG"] = "off";
        return options;
    }

    std::string in_dir(std::string_view text) const {
        return test_support::with_placeholders(std::string(text),
                                               {{"{dir}", dir_.path().string()}});
    }

    // The arguments are taken by value because the placeholders are replaced in place. The default
    // options are built anew at each call, so a test that changes its own copy does not affect
    // another run.
    ProcessResult qra(std::vector<std::string> args, ProcessOptions run_options = options()) const {
        for (auto& arg : args)
            arg = in_dir(arg);
        return run_process(kQra, args, run_options);
    }

    test_support::TempDir dir_;
    Bytes a_;
    Bytes b_;
};

struct RefusalCase {
    const char* name;
    std::function<void(const fs::path& dir)> prepare; // makes the target, if it is a link
    std::vector<std::string> args;                    // "{dir}" stands for the fixture directory
    std::string err;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class QraCatOutputRefusal : public QraCatOutput, public testing::WithParamInterface<RefusalCase> {};

TEST_P(QraCatOutputRefusal, LeavesTheMountedArchiveWhole) {
    // After SetUp, as a hard link needs an existing file, and before the run, which has to find
    // the link in place.
    GetParam().prepare(dir_.path());
    const auto result = qra(GetParam().args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, in_dir(GetParam().err));
    EXPECT_EQ(result.exit_status, 1);
    // Both archives are compared whichever one the case aims at, so damage to the other one shows
    // too.
    EXPECT_TRUE(holds(dir_.path() / "content/a.qra", a_));
    EXPECT_TRUE(holds(dir_.path() / "content/b.qra", b_));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, QraCatOutputRefusal,
    testing::Values(
        RefusalCase{"archive_in_the_mounted_folder",
                    [](const fs::path&) {},
                    {"cat", "{dir}/content", "eor/cell:1", "-o", "{dir}/content/a.qra"},
                    "Error: refusing to write {dir}/content/a.qra: it is the mounted archive "
                    "{dir}/content/a.qra\n"},
        RefusalCase{"the_single_archive_mounted",
                    [](const fs::path&) {},
                    {"cat", "{dir}/content/b.qra", "eor/cell:3", "-o", "{dir}/content/b.qra"},
                    "Error: refusing to write {dir}/content/b.qra: it is the mounted archive "
                    "{dir}/content/b.qra\n"},
        RefusalCase{"symbolic_link_to_an_archive",
                    [](const fs::path& dir) {
                        // The message names two paths here: the link as it was given, and the
                        // archive it leads to.
                        fs::create_symlink(dir / "content/a.qra", dir / "out/link.qra");
                    },
                    {"cat", "{dir}/content", "eor/cell:1", "-o", "{dir}/out/link.qra"},
                    "Error: refusing to write {dir}/out/link.qra: it is the mounted archive "
                    "{dir}/content/a.qra\n"},
        RefusalCase{"hard_link_to_an_archive_that_does_not_serve_the_key",
                    [](const fs::path& dir) {
                        // A hard link holds no path back to content/b.qra, so resolving names
                        // cannot tell that the two are one file. The key is served by a.qra, so
                        // looking at the archive that was read would not be enough either.
                        fs::create_hard_link(dir / "content/b.qra", dir / "out/hard.qra");
                    },
                    {"cat", "{dir}/content", "eor/cell:1", "-o", "{dir}/out/hard.qra"},
                    "Error: refusing to write {dir}/out/hard.qra: it is the mounted archive "
                    "{dir}/content/b.qra\n"}),
    test_support::CaseName());

TEST_F(QraCatOutput, ReplacesAnEarlierOutput) {
    const auto result = qra({"cat", "{dir}/content", "eor/cell:1", "-o", "{dir}/out/t.bin"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    // The new content is shorter than the old, 8 bytes against 15. Writing over the old file
    // without truncating it would leave "cell oneoutput\n".
    EXPECT_EQ(read_file(dir_.path() / "out/t.bin"), "cell one");
    EXPECT_EQ(names_in(dir_.path() / "out"), std::set<std::string>{"t.bin"});
}

TEST_F(QraCatOutput, AFullDiskLeavesTheEarlierOutputAsItWas) {
    ProcessOptions limited = options();
    // Set on a copy of the options, so the limit binds this one run. The archives were written by
    // the test process and are not subject to it.
    limited.file_size_limit = kFileSizeLimit;
    const auto result =
        qra({"cat", "{dir}/content", "eor/cell:2", "-o", "{dir}/out/t.bin"}, limited);
    EXPECT_EQ(result.out, "");
    // Error 27 is EFBIG on Linux: the child has to see a failed write, not die of the signal that
    // goes with the limit.
    EXPECT_EQ(result.err,
              in_dir("Error: failed to write {dir}/out/t.bin: File too large (os error 27)\n"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(holds(dir_.path() / "out/t.bin", bytes_of("earlier output\n")));
    // A partly written temporary file must be gone after the failure, as well as the earlier
    // output being intact.
    EXPECT_EQ(names_in(dir_.path() / "out"), std::set<std::string>{"t.bin"});
}

// Standard output cannot be replaced by renaming: the bytes go through it.
TEST_F(QraCatOutput, WritesStandardOutputInPlace) {
    const auto result = qra({"cat", "{dir}/content", "eor/cell:1", "-o", "/dev/stdout"});
    EXPECT_EQ(result.out, "cell one");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
}

} // namespace
} // namespace quellmar::tools
