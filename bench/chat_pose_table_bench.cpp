// SPDX-License-Identifier: MIT
// Decoding a chat pose table of the largest size its counts allow (largest_chat_pose_table).
#include "largest_chat_pose_table.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <malloc.h>
#include <sys/resource.h>
#include <vector>

namespace {

using quellmar::bench::largest_chat_pose_table;
using quellmar::dat::ChatPoseTable;

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

long minor_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// What one decoded table holds on the heap: its maps and converted texts. Its copy of the
// input is mapped apart (as every buffer of 2 MiB or more) and not counted here.
std::size_t decoded_table_bytes(const std::vector<std::uint8_t>& bytes) {
    const std::size_t before = heap_in_use();
    quellmar::platform::BinaryReader reader(bytes);
    auto table = ChatPoseTable::read(reader);
    if (!table)
        return 0;
    return heap_in_use() - before;
}

void report(benchmark::State& state, const std::vector<std::uint8_t>& bytes,
            std::size_t table_bytes, long faults) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["input_MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["table_heap_MB"] = static_cast<double>(table_bytes) / 1e6;
    state.counters["page_faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

// Decodes into heap memory that earlier iterations have already touched.
void BM_DecodeLargestTable_WarmHeap(benchmark::State& state) {
    const auto& bytes = largest_chat_pose_table();
    const std::size_t table_bytes = decoded_table_bytes(bytes);
    const long faults_before = minor_page_faults();
    for (auto _ : state) {
        quellmar::platform::BinaryReader reader(bytes);
        auto table = ChatPoseTable::read(reader);
        benchmark::DoNotOptimize(table);
    }
    report(state, bytes, table_bytes, minor_page_faults() - faults_before);
}

// Decodes into pages fresh from the system, as the single decode of a real run does: every
// iteration's memory is handed back before the next one starts.
void BM_DecodeLargestTable_FreshPages(benchmark::State& state) {
    const auto& bytes = largest_chat_pose_table();
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 0);
    const std::size_t table_bytes = decoded_table_bytes(bytes);
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const long faults_before = minor_page_faults();
        state.ResumeTiming();
        {
            quellmar::platform::BinaryReader reader(bytes);
            auto table = ChatPoseTable::read(reader);
            benchmark::DoNotOptimize(table);
            state.PauseTiming();
            faults += minor_page_faults() - faults_before;
        }
        state.ResumeTiming();
    }
    report(state, bytes, table_bytes, faults);
}

BENCHMARK(BM_DecodeLargestTable_WarmHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLargestTable_FreshPages)->Unit(benchmark::kMillisecond);

} // namespace
