// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/utils.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quellmar::test_support {

struct SourceRead {
    std::uint64_t offset = 0;
    std::size_t size = 0;

    friend bool operator==(const SourceRead&, const SourceRead&) = default;
};

// The contents of a MemorySource and a log of what was asked of it. Shared with the test, so
// that it can be inspected, or the bytes changed, after the source has been handed over. The
// log is kept under a lock, since a reader may be read from several threads at once; the test
// inspects it once those threads are done.
struct MemorySourceState {
    std::vector<std::uint8_t> bytes;
    std::optional<platform::IoError> length_error; // returned by every length query
    std::optional<platform::IoError> read_error;   // returned by every read
    // Every read of more bytes than this fails with an I/O error; shorter ones succeed.
    std::optional<std::size_t> longest_read;

    std::size_t length_queries = 0;
    std::vector<SourceRead> reads; // every read asked for, failed ones included
    bool released = false;         // the source has been destroyed
    std::mutex log_mutex;          // guards length_queries and reads
};

// An in-memory source that behaves like a file: a read past the end fails with
// "failed to fill whole buffer".
class MemorySource final : public dat::FileExtPolyfill {
public:
    explicit MemorySource(std::shared_ptr<MemorySourceState> state) : state_(std::move(state)) {}
    MemorySource(const MemorySource&) = delete;
    MemorySource& operator=(const MemorySource&) = delete;
    ~MemorySource() override { state_->released = true; }

    [[nodiscard]] tl::expected<std::uint64_t, platform::IoError> len_compat() const override;
    [[nodiscard]] tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override;

private:
    std::shared_ptr<MemorySourceState> state_;
};

// A source over `bytes` and the state it shares with the caller:
//   auto [source, state] = memory_source(archive.build());
std::pair<std::unique_ptr<MemorySource>, std::shared_ptr<MemorySourceState>>
memory_source(std::vector<std::uint8_t> bytes);

// Opens an archive held in memory.
[[nodiscard]] dat::DatResult<dat::QraReader> open_in_memory(std::vector<std::uint8_t> bytes);

} // namespace quellmar::test_support
