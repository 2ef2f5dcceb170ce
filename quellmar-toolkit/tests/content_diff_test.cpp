// SPDX-License-Identifier: MIT
#include "layered_fixture.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/toolkit/content_diff.hpp"
#include "thread_refusal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraTestEntry;
using testing_fixture::mounted_in_memory;
using testing_fixture::ScopedThreadRefusal;

// "change id [old archive -> new archive] what"
class Recorder final : public ContentDiffObserver {
public:
    // Rows are kept in the order they were reported, so comparing the whole vector checks the
    // order of the keys as well as their contents.
    std::vector<std::string> seen;

    // Every word but "archive" brings its own trailing space, so a row with changed data in the
    // same archive ends in a space: "3 old new data ". A change of flags has no word here, which
    // is why a key that only moved and changed its flags reads "1 old new archive".
    void difference(const KeyDifference& d) override {
        seen.push_back(fmt::format("{} {}{}{}{}{}", d.file_id, d.old_copy ? "old " : "",
                                   d.new_copy ? "new " : "", d.size_changed ? "size " : "",
                                   d.data_changed ? "data " : "",
                                   d.archive_changed ? "archive" : ""));
    }
    // ADD_FAILURE marks the test as failed but does not stop the comparison, so the remaining rows
    // are still recorded and shown.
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
    // Each new copy is as long as its old one, so size never decides and only reading the data can
    // tell "two" from "TWO". Keys 1 and 2 have gone to b.qra, while key 3 stays in a.qra.
    const std::vector<MountedArchive> new_archives{
        mounted_in_memory("a.qra", {{.file_id = 3, .data = bytes_of("THREE")}}),
        mounted_in_memory("b.qra", {{.file_id = 1, .data = bytes_of("one"), .compressed = true},
                                    {.file_id = 2, .data = bytes_of("TWO")}})};
    Recorder recorder;
    const auto summary = diff_content(old_archives, new_archives, true, recorder);
    ASSERT_TRUE(summary);
    // 1 moved with a new flag, which counts as a change; 2 moved and rewritten; 3 rewritten.
    EXPECT_EQ(recorder.seen,
              (std::vector<std::string>{"1 old new archive", "2 old new data archive",
                                        "3 old new data "}));
    // The moved count stays at zero although keys 1 and 2 are in another archive: a key that
    // differs in anything besides its archive counts as changed.
    EXPECT_EQ(*summary, (ContentDiffSummary{.changed = 3}));

    // The same three entries, flags and data alike, in an archive of another name. Nothing but the
    // archive differs, so all three keys count as moved.
    const std::vector<MountedArchive> same_data_elsewhere{
        mounted_in_memory("b.qra", {{.file_id = 1, .data = bytes_of("one")},
                                    {.file_id = 2, .data = bytes_of("two")},
                                    {.file_id = 3, .data = bytes_of("three")}})};
    Recorder moved;
    EXPECT_EQ(diff_content(old_archives, same_data_elsewhere, true, moved),
              (ContentDiffSummary{.moved = 3}));
}

struct ManyKeys {
    std::vector<MountedArchive> old_archives;
    std::vector<MountedArchive> new_archives;
};

// Far more keys than one step of the listings hands over, with 20 added, 20 removed and one
// changed.
ManyKeys many_keys() {
    std::vector<QraTestEntry> before;
    std::vector<QraTestEntry> after;
    for (std::uint32_t id = 0; id < 20000; ++id) {
        // The ids 7, 1007 and so on up to 19007 are missing from the old side, which makes 20
        // added keys.
        if (id % 1000 != 7)
            before.push_back({.file_id = id, .data = bytes_of("x")});
        // The ids 9, 1009 and so on up to 19009 are missing from the new side, which makes 20
        // removed keys. Id 15000 leaves remainder 0, so it is on both sides, and its "yy" is
        // longer than "x": the change shows in the size even when no data is read.
        if (id % 1000 != 9)
            after.push_back({.file_id = id, .data = bytes_of(id == 15000 ? "yy" : "x")});
    }
    ManyKeys keys;
    keys.old_archives.push_back(mounted_in_memory("a.qra", std::move(before)));
    keys.new_archives.push_back(mounted_in_memory("a.qra", std::move(after)));
    return keys;
}

// The ids on both sides number 20000 - 40 = 19960, and one of them changed, leaving 19959
// unchanged. The same summary holds with and without comparing data, because the one change is
// also a change of size.
constexpr ContentDiffSummary kManyKeysSummary{
    .added = 20, .removed = 20, .changed = 1, .unchanged = 20000 - 40 - 1};

TEST(ContentDiff, StreamsManyKeysOnBothSides) {
    const ManyKeys keys = many_keys();
    Recorder recorder;
    // Data is not compared here, so the keys are told apart by their index entries alone.
    const auto summary = diff_content(keys.old_archives, keys.new_archives, false, recorder);
    EXPECT_EQ(summary, kManyKeysSummary);
    // 20 added, 20 removed and one changed; the unchanged keys get no row. The assertion stops the
    // test here because the next lines index into the rows.
    ASSERT_EQ(recorder.seen.size(), 41u);
    EXPECT_EQ(recorder.seen.front(), "7 new ");
    // Key 7 exists only on the new side and key 9 only on the old one, so these two rows show that
    // both sides are merged in the order of their ids, not reported one side after the other.
    EXPECT_EQ(recorder.seen[1], "9 old ");
}

// A process limit that refuses the listings their threads: both run on the calling thread
// instead, and the answer is the same.
TEST(ContentDiff, ListsOnTheCallingThreadWhenNoThreadCanBeStarted) {
    const ManyKeys keys = many_keys();
    Recorder streamed;
    // This run, with no refusal in force, gives the rows that the second run is held against. It
    // must succeed first, or the later comparison would say nothing.
    ASSERT_EQ(diff_content(keys.old_archives, keys.new_archives, true, streamed), kManyKeysSummary);

    Recorder listed_here;
    // Declared outside the block so that the result outlives the refusal. Until it is assigned it
    // holds a default summary, which cannot pass for kManyKeysSummary.
    tl::expected<ContentDiffSummary, platform::ErrorChain> summary;
    {
        // The refusal lasts only until the closing brace, so it covers the one call and is gone
        // before the results are checked.
        const ScopedThreadRefusal refusal;
        summary = diff_content(keys.old_archives, keys.new_archives, true, listed_here);
    }
    EXPECT_EQ(summary, kManyKeysSummary);
    EXPECT_EQ(listed_here.seen, streamed.seen);
}

// Payloads of equal size that differ in one byte anywhere, stored either way: the bytes
// themselves are compared, after decompression.
struct OneByteCase {
    const char* name;
    // Must be less than kPayloadSize, because the test uses it directly as an index into the
    // payload.
    std::size_t changed_at; // in a payload of kPayloadSize bytes
    bool old_compressed;
    bool new_compressed;
};

// The last byte is at 69999 and the middle one at 35000; the cases below derive their positions
// from this size.
constexpr std::size_t kPayloadSize = 70000;

class ContentDiffOneByte : public testing::TestWithParam<OneByteCase> {};

// Key 1 carries the changed byte, and key 2 has identical data on both sides as a control. Without
// key 2, a comparison that called every pair different would also pass.
TEST_P(ContentDiffOneByte, ChangesTheData) {
    Bytes was(kPayloadSize);
    // The i / 251 term shifts the pattern as it goes, so it does not simply repeat every 256
    // bytes: byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which is 1 after the cast.
    for (std::size_t i = 0; i < was.size(); ++i)
        was[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    Bytes is = was;
    // Flipping one bit is certain to give a different byte, whatever was there, and leaves the
    // size alone.
    is[GetParam().changed_at] ^= 0x01;
    const std::vector<MountedArchive> old_archives{mounted_in_memory(
        "a.qra", {{.file_id = 1, .data = was, .compressed = GetParam().old_compressed},
                  {.file_id = 2, .data = was, .compressed = GetParam().old_compressed}})};
    const std::vector<MountedArchive> new_archives{mounted_in_memory(
        "a.qra", {{.file_id = 1, .data = is, .compressed = GetParam().new_compressed},
                  {.file_id = 2, .data = was, .compressed = GetParam().new_compressed}})};
    Recorder recorder;
    const auto summary = diff_content(old_archives, new_archives, true, recorder);
    // When the two sides store their copies differently, key 2 differs in its flags and counts as
    // changed despite its equal data: 2 changed and 0 unchanged. Otherwise only key 1 changes,
    // giving 1 and 1.
    const bool flags_changed = GetParam().old_compressed != GetParam().new_compressed;
    EXPECT_EQ(summary, (ContentDiffSummary{.changed = flags_changed ? 2u : 1u,
                                           .unchanged = flags_changed ? 0u : 1u}));
    ASSERT_FALSE(recorder.seen.empty());
    // The row is the same in every case, since Recorder has no word for flags. Key 1 comes first
    // because rows follow the ids.
    EXPECT_EQ(recorder.seen.front(), "1 old new data ");
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ContentDiffOneByte,
    testing::Values(OneByteCase{"first_byte_stored", 0, false, false},
                    OneByteCase{"last_byte_stored", kPayloadSize - 1, false, false},
                    OneByteCase{"middle_byte_compressed", kPayloadSize / 2, true, true},
                    OneByteCase{"last_byte_compressed_on_one_side", kPayloadSize - 1, true, false}),
    test_support::CaseName());

// One field of one entry changed, the data the same: every field that the writers carry is
// compared, and the key counts as changed with that field named; the reserved field, which the
// writers always write as 0, is not.
struct FieldCase {
    const char* name;
    QraTestEntry was;
    QraTestEntry is;
    const char* seen; // the Recorder's row and the fields changed, or null: unchanged
};

class ContentDiffFields : public testing::TestWithParam<FieldCase> {};

TEST_P(ContentDiffFields, NamesTheFieldThatChanged) {
    const std::vector<MountedArchive> old_archives{mounted_in_memory("a.qra", {GetParam().was})};
    const std::vector<MountedArchive> new_archives{mounted_in_memory("a.qra", {GetParam().is})};
    // Declared before the recorder, which holds a reference to it and appends to it.
    std::vector<std::string> seen;
    class FieldRecorder final : public ContentDiffObserver {
    public:
        explicit FieldRecorder(std::vector<std::string>& seen) : seen_(seen) {}
        // "flags " stands for any change of flags, and "other_flags " is added when
        // other_flags_changed() says so. The cases expect that for the bit 0x02, but not for the
        // compressed bit or the fallback mark.
        void difference(const KeyDifference& d) override {
            seen_.push_back(fmt::format(
                "{}{}{}{}{}{}", d.size_changed ? "size " : "", d.flags_changed ? "flags " : "",
                d.other_flags_changed() ? "other_flags " : "", d.type_id_changed ? "type_id " : "",
                d.storage_id_changed ? "storage_id " : "", d.data_changed ? "data " : ""));
        }
        void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                               std::uint32_t) override {}
        void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                               const dat::DatError&) override {}

    private:
        std::vector<std::string>& seen_;
    } recorder(seen);
    const auto summary = diff_content(old_archives, new_archives, true, recorder);
    // An unchanged key is never reported, so no row is expected. The early return is also needed
    // because the last check builds a std::string from this pointer, which must not be null.
    if (GetParam().seen == nullptr) {
        EXPECT_EQ(summary, (ContentDiffSummary{.unchanged = 1}));
        EXPECT_EQ(seen, std::vector<std::string>{});
        return;
    }
    EXPECT_EQ(summary, (ContentDiffSummary{.changed = 1}));
    EXPECT_EQ(seen, std::vector<std::string>{GetParam().seen});
}

// The base of every case. It is compressed so that one case can clear that bit and still differ in
// a single field.
const QraTestEntry kSeven{.file_id = 7, .data = bytes_of("seven"), .compressed = true};

// Changes a copy, so kSeven stays as it is for the other cases. The parameter is auto because each
// lambda passed in has a type of its own.
QraTestEntry seven_with(auto change) {
    QraTestEntry entry = kSeven;
    change(entry);
    return entry;
}

// Each case changes one thing against kSeven, so a row with an extra word means that another field
// was wrongly reported. "SEVEN" is as long as "seven", which keeps "size " out of the data case.
INSTANTIATE_TEST_SUITE_P(
    OneField, ContentDiffFields,
    testing::Values(FieldCase{"type_id", kSeven, seven_with([](QraTestEntry& e) { e.type_id = 7; }),
                              "type_id "},
                    FieldCase{"storage_id", kSeven,
                              seven_with([](QraTestEntry& e) { e.storage_id = 2; }), "storage_id "},
                    FieldCase{"compressed_bit", kSeven,
                              seven_with([](QraTestEntry& e) { e.compressed = false; }), "flags "},
                    FieldCase{"fallback_mark", kSeven,
                              seven_with([](QraTestEntry& e) { e.fallback = true; }), "flags "},
                    FieldCase{"another_flag_bit", kSeven, seven_with([](QraTestEntry& e) {
                                  // The compressed bit is named again because kSeven already has
                                  // it; that leaves 0x02 as the only bit that differs.
                                  e.flags = dat::QraEntry::kCompressed | 0x02;
                              }),
                              "flags other_flags "},
                    FieldCase{"data", kSeven,
                              seven_with([](QraTestEntry& e) { e.data = bytes_of("SEVEN"); }),
                              "data "},
                    FieldCase{"reserved", kSeven,
                              seven_with([](QraTestEntry& e) { e.reserved = 9; }), nullptr}),
    test_support::CaseName());

// data_compared says whose data was read and compared: only copies of equal size on both
// sides, and only when asked. A data_changed of false means nothing without it.
TEST(ContentDiff, SaysWhoseDataItCompared) {
    const std::vector<MountedArchive> old_archives{
        mounted_in_memory("a.qra", {{.file_id = 1, .data = bytes_of("one")},
                                    {.file_id = 2, .data = bytes_of("two")},
                                    {.file_id = 3, .data = bytes_of("three")}})};
    // Key 1 has the same data but sits in b.qra, so it is reported as moved; were it unchanged,
    // the observer would never see it. Key 2 grows from 3 to 6 bytes, key 3 is only on the old
    // side and key 4 only on the new one.
    const std::vector<MountedArchive> new_archives{
        mounted_in_memory("b.qra", {{.file_id = 1, .data = bytes_of("one")},
                                    {.file_id = 2, .data = bytes_of("twelve")},
                                    {.file_id = 4, .data = bytes_of("four")}})};
    class ComparedRecorder final : public ContentDiffObserver {
    public:
        std::vector<std::string> seen;
        void difference(const KeyDifference& d) override {
            seen.push_back(fmt::format("{} {}", d.file_id, d.data_compared));
        }
        void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                               std::uint32_t) override {}
        void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                               const dat::DatError&) override {}
    };
    for (const bool compare : {true, false}) {
        SCOPED_TRACE(compare);
        ComparedRecorder recorder;
        ASSERT_TRUE(diff_content(old_archives, new_archives, compare, recorder));
        // Only key 1 depends on the setting. The others have no pair of equal size, so their data
        // is not compared even when that is asked for.
        EXPECT_EQ(recorder.seen, (std::vector<std::string>{compare ? "1 true" : "1 false",
                                                           "2 false", "3 false", "4 false"}));
    }
}

// A payload that cannot be decompressed is no difference: the key is counted as not compared
// and the reader's error comes with it.
TEST(ContentDiff, ADamagedPayloadIsUnreadableNotChanged) {
    const QraTestEntry broken{.file_id = 3,
                              .data = bytes_of("whatever"),
                              .compressed = true,
                              .payload = bytes_of("garbage!")};
    const std::vector<MountedArchive> archives{mounted_in_memory("a.qra", {broken})};
    std::vector<std::string> errors;
    class ErrorRecorder final : public ContentDiffObserver {
    public:
        explicit ErrorRecorder(std::vector<std::string>& errors) : errors_(errors) {}
        // A failed ASSERT_TRUE leaves only this method, not the test, which is enough to keep the
        // lines below from using a missing read_error. The errors would then stay empty and the
        // last check would fail too.
        void difference(const KeyDifference& d) override {
            ASSERT_TRUE(d.read_error);
            EXPECT_FALSE(d.data_changed);
            EXPECT_FALSE(d.data_compared);
            errors_.push_back(fmt::format("{} {}", d.read_error->old_side ? "old" : "new",
                                          d.read_error->error.text()));
        }
        void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                               std::uint32_t) override {}
        void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                               const dat::DatError&) override {}

    private:
        std::vector<std::string>& errors_;
    } recorder(errors);
    // The same archives serve as both sides, so both copies are damaged. The key is still counted
    // once, and the single error reported is that of the old side.
    EXPECT_EQ(diff_content(archives, archives, true, recorder),
              (ContentDiffSummary{.unreadable = 1}));
    EXPECT_EQ(errors, (std::vector<std::string>{"old Failed to recover compressed file 00000003"}));
}

// The data are compared a window at a time, and the answer is what reading the old copy whole
// and then the new one gives: the old copy's error when it cannot be read, whatever the new
// one holds, even where the two differ before the damage.
struct StreamCase {
    const char* name;
    bool old_damaged;
    bool new_damaged;
    bool differ_at_start;
    std::string expected; // "changed", "unchanged", or the side whose error is reported
};

// GoogleTest finds this overload by the argument's type and prints the case's name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

class ContentDiffWindows : public testing::TestWithParam<StreamCase> {};

TEST_P(ContentDiffWindows, AnswerAsWholeReadingsWould) {
    const StreamCase& c = GetParam();
    constexpr std::size_t kSize = std::size_t{700} << 10; // three windows
    Bytes was(kSize);
    // Each byte is bits 9 to 16 of the product, so neighbouring bytes look unrelated: byte 0 is 0
    // and byte 1 is 188.
    for (std::size_t i = 0; i < kSize; ++i)
        was[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 9);
    Bytes is = was;
    if (c.differ_at_start)
        is[0] ^= 0x01;
    // A frame cut short, whose first windows decode: the damage shows at the end.
    const auto copy = [&](const Bytes& data, bool damaged) {
        Bytes frame = test_support::zstd_compress_unsized(data);
        if (damaged)
            frame.resize(frame.size() - 2);
        // The finished frame is given as the payload, so the size must be stated too. It is kSize
        // for whole and cut frames alike, which means that a difference in size can never settle
        // the answer before the data is read.
        return QraTestEntry{.file_id = 1,
                            .compressed = true,
                            .payload = std::move(frame),
                            .size = static_cast<std::uint32_t>(kSize)};
    };
    const std::vector<MountedArchive> old_archives{
        mounted_in_memory("a.qra", {copy(was, c.old_damaged)})};
    const std::vector<MountedArchive> new_archives{
        mounted_in_memory("a.qra", {copy(is, c.new_damaged)})};
    class Outcome final : public ContentDiffObserver {
    public:
        // This is the answer when difference is never called, as happens for an unchanged key.
        std::string seen = "unchanged";
        void difference(const KeyDifference& d) override {
            // The error is looked at first, because data_changed says nothing about a copy that
            // could not be read.
            if (d.read_error) {
                EXPECT_EQ(d.read_error->error.text(), "Failed to recover compressed file 00000001");
                seen = d.read_error->old_side ? "old" : "new";
            } else {
                seen = d.data_changed ? "changed" : "unchanged";
            }
        }
        void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                               std::uint32_t) override {}
        void index_read_failed(Side, std::size_t, const dat::ResourceNamespace&,
                               const dat::DatError&) override {}
    } outcome;
    // Damage does not make the call itself fail: it reaches the test through the observer, so a
    // summary is expected in every case.
    ASSERT_TRUE(diff_content(old_archives, new_archives, true, outcome));
    EXPECT_EQ(outcome.seen, c.expected);
}

// The cases that differ at the start and are damaged at the end catch a comparison that stops at
// the first difference: it would answer "changed" where the error of the damaged side is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentDiffWindows,
    testing::Values(StreamCase{"equal", false, false, false, "unchanged"},
                    StreamCase{"differ", false, false, true, "changed"},
                    StreamCase{"old_damaged_after_a_difference", true, false, true, "old"},
                    StreamCase{"new_damaged_after_a_difference", false, true, true, "new"},
                    StreamCase{"both_damaged", true, true, false, "old"},
                    StreamCase{"new_damaged_where_equal_before", false, true, false, "new"}),
    test_support::CaseName());

} // namespace
} // namespace quellmar::toolkit
