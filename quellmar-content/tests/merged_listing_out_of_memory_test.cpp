// SPDX-License-Identifier: MIT
// Every allocation of a merged listing failed in turn, on the calling thread and on the order
// checks' workers, or with every check on the calling thread because no thread could be had:
// the listing either tells and lists everything, or fails for want of memory.
#include "layered_fixture.hpp"
#include "listing_fixture.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/served_keys.hpp"
#include "quellmar/test_support/allocation_failure.hpp"
#include "thread_refusal.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::content {
namespace {

using test_support::sweep_allocation_failures;
using namespace testing_fixture;

// What the listing told, with its keys folded into a digest: a recorder that allocated for
// each key would make the sweep's runs as many as the keys.
class Digest final : public ListingObserver {
public:
    void key(const ListedKey& key) override { fold(key, 1); }
    void unserved_key(const ListedKey& key) override { fold(key, 2); }
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        told.span_out_of_order(archive, ns, position);
    }
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        told.index_read_failed(archive, ns, error);
    }

    std::uint64_t keys = 0;
    std::uint64_t digest = 0;
    Recorder told; // the notes only

private:
    void fold(const ListedKey& key, std::uint64_t kind) {
        ++keys;
        const auto mix = [&](std::uint64_t value) { digest = (digest ^ value) * 0x100000001B3; };
        mix(kind);
        for (const char c : key.namespace_->as_str())
            mix(static_cast<unsigned char>(c));
        mix(key.file_id);
        mix(key.winner);
        mix(key.archives_holding);
        for (const ArchiveCopy& copy : key.copies) {
            mix(copy.archive);
            mix(copy.index_position);
            mix(static_cast<std::uint64_t>(copy.state));
        }
    }
};

class MergedListingOutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(MergedListingOutOfMemory, FailsTheListingNeverASpan) {
    const LayeredContent content = build_layered(spans_to_check());
    Digest whole;
    ASSERT_TRUE(list_merged(content.archives, {}, whole));
    ASSERT_EQ(whole.told.notes.size(), 6u);
    std::optional<ScopedThreadRefusal> refusal;
    if (GetParam())
        refusal.emplace();

    Digest recorder;
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] {
            recorder = {};
            return list_merged(content.archives, {}, recorder);
        },
        [&](const auto& listed, bool injected) {
            if (listed) {
                EXPECT_EQ(recorder.told.notes, whole.told.notes);
                EXPECT_EQ(recorder.keys, whole.keys);
                EXPECT_EQ(recorder.digest, whole.digest);
                return;
            }
            EXPECT_TRUE(injected);
            EXPECT_EQ(platform::render_failure_report(listed.error()),
                      "Error: failed to list the content\n\nCaused by:\n    Cannot allocate "
                      "memory (os error 12)\n");
            // What was told before the failure is what the whole listing tells first.
            ASSERT_LE(recorder.told.notes.size(), whole.told.notes.size());
            EXPECT_TRUE(std::equal(recorder.told.notes.begin(), recorder.told.notes.end(),
                                   whole.told.notes.begin()));
        });
    EXPECT_GE(failed_runs, 20u);
}

// The table of served keys either holds every row of the whole table or fails for want of
// memory, whichever allocation fails: its own columns' or the listing's.
TEST(ServedKeyTableOutOfMemory, HoldsEveryRowOrFails) {
    const LayeredContent content = build_layered(spans_to_check());
    auto whole = build_served_key_table(content.archives);
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->size(), 0u);
    const std::size_t failed_runs = sweep_allocation_failures(
        [&] { return build_served_key_table(content.archives); },
        [&](const auto& table, bool injected) {
            if (table) {
                EXPECT_TRUE(std::equal(table->file_ids().begin(), table->file_ids().end(),
                                       whole->file_ids().begin(), whole->file_ids().end()));
                EXPECT_TRUE(std::equal(table->archives().begin(), table->archives().end(),
                                       whole->archives().begin(), whole->archives().end()));
                EXPECT_EQ(table->warnings().size(), whole->warnings().size());
                return;
            }
            EXPECT_TRUE(injected);
            EXPECT_EQ(platform::render_failure_report(table.error()),
                      "Error: failed to list the content\n\nCaused by:\n    Cannot allocate "
                      "memory (os error 12)\n");
        });
    EXPECT_GE(failed_runs, 20u);
}

INSTANTIATE_TEST_SUITE_P(Checks, MergedListingOutOfMemory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& case_info) {
                             return std::string(case_info.param ? "OnTheCallingThread"
                                                                : "OnWorkers");
                         });

} // namespace
} // namespace quellmar::content
