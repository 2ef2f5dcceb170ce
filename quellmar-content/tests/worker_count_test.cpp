// SPDX-License-Identifier: MIT
// Every entry point that takes a number of worker threads takes every number, 0 included (the
// calling thread alone), and returns its answer instead of throwing.

#include "layered_fixture.hpp"
#include "quellmar/content/extract.hpp"
#include "quellmar/content/pack.hpp"
#include "quellmar/content/patch.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace quellmar::content {
namespace {

namespace fs = std::filesystem;
using testing_fixture::mounted_in_memory;

class WorkerCount : public testing::TestWithParam<unsigned> {
protected:
    // File 1 holds `data` and file 2 holds "two" on every call, so contents built from different
    // strings differ in file 1 alone.
    std::vector<MountedArchive> content(std::string_view data) const {
        return {mounted_in_memory("content/a.qra",
                                  {{.file_id = 1, .data = test_support::bytes_of(data)},
                                   {.file_id = 2, .data = test_support::bytes_of("two")}})};
    }
    // googletest builds a new fixture for each worker count, so no run finds the output of
    // another.
    test_support::TempDir dir_;
};

TEST_P(WorkerCount, ExtractPackAndPatchTakeIt) {
    const unsigned jobs = GetParam();
    const auto old_content = content("one");
    const fs::path tree = dir_.path() / "tree";
    auto extracted = extract_content(old_content, tree, {.jobs = jobs});
    // An ASSERT leaves the test here on failure, before the next line dereferences a result that
    // holds an error.
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_EQ(extracted->files, 2U);

    // Packs the tree that the extraction above has just written, so the two files extracted come
    // back as two entries.
    auto packed = pack_tree(tree, dir_.path() / "packed.qra", {.jobs = jobs});
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(packed->entries, 2U);

    fs::create_directory(dir_.path() / "old");
    auto patched =
        write_patch(old_content, content("ONE"), dir_.path() / "old" / "0.qra", {.jobs = jobs});
    ASSERT_TRUE(patched) << patched.error().message();
    // Only file 1 went from "one" to "ONE"; file 2 is equal on both sides and is not counted.
    EXPECT_EQ(patched->changed, 1U);
}

// 3 is more workers than the two entries can occupy.
INSTANTIATE_TEST_SUITE_P(Jobs, WorkerCount, testing::Values(0U, 1U, 3U));

} // namespace
} // namespace quellmar::content
