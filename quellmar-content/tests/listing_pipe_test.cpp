// SPDX-License-Identifier: MIT
// The merged listing with the merge on a thread of its own: the observer is told exactly what
// the merge on the calling thread tells it, call for call, in order and on the calling thread;
// a failure of the observer's own stops the merge; without a thread the listing runs as it
// would on the calling thread.

#include "listing/merged_listing_or_throw.hpp"
#include "listing_fixture.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "thread_refusal.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

namespace quellmar::content {
namespace {

using namespace testing_fixture;

// A source whose reads fail once `good_reads` have been made: an index that becomes
// unreadable part of the way through the listing.
class FailingLater final : public dat::FileExtPolyfill {
public:
    FailingLater(std::vector<std::uint8_t> bytes, std::shared_ptr<std::atomic<std::size_t>> reads,
                 std::size_t good_reads)
        : bytes_(std::move(bytes)), reads_(std::move(reads)), good_reads_(good_reads) {}

    [[nodiscard]] tl::expected<std::uint64_t, platform::IoError> len_compat() const override {
        return bytes_.size();
    }
    [[nodiscard]] tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override {
        if (reads_->fetch_add(1) >= good_reads_)
            return tl::unexpected(platform::IoError::from_errno(5));
        if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
            return tl::unexpected(platform::IoError::unexpected_eof());
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
        return {};
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::shared_ptr<std::atomic<std::size_t>> reads_;
    std::size_t good_reads_;
};

// An archive of ids 0..count-1 in namespace "n" whose reads fail after it has been opened and
// `good_reads` more have been made.
MountedArchive failing_later(std::uint32_t count, std::size_t good_reads) {
    test_support::QraTestNamespace ns{.label = "n"};
    for (std::uint32_t id = 0; id < count; ++id)
        ns.entries.push_back({.file_id = id, .data = test_support::bytes_of("x")});
    const std::vector<std::uint8_t> bytes = test_support::QraBuilder{.namespaces = {ns}}.build();
    // Opened once to count the reads that opening takes.
    auto reads = std::make_shared<std::atomic<std::size_t>>(0);
    if (!dat::QraReader::from_source(std::make_unique<FailingLater>(bytes, reads, SIZE_MAX)))
        throw std::runtime_error("cannot open the archive");
    const std::size_t opening = reads->exchange(0);
    auto reader = dat::QraReader::from_source(
        std::make_unique<FailingLater>(bytes, reads, opening + good_reads));
    if (!reader)
        throw std::runtime_error(reader.error().text());
    return {"content/late.qra", std::make_shared<const dat::QraReader>(std::move(*reader))};
}

ArchiveSpec ascending_archive(std::string name, std::uint32_t first, std::uint32_t count,
                              std::uint32_t step) {
    ArchiveSpec spec{std::move(name), {{"n", {}}}};
    for (std::uint32_t i = 0; i < count; ++i)
        spec.namespaces[0].entries.push_back({first + i * step, i % 11 == 5});
    return spec;
}

struct PipeCase {
    const char* name;
    std::vector<ArchiveSpec> archives;
    // Besides them, last in mount order: an archive of this many ids whose index becomes
    // unreadable after this many reads.
    std::uint32_t failing_ids = 0;
    std::size_t failing_after = 0;
};

void PrintTo(const PipeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<MountedArchive> mounted(const PipeCase& c) {
    std::vector<MountedArchive> archives = build_layered(c.archives).archives;
    if (c.failing_ids > 0)
        archives.push_back(failing_later(c.failing_ids, c.failing_after));
    return archives;
}

class ListingPipe : public testing::TestWithParam<PipeCase> {};

TEST_P(ListingPipe, TellsTheObserverWhatTheMergeTellsOnTheCallingThread) {
    CallLog direct(false);
    list_merged_or_throw(mounted(GetParam()), {}, direct);
    CallLog piped(true);
    ASSERT_TRUE(list_merged(mounted(GetParam()), {}, piped));
    EXPECT_TRUE(piped.all_on_this_thread);
    EXPECT_EQ(piped.calls, direct.calls);
    EXPECT_FALSE(direct.calls.empty());
}

TEST_P(ListingPipe, WithoutAThreadListsOnTheCallingThreadAllTheSame) {
    CallLog direct(false);
    list_merged_or_throw(mounted(GetParam()), {}, direct);
    const ScopedThreadRefusal refusal;
    CallLog here(true);
    ASSERT_TRUE(list_merged(mounted(GetParam()), {}, here));
    EXPECT_TRUE(here.all_on_this_thread);
    EXPECT_EQ(here.calls, direct.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ListingPipe,
    testing::Values(
        PipeCase{"duplicates_and_fallbacks",
                 {{"a.qra", {{"eor/cell", {{1, false}, {3, true}}}, {"eor/portal", {{7, false}}}}},
                  {"b.qra", {{"eor/cell", {{2, false}, {3, false}, {3, false}, {3, false}}}}},
                  {"c.qra", {{"eor/portal", {{7, true}, {9, false}}}}}}},
        PipeCase{"span_out_of_order",
                 {{"a.qra", {{"n", {{1, false}, {5, false}, {2, false}, {3, false}, {6, false}}}}},
                  {"b.qra", {{"n", {{2, false}, {5, false}}}}}}},
        PipeCase{
            "unreadable_index",
            {{"a.qra", {{"n", {{1, false}}}}, true}, {"b.qra", {{"n", {{1, false}, {2, false}}}}}}},
        // Many blocks, more than are let ahead of the observer, with several copies per key
        // and a span out of order among them.
        PipeCase{"many_blocks",
                 {ascending_archive("a.qra", 0, 12000, 2),
                  ascending_archive("b.qra", 0, 12000, 3),
                  ascending_archive("c.qra", 6000, 9000, 1),
                  {"d.qra", {{"n", {{9, false}, {4, false}, {12, false}}}}}}},
        // The index of the last archive fails half-way through the merge: its failure is
        // told among the keys, where the merge met it.
        PipeCase{"index_unreadable_half_way", {ascending_archive("a.qra", 0, 6000, 1)}, 5000, 3}),
    test_support::CaseName());

// The case above does meet a failure among the keys: after some of the archive's keys have
// been told, and before the last of those the merge had read.
TEST(ListingPipeFixture, TheIndexFailsAfterSomeOfItsKeys) {
    const std::vector<MountedArchive> archives{failing_later(5000, 3)};
    CallLog direct(false);
    list_merged_or_throw(archives, {}, direct);
    const auto failure = std::find(direct.calls.begin(), direct.calls.end(),
                                   "read failed: 0 n IO error: Input/output error (os error 5)");
    ASSERT_NE(failure, direct.calls.end());
    EXPECT_GT(failure - direct.calls.begin(), 0);
    EXPECT_NE(failure + 1, direct.calls.end());
    EXPECT_LT(direct.calls.size(), 5000u);
}

struct ObserverFailed {};

// Fails on its `fail_at`-th key; counts the calls after that.
class FailingObserver final : public ListingObserver {
public:
    explicit FailingObserver(std::size_t fail_at) : fail_at_(fail_at) {}

    void key(const ListedKey&) override {
        if (++keys == fail_at_)
            throw ObserverFailed{};
        calls_after_failure += keys > fail_at_ ? 1 : 0;
    }
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t, const dat::ResourceNamespace&,
                           const dat::DatError&) override {}
    bool overlaps_merge() const override { return true; }

    std::size_t keys = 0;
    std::size_t calls_after_failure = 0;

private:
    std::size_t fail_at_;
};

// The observer's own failure reaches the caller as it was thrown, and the merge stops soon
// after it, a few blocks ahead at most: it reads a small part of the index that a whole
// listing reads. Progress shows what the observer has been told, not how far the merge got.
TEST(ListingPipeObserverFailure, StopsTheMergeAndReachesTheCaller) {
    const LayeredContent content = build_layered({ascending_archive("a.qra", 0, 120000, 1)});
    const std::vector<test_support::SourceRead>& reads = content.states[0]->reads;
    content.states[0]->reads.clear();
    FailingObserver whole(SIZE_MAX);
    list_merged_or_throw(content.archives, {}, whole);
    ASSERT_EQ(whole.keys, 120000u);
    const std::size_t whole_reads = reads.size();

    content.states[0]->reads.clear();
    platform::ProgressCounters progress;
    FailingObserver observer(10);
    EXPECT_THROW(list_merged_or_throw(content.archives, {}, observer, &progress), ObserverFailed);
    EXPECT_EQ(observer.keys, 10u);
    EXPECT_EQ(observer.calls_after_failure, 0u);
    EXPECT_LT(reads.size(), whole_reads / 2) << whole_reads;
    EXPECT_EQ(progress.units_total.load(), 120000u);
    EXPECT_LE(progress.units_done.load(), observer.keys);
}

} // namespace
} // namespace quellmar::content
