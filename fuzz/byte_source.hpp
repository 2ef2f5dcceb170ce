// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/utils.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

namespace quellmar::fuzz {

// A whole archive held in memory and read like a file: a read that runs past the end fails
// with "failed to fill whole buffer". The bytes are viewed, not copied, so that AddressSanitizer
// sees every read beyond the fuzzer's input.
class ByteSource final : public dat::FileExtPolyfill {
public:
    explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] tl::expected<std::uint64_t, platform::IoError> len_compat() const override {
        return bytes_.size();
    }

    [[nodiscard]] tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override {
        if (buffer.empty())
            return {};
        if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
            return tl::unexpected(platform::IoError::unexpected_eof());
        const auto from = bytes_.subspan(static_cast<std::size_t>(offset), buffer.size());
        std::copy(from.begin(), from.end(), buffer.begin());
        return {};
    }

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace quellmar::fuzz
