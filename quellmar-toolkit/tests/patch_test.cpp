// SPDX-License-Identifier: MIT
// write_patch on contents written here: where a patch may go (where a mount of the old
// content's directory takes it), what it holds (every field that differs, nothing that the
// client reads alike) and what it reports (fallback marks that it cannot keep), checked as the
// client mounts it.

#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"
#include "quellmar/toolkit/content_diff.hpp"
#include "quellmar/toolkit/patch.hpp"
#include "write/patch_check.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

namespace fs = std::filesystem;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::TempDir;

QraTestEntry entry(std::uint32_t id, std::string_view data, bool fallback = false) {
    return {.file_id = id, .data = bytes_of(data), .compressed = true, .fallback = fallback};
}

std::vector<std::uint8_t> cells(std::vector<QraTestEntry> entries) {
    return QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)}}}.build();
}

// The content at `path` as qra mounts it: a directory, or one archive.
MountedContent mount(const fs::path& path) {
    auto mounted = fs::is_directory(path) ? mount_qra_dir(path) : mount_qra_path(path);
    if (!mounted)
        throw std::runtime_error(mounted.error().message());
    return std::move(*mounted);
}

// "id what" for every key that the two contents resolve differently, data compared.
class Differences final : public ContentDiffObserver {
public:
    std::vector<std::string> seen;

    void difference(const KeyDifference& d) override {
        std::string what;
        for (const auto& [changed, name] :
             {std::pair{!d.old_copy, "added"}, std::pair{!d.new_copy, "removed"},
              std::pair{d.size_changed, "size"}, std::pair{d.flags_changed, "flags"},
              std::pair{d.type_id_changed, "type_id"},
              std::pair{d.storage_id_changed, "storage_id"}, std::pair{d.data_changed, "data"},
              std::pair{d.archive_changed, "archive"}})
            if (changed)
                what += fmt::format(" {}", name);
        seen.push_back(fmt::format("{}{}", d.file_id, what));
    }
    void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                           std::uint32_t) override {
        ADD_FAILURE() << "no span is out of order";
    }
    void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {
        ADD_FAILURE() << "every index reads";
    }
};

std::vector<std::string> differences(const fs::path& old_path, const fs::path& new_path) {
    const MountedContent old_content = mount(old_path);
    const MountedContent new_content = mount(new_path);
    Differences seen;
    EXPECT_TRUE(diff_content(old_content.archives, new_content.archives, true, seen));
    return seen.seen;
}

// Every file in `dir`, by name.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& file : fs::directory_iterator(dir))
        names.push_back(file.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// old/: a.qra (1 "one"), b.qra (2 "two"). new/: a.qra (1 "ONE", 2 "two").
class PatchTest : public testing::Test {
protected:
    void SetUp() override {
        dir_.write("old/a.qra", cells({entry(1, "one")}));
        dir_.write("old/b.qra", cells({entry(2, "two")}));
        dir_.write("new/a.qra", cells({entry(1, "ONE"), entry(2, "two")}));
    }

    fs::path path(std::string_view relative) const { return dir_.path() / relative; }

    tl::expected<PatchSummary, platform::ErrorChain>
    patch(std::string_view old_path, std::string_view out, const PatchOptions& options = {}) {
        const MountedContent old_content = mount(path(old_path));
        const MountedContent new_content = mount(path("new"));
        return write_patch(old_content, new_content.archives, path(out), options);
    }

    TempDir dir_;
};

struct PlacementCase {
    const char* name;
    const char* old_path; // under the fixture directory
    const char* out;      // likewise
    const char* reason;   // after "...beside the old content: "; {dir} for the fixture's
};

class PatchPlacement : public PatchTest, public testing::WithParamInterface<PlacementCase> {};

// A patch that a mount of OLD's directory would never take is refused before anything is
// written, and says why.
TEST_P(PatchPlacement, IsRefusedWhereNoMountOfOldTakesIt) {
    fs::create_directories(path("old/sub"));
    const std::vector<std::string> before = files_in(path("old"));
    const auto written = patch(GetParam().old_path, GetParam().out);
    ASSERT_FALSE(written);
    const std::string dir = dir_.path().string();
    EXPECT_EQ(written.error().message(),
              fmt::format("refusing to write {}: the patch would never be mounted beside the old "
                          "content: {}",
                          path(GetParam().out).string(),
                          fmt::format(fmt::runtime(GetParam().reason), fmt::arg("dir", dir))));
    EXPECT_FALSE(fs::exists(path(GetParam().out)));
    EXPECT_EQ(files_in(path("old")), before);
    EXPECT_EQ(files_in(path("old/sub")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PatchPlacement,
    testing::Values(
        PlacementCase{"another_extension", "old", "old/fix.bin",
                      "its extension is not \"qra\", and a mount of {dir}/old takes no "
                      "other file"},
        PlacementCase{"no_extension", "old", "old/fix",
                      "its extension is not \"qra\", and a mount of {dir}/old takes no "
                      "other file"},
        PlacementCase{"an_extension_of_another_case", "old", "old/fix.QRA",
                      "its extension is not \"qra\", and a mount of {dir}/old takes no "
                      "other file"},
        PlacementCase{"outside_the_directory", "old", "0patch.qra",
                      "it does not lie directly in {dir}/old, so a mount of {dir}/old does not "
                      "take it"},
        PlacementCase{"in_a_folder_inside_it", "old", "old/sub/0patch.qra",
                      "it does not lie directly in {dir}/old, so a mount of {dir}/old does not "
                      "take it"},
        PlacementCase{"away_from_the_one_archive", "old/a.qra", "0patch.qra",
                      "it does not lie beside {dir}/old/a.qra in {dir}/old, so no mount takes "
                      "the two together"},
        PlacementCase{"one_archive_named_without_its_extension", "old/a", "new/0patch.qra",
                      "it does not lie beside {dir}/old/a.qra in {dir}/old, so no mount takes "
                      "the two together"}),
    test_support::CaseName());

// The directory may be spelled another way: the patch lands in it all the same, and a mount of
// OLD then serves NEW's bytes.
TEST_F(PatchTest, LandsInOldsDirectoryHoweverThePathSpellsIt) {
    const auto written = patch("old", "new/../old/./0patch.qra");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->changed, 1u);
    EXPECT_EQ(files_in(path("old")), (std::vector<std::string>{"0patch.qra", "a.qra", "b.qra"}));
    EXPECT_EQ(differences(path("old"), path("new")),
              (std::vector<std::string>{"1 archive", "2 archive"}));
}

// check_patch on patches made here, beside old/ as write_patch places them (a patch whose name
// sorts first), against new/: old/ and new/ differ only in key 1, so the check reads the data of
// the keys that the patch serves alone, and must still find a patch that serves other bytes,
// one whose copy cannot be read, and one that loses a key that it holds to an old copy.
struct CheckCase {
    std::string name;
    std::vector<QraTestEntry> patch; // the patch's entries
    std::string cause;               // empty: the check passes
};

class PatchCheckTest : public PatchTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(PatchCheckTest, FindsWhatThePatchDoesNotServe) {
    // old/c.qra holds an unmarked copy of 1 with the old bytes, which beats a fallback copy.
    dir_.write("old/c.qra", cells({entry(1, "one")}));
    dir_.write("new/c.qra", cells({entry(1, "ONE")}));
    dir_.write("old/0patch.qra", cells(GetParam().patch));
    const MountedContent old_content = mount(path("old"));
    const MountedContent new_content = mount(path("new"));
    const auto checked = check_patch(old_content, new_content.archives, path("old/0patch.qra"),
                                     path("old/0patch.qra"), {});
    if (GetParam().cause.empty()) {
        EXPECT_TRUE(checked) << checked.error().message();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              fmt::format("the patch {} failed its check", path("old/0patch.qra").string()));
    ASSERT_FALSE(checked.error().causes().empty());
    EXPECT_EQ(checked.error().causes().front(), GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(
    Patches, PatchCheckTest,
    testing::Values(
        CheckCase{"the_new_bytes", {entry(1, "ONE")}, ""},
        // Same size and fields as new/'s copy: only the data tell them apart.
        CheckCase{"other_bytes",
                  {entry(1, "ONe")},
                  "the patch does not make eor/cell:0x00000001 resolve to the new content's copy"},
        // Marked, the patch's copy loses to old/c.qra's unmarked one, whose fields are the new
        // copy's: only a check that the patch serves what it holds finds it.
        CheckCase{"a_copy_that_loses",
                  {entry(1, "ONE", true)},
                  "the patch does not make eor/cell:0x00000001 resolve to the new content's copy"},
        CheckCase{"a_copy_that_loses_beside_one_that_wins",
                  {entry(1, "ONE", true), entry(2, "two")},
                  "the patch does not make eor/cell:0x00000001 resolve to the new content's copy"},
        CheckCase{"a_damaged_copy",
                  {{.file_id = 1,
                    .data = bytes_of("ONE"),
                    .compressed = true,
                    .payload = bytes_of("not a zstd frame")}},
                  "failed to read the old copy of eor/cell:0x00000001"}),
    test_support::CaseName());

// Given one archive, OLD's directory is the one that holds it: the patch goes beside it, and
// the check mounts that directory, whose other archives can undo what the patch does.
TEST_F(PatchTest, BesideOneArchiveTheCheckMountsItsDirectory) {
    // new/a.qra's copy of 2 is a fallback copy: the patch keeps it marked, since a.qra holds
    // no copy of 2, and then b.qra's unmarked copy hides it.
    dir_.write("new/a.qra", cells({entry(1, "ONE"), entry(2, "TWO", true)}));
    const auto refused = patch("old/a.qra", "old/0patch.qra");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("the patch {} failed its check", path("old/0patch.qra").string()));
    EXPECT_EQ(refused.error().causes(),
              std::vector<std::string>{
                  "the patch does not make eor/cell:0x00000002 resolve to the new content's copy"});
    EXPECT_EQ(files_in(path("old")), (std::vector<std::string>{"a.qra", "b.qra"}));

    // Alone in its directory, the archive and the patch are all that a mount takes.
    fs::remove(path("old/b.qra"));
    const auto written = patch("old/a.qra", "old/0patch.qra");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->changed + written->added, 2u);
    EXPECT_EQ(differences(path("old"), path("new")),
              (std::vector<std::string>{"1 archive", "2 archive"}));
}

// The patch copies every key whose data or fields differ, each with its type_id and storage_id;
// it leaves out a key that only the compressed bit tells apart, and one whose only change is a
// fallback mark that it cannot keep; it reports each mark that it cannot keep.
TEST_F(PatchTest, HoldsEveryFieldThatDiffersAndNothingThatReadsAlike) {
    dir_.write("old/a.qra", cells({entry(1, "one"),
                                   {.file_id = 2, .data = bytes_of("two"), .compressed = true},
                                   entry(3, "three"),
                                   entry(4, "four"),
                                   entry(5, "five"),
                                   entry(6, "six")}));
    fs::remove(path("old/b.qra"));
    dir_.write(
        "new/a.qra",
        cells({{.file_id = 1, .data = bytes_of("one"), .compressed = false},
               {.file_id = 2, .data = bytes_of("two"), .compressed = true, .type_id = 7},
               {.file_id = 3, .data = bytes_of("three"), .compressed = true, .storage_id = 2},
               entry(4, "four", true),
               entry(5, "FIVE", true),
               entry(6, "six")}));
    std::vector<std::uint32_t> not_kept;
    const auto written =
        patch("old", "old/0patch.qra",
              {.on_fallback_not_kept = [&](const dat::ResourceNamespace& ns, std::uint32_t id) {
                  EXPECT_EQ(ns.as_str(), "eor/cell");
                  not_kept.push_back(id);
              }});
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->changed, 3u); // 2, 3 and 5, stored unmarked
    EXPECT_EQ(written->added, 0u);
    EXPECT_EQ(written->totals.entries, 3u);
    EXPECT_EQ(written->fallback_not_kept, 2u);
    EXPECT_TRUE(written->incomplete());
    EXPECT_EQ(not_kept, (std::vector<std::uint32_t>{4, 5}));

    const std::vector<std::string> expected{"1 flags", "2 archive", "3 archive", "4 flags",
                                            "5 flags archive"};
    EXPECT_EQ(differences(path("old"), path("new")), expected);
}

// Nothing to change: an empty patch, complete.
TEST_F(PatchTest, TheSameContentNeedsAnEmptyPatch) {
    const MountedContent content = mount(path("new"));
    const auto written = write_patch(content, content.archives, path("new/0.qra"), {});
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->totals.entries, 0u);
    EXPECT_FALSE(written->incomplete());
}

} // namespace
} // namespace quellmar::toolkit
