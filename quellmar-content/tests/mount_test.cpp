// SPDX-License-Identifier: MIT
// The one header of all the libraries, their version, and the mount of a PATH by the tools'
// rules, as a program that links the libraries uses them.
#include "quellmar/quellmar.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quellmar::content {
namespace {

namespace fs = std::filesystem;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::TempDir;

// The three numeric macros, joined with dots, and the string macro are compared with the same
// project version, so a version bump that misses one of them fails here.
TEST(LibraryVersion, IsTheProjectsVersion) {
    EXPECT_EQ(fmt::format("{}.{}.{}", QUELLMAR_VERSION_MAJOR, QUELLMAR_VERSION_MINOR,
                          QUELLMAR_VERSION_PATCH),
              QUELLMAR_TEST_PROJECT_VERSION);
    EXPECT_STREQ(QUELLMAR_VERSION_STRING, QUELLMAR_TEST_PROJECT_VERSION);
}

// The entries are the same in each namespace, so an archive's argument alone decides how it
// differs: archive(1) holds eor/n0, archive(2) holds eor/n0 and eor/n1.
test_support::Bytes archive(std::size_t namespaces) {
    QraBuilder builder;
    for (std::size_t i = 0; i < namespaces; ++i)
        builder.namespaces.push_back(
            {.label = fmt::format("eor/n{}", i),
             .entries = {QraTestEntry{.file_id = 1, .data = test_support::bytes_of("x")}}});
    return builder.build();
}

struct MountCase {
    const char* name;
    // The path need not exist: content/a is resolved to a.qra, while content/c must fail.
    std::string path; // under the fixture directory
    bool require_archives;
    std::vector<std::string> archives; // in mount order; empty: the mount fails with `error`
    std::string error;                 // "{dir}" stands for the fixture directory
};

class Mount : public testing::TestWithParam<MountCase> {
protected:
    // notes.txt holds the bytes of a well-formed archive under another extension, so a mount that
    // chose files by content rather than by name would list a third archive in the directory case.
    Mount() {
        dir_.write("content/a.qra", archive(1));
        dir_.write("content/b.qra", archive(2));
        dir_.write("content/notes.txt", archive(1));
        fs::create_directory(dir_.path() / "empty");
    }
    TempDir dir_;
};

TEST_P(Mount, TakesAPathAsTheToolsDo) {
    const fs::path path = dir_.path() / GetParam().path;
    // Both entry points get the same path and options, so that the tests below hold them to the
    // same outcome and, on failure, to the same report.
    auto mounted = mount(path, {.require_archives = GetParam().require_archives});
    auto repository = mount_repository(path, {.require_archives = GetParam().require_archives});
    if (GetParam().archives.empty()) {
        // A mount that unexpectedly succeeds has to stop the test here, because the error of an
        // expected that holds a value must not be read.
        ASSERT_FALSE(mounted);
        ASSERT_FALSE(repository);
        // The pattern comes from the case table at run time, hence fmt::runtime in place of a
        // checked literal. A brace meant literally in a case's error would have to be doubled.
        const std::string expected =
            fmt::format(fmt::runtime(GetParam().error), fmt::arg("dir", dir_.path().string()));
        EXPECT_EQ(platform::render_failure_report(mounted.error()), expected);
        EXPECT_EQ(platform::render_failure_report(repository.error()), expected);
        return;
    }
    ASSERT_TRUE(mounted) << platform::render_failure_report(mounted.error());
    ASSERT_TRUE(repository) << platform::render_failure_report(repository.error());
    std::vector<std::string> names;
    for (const MountedArchive& archive : mounted->archives)
        names.emplace_back(archive.name());
    // The whole vector is compared, so a wrong order fails as much as a missing or extra name. The
    // directory case expects b.qra before a.qra, which is not the alphabetical order.
    EXPECT_EQ(names, GetParam().archives);
    // For the repository the number of sources is checked, not their names or order.
    EXPECT_EQ(repository->sources.size(), GetParam().archives.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mount,
    testing::Values(
        MountCase{"a_directory_of_archives", "content", false, {"b.qra", "a.qra"}, ""},
        MountCase{"an_archive", "content/a.qra", false, {"a.qra"}, ""},
        MountCase{"an_archive_named_without_its_extension", "content/a", false, {"a.qra"}, ""},
        MountCase{"a_missing_path",
                  "content/c",
                  false,
                  {},
                  "Error: failed to open QRA path {dir}/content/c\n\n"
                  "Caused by:\n    Could not resolve an QRA archive from {dir}/content/c.\n"},
        MountCase{"a_directory_without_archives_when_archives_are_required",
                  "empty",
                  true,
                  {},
                  "Error: failed to open QRA directory {dir}/empty\n\n"
                  "Caused by:\n    No QRA archive found under {dir}/empty.\n"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::content
