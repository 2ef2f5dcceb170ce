// SPDX-License-Identifier: MIT
// List mode over the catalog of the largest chat pose table: the header line and all 65,535
// rows, each with its resolve, written to /dev/null through the output sink.
#include "common/output_sink.hpp"
#include "largest_chat_pose_table.hpp"
#include "posecat/catalog_report.hpp"
#include "quellmar/content/soul_emote.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {

using quellmar::content::SoulEmoteCatalog;

// Times one full listing per iteration. The catalog is decoded and built once into a
// function-local static, so that work stays outside the timed loop. A decode or build that fails
// is stored as an empty optional and comes out as null, which the benchmark reports as a skipped
// run instead of timing nothing. The descriptor on /dev/null is shared by the iterations, while
// the sink on it is made anew in each.
const SoulEmoteCatalog* largest_catalog() {
    static const auto catalog = [] {
        quellmar::platform::BinaryReader reader(quellmar::bench::largest_chat_pose_table());
        auto table = quellmar::dat::ChatPoseTable::read(reader);
        if (!table)
            return std::optional<SoulEmoteCatalog>();
        auto built = SoulEmoteCatalog::from_chat_pose_table(std::move(*table));
        return built ? std::optional(std::move(*built)) : std::nullopt;
    }();
    return catalog ? &*catalog : nullptr;
}

void BM_ListAllRowsToNullSink(benchmark::State& state) {
    const SoulEmoteCatalog* catalog = largest_catalog();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (catalog == nullptr || null_fd < 0) {
        state.SkipWithError("no catalog or no /dev/null");
        return;
    }
    for (auto _ : state) {
        quellmar::tools::OutputSink out(null_fd);
        quellmar::tools::write_catalog_listing(*catalog, std::numeric_limits<std::uint64_t>::max(),
                                               out);
        // The flush belongs to the timed body, so output still held by the sink is paid for in the
        // iteration that produced it. A failure leaves by break, not return, so that the
        // descriptor is still closed below.
        if (!out.flush()) {
            state.SkipWithError("writing to /dev/null failed");
            break;
        }
    }
    ::close(null_fd);
    const auto rows = static_cast<std::int64_t>(catalog->tokens.size());
    // Makes the reported rate rows per second: two iterations over 65,535 rows count as 131,070
    // items.
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_ListAllRowsToNullSink)->Unit(benchmark::kMillisecond);

} // namespace
