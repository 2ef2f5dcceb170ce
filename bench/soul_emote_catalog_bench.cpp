// SPDX-License-Identifier: MIT
// Building the soul emote catalog from the largest chat pose table: copying its texts, then
// sorting tokens and poses into the two ordered maps.
#include "largest_chat_pose_table.hpp"
#include "quellmar/content/soul_emote.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>

namespace {

using quellmar::bench::largest_chat_pose_table;
using quellmar::content::SoulEmoteCatalog;
using quellmar::dat::ChatPoseTable;

void BM_BuildCatalogFromLargestTable(benchmark::State& state) {
    const auto& bytes = largest_chat_pose_table();
    std::size_t tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        quellmar::platform::BinaryReader reader(bytes);
        auto table = ChatPoseTable::read(reader);
        if (!table) {
            state.SkipWithError("the table does not decode");
            return;
        }
        state.ResumeTiming();
        auto catalog = SoulEmoteCatalog::from_chat_pose_table(std::move(*table));
        benchmark::DoNotOptimize(catalog);
        tokens = catalog ? catalog->tokens.size() : 0;
        state.PauseTiming();
        catalog = SoulEmoteCatalog();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tokens));
    state.counters["tokens"] = static_cast<double>(tokens);
}

BENCHMARK(BM_BuildCatalogFromLargestTable)->Unit(benchmark::kMillisecond);

} // namespace
