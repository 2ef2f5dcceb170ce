// SPDX-License-Identifier: MIT
#include "quellmar/test_support/memory_source.hpp"

#include <algorithm>
#include <cerrno>

namespace quellmar::test_support {

tl::expected<std::uint64_t, platform::IoError> MemorySource::len_compat() const {
    {
        // The lock guards the log alone and is released before the answer is worked out.
        const std::lock_guard lock(state_->log_mutex);
        ++state_->length_queries;
    }
    if (state_->length_error)
        return tl::unexpected(*state_->length_error);
    return state_->bytes.size();
}

tl::expected<void, platform::IoError>
MemorySource::read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const {
    {
        const std::lock_guard lock(state_->log_mutex);
        // Logged before any check, so failed and empty reads appear in the log too.
        state_->reads.push_back({offset, buffer.size()});
    }
    // An injected error comes first, even for an empty read.
    if (state_->read_error)
        return tl::unexpected(*state_->read_error);
    // With a limit of 4096, a read of 4096 bytes goes on and one of 4097 fails with EIO.
    if (state_->longest_read && buffer.size() > *state_->longest_read)
        return tl::unexpected(platform::IoError::from_errno(EIO));
    const std::vector<std::uint8_t>& bytes = state_->bytes;
    // An empty read succeeds at any offset, even past the end.
    if (buffer.empty())
        return {};
    // With 10 bytes, a read of 3 at offset 8 finds only 2 left and fails without touching the
    // buffer.
    if (offset > bytes.size() || buffer.size() > bytes.size() - offset)
        return tl::unexpected(platform::IoError::unexpected_eof());
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    std::copy(start, start + static_cast<std::ptrdiff_t>(buffer.size()), buffer.begin());
    return {};
}

// The caller's share of the state keeps it alive and within reach after the source itself has been
// handed on.
std::pair<std::unique_ptr<MemorySource>, std::shared_ptr<MemorySourceState>>
memory_source(std::vector<std::uint8_t> bytes) {
    auto state = std::make_shared<MemorySourceState>();
    state->bytes = std::move(bytes);
    return {std::make_unique<MemorySource>(state), state};
}

dat::DatResult<dat::QraReader> open_in_memory(std::vector<std::uint8_t> bytes) {
    return dat::QraReader::from_source(memory_source(std::move(bytes)).first);
}

} // namespace quellmar::test_support
