/*
 * Runs diff_content on small archives built in memory and checks both what it returns and what it
 * reports. Each test mounts an old and a new list of archives and passes them in with a Recorder,
 * which turns every reported difference into one line of text. The tests then compare those lines,
 * in the order they arrived, and the summary counts. Keys are matched by file id across archives,
 * so a copy may lie in another archive on the new side.
 */
#include "layered_fixture.hpp"
#include "quellmar/content/content_diff.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quellmar::content {
namespace {

using test_support::bytes_of;
using test_support::QraTestEntry;
using testing_fixture::mounted_in_memory;

// "change id [old archive -> new archive] what"
class Recorder final : public ContentDiffObserver {
public:
    std::vector<std::string> seen;

    // Every flag but the last brings its own trailing space, so a line without "archive" ends in a
    // blank, as in "3 old new data ". Expected strings must keep it.
    void difference(const KeyDifference& d) override {
        seen.push_back(fmt::format("{} {}{}{}{}{}", d.file_id, d.old_copy ? "old " : "",
                                   d.new_copy ? "new " : "", d.size_changed ? "size " : "",
                                   d.data_changed ? "data " : "",
                                   d.archive_changed ? "archive" : ""));
    }
    // The entries are listed by ascending id, so a call here fails the test. ADD_FAILURE is not
    // fatal, and the diff still runs to its end.
    void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                           std::uint32_t) override {
        ADD_FAILURE() << "no span is out of order";
    }
    void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {
        ADD_FAILURE() << "every index reads";
    }
};

TEST(ContentDiff, TellsMovedFromChangedCopies) {
    const std::vector<MountedArchive> old_archives{
        mounted_in_memory("a.qra", {{.file_id = 1, .data = bytes_of("one")},
                                    {.file_id = 2, .data = bytes_of("two")},
                                    {.file_id = 3, .data = bytes_of("three")}})};
    // The rewritten texts keep their length ("two" and "TWO" are both 3 bytes), so "size" must
    // stay out of the lines and only "data" tells them apart.
    const std::vector<MountedArchive> new_archives{
        mounted_in_memory("a.qra", {{.file_id = 3, .data = bytes_of("THREE")}}),
        mounted_in_memory("b.qra", {{.file_id = 1, .data = bytes_of("one"), .compressed = true},
                                    {.file_id = 2, .data = bytes_of("TWO")}})};
    Recorder recorder;
    const auto summary = diff_content(old_archives, new_archives, true, recorder);
    // 1 moved with a new flag, which counts as a change; 2 moved and rewritten; 3 rewritten.
    EXPECT_EQ(recorder.seen,
              (std::vector<std::string>{"1 old new archive", "2 old new data archive",
                                        "3 old new data "}));
    // Counters left out of the initializer are compared too: id 1 counts under changed alone, not
    // under moved as well.
    EXPECT_EQ(summary, (ContentDiffSummary{.changed = 3}));

    const std::vector<MountedArchive> same_data_elsewhere{
        mounted_in_memory("b.qra", {{.file_id = 1, .data = bytes_of("one")},
                                    {.file_id = 2, .data = bytes_of("two")},
                                    {.file_id = 3, .data = bytes_of("three")}})};
    Recorder moved;
    EXPECT_EQ(diff_content(old_archives, same_data_elsewhere, true, moved),
              (ContentDiffSummary{.moved = 3}));
}

// Far more keys than one step of the listings hands over: the two streams stay in step.
TEST(ContentDiff, StreamsManyKeysOnBothSides) {
    std::vector<QraTestEntry> before;
    std::vector<QraTestEntry> after;
    for (std::uint32_t id = 0; id < 20000; ++id) {
        // Leaves out 7, 1007, ... 19007 on the old side: 20 ids that the new side alone holds,
        // hence added = 20. The ids ending in 9 below do the same for removed.
        if (id % 1000 != 7)
            before.push_back({.file_id = id, .data = bytes_of("x")});
        if (id % 1000 != 9)
            after.push_back({.file_id = id, .data = bytes_of(id == 15000 ? "yy" : "x")});
    }
    const std::vector<MountedArchive> old_archives{mounted_in_memory("a.qra", std::move(before))};
    const std::vector<MountedArchive> new_archives{mounted_in_memory("a.qra", std::move(after))};
    Recorder recorder;
    const auto summary = diff_content(old_archives, new_archives, false, recorder);
    EXPECT_EQ(summary, (ContentDiffSummary{
                           .added = 20, .removed = 20, .changed = 1, .unchanged = 20000 - 40 - 1}));
    EXPECT_EQ(recorder.seen.front(), "7 new ");
    // Id 7 comes from the new side and id 9 from the old, so this order shows the reports
    // following the id, not one side after the other.
    EXPECT_EQ(recorder.seen[1], "9 old ");
}

} // namespace
} // namespace quellmar::content
