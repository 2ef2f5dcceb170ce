// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/dat_printers.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quellmar::dat {
namespace {

using test_support::Bytes;
using test_support::bytes_of;

constexpr std::uint32_t kId = 0x0E000007;
const ResourceKey kKey{"eor/portal", kId};

// What one fake source holds for kKey. Its metadata reports the source's number as the size,
// so that a result shows which source it came from.
struct Holding {
    enum class Kind { Nothing, Unmarked, Fallback, UnmarkedBroken, FallbackBroken };
    Kind kind = Kind::Nothing;
};

class FakeSource final : public ResourceSource {
public:
    FakeSource(int number, Holding holding, std::vector<std::string>& calls)
        : number_(number), holding_(holding), calls_(calls) {}

    [[nodiscard]] DatResult<ByteBuffer> get_file_by_key(const ResourceKey& key) const override {
        calls_.push_back(fmt::format("{}:file", number_));
        if (!holds(key))
            return tl::unexpected(DatError::not_found(key.file_id));
        if (broken())
            return tl::unexpected(DatError::decompression_failed(key.file_id));
        return ByteBuffer::copy_of(bytes_of(fmt::format("from {}", number_)));
    }
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override {
        calls_.push_back(fmt::format("{}:metadata", number_));
        if (!holds(key))
            return std::nullopt;
        return ResourceMetadata{key.file_id, static_cast<std::uint32_t>(number_), fallback()};
    }
    bool has_namespace(std::string_view) const override { return true; }

private:
    using Kind = Holding::Kind;
    bool holds(const ResourceKey& key) const {
        return holding_.kind != Kind::Nothing && key.namespace_ == kKey.namespace_ &&
               key.file_id == kKey.file_id;
    }
    bool fallback() const {
        return holding_.kind == Kind::Fallback || holding_.kind == Kind::FallbackBroken;
    }
    bool broken() const {
        return holding_.kind == Kind::UnmarkedBroken || holding_.kind == Kind::FallbackBroken;
    }

    int number_;
    Holding holding_;
    std::vector<std::string>& calls_;
};

constexpr Holding kNothing{Holding::Kind::Nothing};
constexpr Holding kUnmarked{Holding::Kind::Unmarked};
constexpr Holding kFallback{Holding::Kind::Fallback};
constexpr Holding kUnmarkedBroken{Holding::Kind::UnmarkedBroken};
constexpr Holding kFallbackBroken{Holding::Kind::FallbackBroken};

struct ResolveCase {
    const char* name;
    std::vector<Holding> sources;
    int winner; // the number of the source whose copy wins, 0 for none
    std::vector<std::string> metadata_calls;
    std::vector<std::string> file_calls;
    std::string file_error = ""; // the winner's or the resolver's error; empty: the data
};

void PrintTo(const ResolveCase& c, std::ostream* out) {
    *out << c.name;
}

class LayeredResolution : public testing::TestWithParam<ResolveCase> {};

TEST_P(LayeredResolution, PrefersTheFirstUnmarkedCopyThenTheFirstFallback) {
    const ResolveCase& c = GetParam();
    std::vector<std::string> calls;
    std::vector<ResourceSourceHandle> handles;
    for (std::size_t i = 0; i < c.sources.size(); ++i)
        handles.push_back(
            std::make_shared<FakeSource>(static_cast<int>(i + 1), c.sources[i], calls));
    const LayeredResourceResolver resolver(std::move(handles));

    const auto metadata = resolver.get_metadata_by_key(kKey);
    EXPECT_EQ(calls, c.metadata_calls);
    if (c.winner == 0) {
        EXPECT_FALSE(metadata);
    } else {
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->size, static_cast<std::uint32_t>(c.winner));
    }

    calls.clear();
    const auto file = resolver.get_file_by_key(kKey);
    EXPECT_EQ(calls, c.file_calls);
    if (c.file_error.empty()) {
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(bytes_of(*file), bytes_of(fmt::format("from {}", c.winner)));
    } else {
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text(), c.file_error);
    }
}

const std::string kNotFound = "File ID 0E000007 not found in provider";
const std::string kBroken = "Failed to recover compressed file 0E000007";

INSTANTIATE_TEST_SUITE_P(
    Cases, LayeredResolution,
    testing::Values(ResolveCase{"empty_list", {}, 0, {}, {}, kNotFound},
                    ResolveCase{"nobody_holds_the_key",
                                {kNothing, kNothing},
                                0,
                                {"1:metadata", "2:metadata"},
                                {"1:metadata", "2:metadata"},
                                kNotFound},
                    ResolveCase{"first_unmarked_copy_wins_and_later_sources_are_not_asked",
                                {kNothing, kUnmarked, kUnmarked},
                                2,
                                {"1:metadata", "2:metadata"},
                                {"1:metadata", "2:metadata", "2:file"}},
                    ResolveCase{"unmarked_copy_beats_an_earlier_fallback",
                                {kFallback, kNothing, kUnmarked},
                                3,
                                {"1:metadata", "2:metadata", "3:metadata"},
                                {"1:metadata", "2:metadata", "3:metadata", "3:file"}},
                    ResolveCase{"first_fallback_wins_when_no_unmarked_copy_exists",
                                {kFallback, kFallback, kNothing},
                                1,
                                {"1:metadata", "2:metadata", "3:metadata"},
                                {"1:metadata", "2:metadata", "3:metadata", "1:file"}},
                    ResolveCase{"winner_failure_is_returned_unchanged",
                                {kUnmarkedBroken, kUnmarked},
                                1,
                                {"1:metadata"},
                                {"1:metadata", "1:file"},
                                kBroken},
                    ResolveCase{"fallback_winner_failure_is_returned_unchanged",
                                {kFallbackBroken, kFallback},
                                1,
                                {"1:metadata", "2:metadata"},
                                {"1:metadata", "2:metadata", "1:file"},
                                kBroken}),
    test_support::CaseName());

ResourceSourceHandle archive_holding(std::string_view data, bool fallback) {
    auto reader = test_support::open_in_memory(test_support::QraBuilder{
        .namespaces = {
            {.label = "eor/portal",
             .entries = {{.file_id = kId,
                          .data = bytes_of(data),
                          .compressed = true,
                          .fallback = fallback}}}}}.build());
    if (!reader)
        throw std::runtime_error(reader.error().text());
    return std::make_shared<QraReader>(std::move(*reader));
}

TEST(LayeredResolverOverArchives, ReadsTheUnmarkedCopyBehindAFallback) {
    const LayeredResourceResolver resolver(
        {archive_holding("fallback copy", true), archive_holding("unmarked copy", false)});
    EXPECT_EQ(resolver.get_metadata_by_key(kKey), (ResourceMetadata{kId, 13, false}));
    const auto file = resolver.get_file_by_key(kKey);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(bytes_of(*file), bytes_of("unmarked copy"));
}

TEST(LayeredResolverOverArchives, AnInvalidLabelIsNotFound) {
    const LayeredResourceResolver resolver({archive_holding("copy", false)});
    const ResourceKey key{"", kId};
    EXPECT_FALSE(resolver.get_metadata_by_key(key));
    const auto file = resolver.get_file_by_key(key);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), kNotFound);
}

TEST(LayeredResolverOverArchives, KeepsItsSourcesAliveUntilReleased) {
    ResourceSourceHandle source = archive_holding("copy", false);
    const std::weak_ptr<const ResourceSource> watch = source;
    auto resolver = std::make_unique<LayeredResourceResolver>(
        std::vector<ResourceSourceHandle>{std::move(source)});
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(resolver->get_file_by_key(kKey));
    resolver.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace quellmar::dat
