// Decoding a chat pose table of the largest size its counts allow: 65,535 tokens and 65,535
// poses, texts of 3 to 80 bytes, about 1% of them non-ASCII or behind a byte-order mark.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

namespace {

using quellmar::dat::ChatPoseTable;
using quellmar::test_support::ChatPoseTableBuilder;

constexpr std::size_t kEntries = 65535;

class TextGenerator {
public:
    // Stored bytes of a text of 3 to 80 bytes.
    std::string next() {
        const std::size_t length = pick(3, 80);
        if (pick(0, 99) == 0)
            return special(length);
        return ascii(length);
    }

    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
    }

private:
    std::string ascii(std::size_t length) {
        static constexpr std::string_view kAlphabet =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ      .,'!";
        std::string out;
        for (std::size_t i = 0; i < length; ++i)
            out += kAlphabet[pick(0, kAlphabet.size() - 1)];
        return out;
    }

    std::string special(std::size_t length) {
        switch (pick(0, 3)) {
        case 0: { // windows-1252 with curly quotes and accents
            std::string out = ascii(length);
            out.front() = '\x93';
            out.back() = '\x94';
            out[length / 2] = '\xE9';
            return out;
        }
        case 1: // UTF-8 behind its mark
            return "\xEF\xBB\xBF" + ascii(length - 3);
        default: { // UTF-16, either byte order, behind its mark
            const bool big_endian = pick(0, 1) == 1;
            std::u16string text;
            for (std::size_t i = 0; i < (length - 2) / 2; ++i)
                text += static_cast<char16_t>(u'a' + pick(0, 25));
            if (!text.empty())
                text.back() = u'\u263A';
            return quellmar::test_support::utf16_with_bom(text, big_endian);
        }
        }
    }

    std::mt19937_64 rng_{20240611};
};

std::vector<std::string> distinct_texts(TextGenerator& generator, std::size_t count) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string text = generator.next();
        if (seen.insert(text).second)
            out.push_back(std::move(text));
    }
    return out;
}

const std::vector<std::uint8_t>& largest_table() {
    static const std::vector<std::uint8_t> bytes = [] {
        TextGenerator generator;
        ChatPoseTableBuilder builder;
        const std::vector<std::string> poses = distinct_texts(generator, kEntries);
        for (std::string& token : distinct_texts(generator, kEntries))
            builder.tokens.emplace_back(std::move(token), poses[generator.pick(0, kEntries - 1)]);
        for (const std::string& pose : poses)
            builder.poses.push_back({pose, generator.next(), generator.next()});
        return builder.build();
    }();
    return bytes;
}

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

long minor_page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// What one decoded table holds on the heap.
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
    state.counters["table_MB"] = static_cast<double>(table_bytes) / 1e6;
    state.counters["page_faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

// Decodes into heap memory that earlier iterations have already touched.
void BM_DecodeLargestTable_WarmHeap(benchmark::State& state) {
    const auto& bytes = largest_table();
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
    const auto& bytes = largest_table();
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
