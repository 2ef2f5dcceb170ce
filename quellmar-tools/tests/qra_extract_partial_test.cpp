// SPDX-License-Identifier: MIT
// qra extract that fails part of the way: the tree it leaves says in its manifest that it is
// not whole, also where an earlier whole tree lay, and pack refuses it; once an extract is done
// the mark is gone and the tree packs.

#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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

const fs::path kQra = QRA_PATH;

constexpr const char* kPartialManifest = "{\"type\":\"partial\"}\n";

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

ProcessOptions run_options() {
    ProcessOptions options = test_support::child_options();
    options.env["QRA_LOG"] = "off";
    options.time_limit_seconds = 120;
    return options;
}

struct PartialCase {
    const char* name;
    // Run before the extract that fails, in the test's folder; the tree holds a whole earlier
    // extract when `over_an_earlier_tree`.
    bool over_an_earlier_tree;
    std::function<void(const fs::path& tree)> prepare;
    std::optional<unsigned long> file_size_limit;
    std::string err; // "{dir}" stands for the test's folder
};

void PrintTo(const PartialCase& c, std::ostream* out) {
    *out << c.name;
}

class QraExtractPartial : public testing::TestWithParam<PartialCase> {
protected:
    void SetUp() override {
        // Small files first, then one that a limit of 1024 bytes stops.
        Bytes big(3000);
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<std::uint8_t>("bow wave cheer "[i % 15]);
        dir_.write("content/a.qra",
                   QraBuilder{.namespaces = {{.label = "eor/cell",
                                              .entries = {{.file_id = 1, .data = bytes_of("one")},
                                                          {.file_id = 2, .data = bytes_of("two")}}},
                                             {.label = "eor/portal",
                                              .entries = {{.file_id = 7, .data = big}}}}}
                       .build());
    }

    std::string in_dir(std::string text) const {
        return test_support::with_placeholders(std::move(text), {{"{dir}", dir_.path().string()}});
    }

    ProcessResult qra(std::vector<std::string> args, ProcessOptions options = run_options()) const {
        for (auto& arg : args)
            arg = in_dir(arg);
        return test_support::run_process(kQra, args, options);
    }

    fs::path tree() const { return dir_.path() / "tree"; }

    test_support::TempDir dir_;
};

TEST_P(QraExtractPartial, LeavesATreeMarkedPartialThatPackRefuses) {
    const PartialCase& c = GetParam();
    if (c.over_an_earlier_tree) {
        const ProcessResult earlier = qra({"extract", "{dir}/content", "{dir}/tree"});
        ASSERT_EQ(earlier.exit_status, 0) << earlier.err;
    }
    if (c.prepare)
        c.prepare(tree());
    ProcessOptions options = run_options();
    options.file_size_limit = c.file_size_limit;
    const ProcessResult failed =
        qra({"extract", "--force", "--jobs", "1", "{dir}/content", "{dir}/tree"}, options);
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, in_dir(c.err));
    // The files before the one that failed are in place; the manifest says the tree is partial.
    EXPECT_EQ(file_text(tree() / "eor/cell/00000001"), "one");
    EXPECT_EQ(file_text(tree() / ".qra-manifest.jsonl"), kPartialManifest);

    const ProcessResult refused = qra({"pack", "{dir}/tree", "-o", "{dir}/out.qra"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, in_dir("Error: refusing to pack {dir}/tree/.qra-manifest.jsonl: it is "
                                  "the manifest of a tree that an extract did not finish, so "
                                  "files of the content are missing; extract it again\n"));
    EXPECT_FALSE(fs::exists(dir_.path() / "out.qra"));

    // Extracted again where nothing stops it: the whole manifest, without the mark, and a pack.
    fs::remove_all(tree() / "eor/portal/00000007");
    const ProcessResult whole = qra({"extract", "--force", "{dir}/content", "{dir}/tree"});
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    std::istringstream manifest(file_text(tree() / ".qra-manifest.jsonl"));
    std::size_t records = 0;
    for (std::string line; std::getline(manifest, line); ++records)
        EXPECT_FALSE(nlohmann::json::parse(line).contains("type")) << line;
    EXPECT_EQ(records, 3u);
    const ProcessResult packed = qra({"pack", "{dir}/tree", "-o", "{dir}/out.qra"});
    EXPECT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
}

const std::string kTooLarge = "Error: failed to write {dir}/tree/eor/portal/00000007\n\nCaused "
                              "by:\n    File too large (os error 27)\n";
const std::string kIsAFolder = "Error: failed to write {dir}/tree/eor/portal/00000007\n\nCaused "
                               "by:\n    Is a directory (os error 21)\n";

// A folder where a file goes, which the file cannot replace.
void plant_a_folder(const fs::path& tree) {
    fs::remove_all(tree / "eor/portal/00000007");
    fs::create_directories(tree / "eor/portal/00000007/kept");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QraExtractPartial,
    testing::Values(PartialCase{"AFileSizeLimit", false, nullptr, 1024, kTooLarge},
                    PartialCase{"AFileSizeLimitOverAnEarlierTree", true, nullptr, 1024, kTooLarge},
                    PartialCase{"AFileThatCannotBeWritten", false, plant_a_folder, std::nullopt,
                                kIsAFolder},
                    PartialCase{"AFileThatCannotBeWrittenOverAnEarlierTree", true, plant_a_folder,
                                std::nullopt, kIsAFolder}),
    test_support::CaseName{});

} // namespace
} // namespace quellmar::tools
