// SPDX-License-Identifier: MIT
// Every entry point that takes a number of worker threads takes every number, 0 included (the
// calling thread alone), and returns its answer instead of throwing.

#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/extract.hpp"
#include "quellmar/toolkit/pack.hpp"
#include "quellmar/toolkit/patch.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;

class WorkerCount : public testing::TestWithParam<unsigned> {
protected:
    // A directory of one archive of two keys, the first holding `data`.
    MountedContent content(const std::string& name, std::string_view data) const {
        const fs::path folder = dir_.path() / name;
        dir_.write(name + "/a.qra",
                   test_support::QraBuilder{
                       .namespaces = {{.label = "eor/cell",
                                       .entries = {{.file_id = 1, .data = bytes_of(data)},
                                                   {.file_id = 2, .data = bytes_of("two")}}}}}
                       .build());
        auto mounted = mount_qra_dir(folder);
        if (!mounted)
            throw std::runtime_error(mounted.error().message());
        return std::move(*mounted);
    }
    test_support::TempDir dir_;
};

TEST_P(WorkerCount, ExtractPackAndPatchTakeIt) {
    const unsigned jobs = GetParam();
    const MountedContent old_content = content("old", "one");
    const fs::path tree = dir_.path() / "tree";
    auto extracted = extract_content(old_content.archives, tree, {.jobs = jobs});
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_EQ(extracted->files, 2U);

    auto packed = pack_tree(tree, dir_.path() / "packed.qra", {.jobs = jobs});
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(packed->entries, 2U);

    const MountedContent new_content = content("new", "ONE");
    auto patched = write_patch(old_content, new_content.archives, dir_.path() / "old" / "0.qra",
                               {.jobs = jobs});
    ASSERT_TRUE(patched) << patched.error().message();
    EXPECT_EQ(patched->changed, 1U);
}

INSTANTIATE_TEST_SUITE_P(Jobs, WorkerCount, testing::Values(0U, 1U, 3U));

} // namespace
} // namespace quellmar::toolkit
