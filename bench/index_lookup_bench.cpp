// SPDX-License-Identifier: MIT
// Looking up entries in an archive whose one namespace holds 1,000,000 entries: a bisection
// over index entries read one at a time, at most floor(log2 n) + 1 = 20 reads per lookup.
#include "quellmar/dat/archive.hpp"

#include <benchmark/benchmark.h>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using quellmar::dat::FileExtPolyfill;
using quellmar::dat::QraEntry;
using quellmar::dat::QraReader;
using quellmar::platform::IoError;

constexpr std::uint32_t kEntries = 1'000'000;
constexpr std::string_view kNamespace = "eor/portal";

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_namespace(std::vector<std::uint8_t>& out) {
    std::array<std::uint8_t, 32> field{};
    std::copy(kNamespace.begin(), kNamespace.end(), field.begin());
    out.insert(out.end(), field.begin(), field.end());
}

// Header, metadata block and index; every entry holds an empty stored payload. The ids are
// the even numbers, so every odd id is absent.
const std::vector<std::uint8_t>& archive_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        constexpr std::uint32_t metadata_size = 4 + 40;
        std::vector<std::uint8_t> out;
        out.reserve(24 + metadata_size + std::size_t{kEntries} * QraEntry::kSize);
        out.insert(out.end(), {0x51, 0x52, 0x41, 0x00});
        put_le(out, 2, 4);
        put_le(out, kEntries, 4);
        put_le(out, 24 + metadata_size, 8);
        put_le(out, metadata_size, 4);
        put_le(out, 1, 4);
        put_namespace(out);
        put_le(out, 0, 4);
        put_le(out, kEntries, 4);
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            put_namespace(out);
            put_le(out, 2 * i, 4); // file_id
            put_le(out, 0, 4);     // type_id
            put_le(out, 24, 8);    // offset
            put_le(out, 0, 4);     // size
            put_le(out, 0, 4);     // comp_size
            put_le(out, 0, 4);     // flags, storage_id, reserved
        }
        return out;
    }();
    return bytes;
}

// The archive in memory, counting the reads asked of it.
class CountingSource final : public FileExtPolyfill {
public:
    CountingSource(std::span<const std::uint8_t> bytes, std::uint64_t& reads)
        : bytes_(bytes), reads_(reads) {}

    [[nodiscard]] tl::expected<std::uint64_t, IoError> len_compat() const override {
        return bytes_.size();
    }
    [[nodiscard]] tl::expected<void, IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override {
        ++reads_;
        if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
            return tl::unexpected(IoError::unexpected_eof());
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
        return {};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t& reads_;
};

// Ids to look up, half of them present.
std::vector<std::uint32_t> lookup_ids() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> pick(0, 2 * kEntries - 1);
    std::vector<std::uint32_t> ids(4096);
    for (auto& id : ids)
        id = pick(rng);
    return ids;
}

void run_lookups(benchmark::State& state, const QraReader& reader) {
    const auto ids = lookup_ids();
    std::size_t next = 0;
    std::int64_t found = 0;
    for (auto _ : state) {
        auto entry = reader.find_entry_in_namespace(kNamespace, ids[next]);
        found += entry.has_value() ? 1 : 0;
        benchmark::DoNotOptimize(entry);
        next = (next + 1) % ids.size();
    }
    state.counters["found_share"] =
        static_cast<double>(found) / static_cast<double>(state.iterations());
    state.counters["max_reads"] = std::bit_width(kEntries); // floor(log2 n) + 1
}

void BM_IndexLookup_InMemory(benchmark::State& state) {
    std::uint64_t reads = 0;
    auto reader = QraReader::from_source(std::make_unique<CountingSource>(archive_bytes(), reads));
    if (!reader) {
        state.SkipWithError("the archive does not open");
        return;
    }
    reads = 0;
    run_lookups(state, *reader);
    state.counters["reads_per_lookup"] =
        static_cast<double>(reads) / static_cast<double>(state.iterations());
}

// The same archive as a file in the page cache: every read is a pread.
void BM_IndexLookup_File(benchmark::State& state) {
    std::string path = "/tmp/quellmar-index-lookup-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    const auto& bytes = archive_bytes();
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    auto reader = QraReader::open(path);
    ::unlink(path.c_str());
    if (!written || !reader) {
        state.SkipWithError("the archive file cannot be written or opened");
        return;
    }
    run_lookups(state, *reader);
}

BENCHMARK(BM_IndexLookup_InMemory);
BENCHMARK(BM_IndexLookup_File);

} // namespace
