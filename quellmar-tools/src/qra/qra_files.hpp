// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::tools {

// The whole of a regular file; "failed to read {path}: {reason}" otherwise.
[[nodiscard]] tl::expected<platform::ByteBuffer, platform::ErrorChain>
read_whole_file(const std::filesystem::path& path);

// Writes `bytes` as the file at `path` through a temporary file beside it, so that a write
// that fails leaves the earlier file as it was.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
write_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Whether both paths name one existing file, by device and inode, so that a link to it counts.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Refuses a target of a verb that writes its summary on standard output when the target is
// standard output itself (-o /dev/stdout): the summary would land inside what was written.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
refuse_standard_output(const std::filesystem::path& target);

} // namespace quellmar::tools
