// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/output_file.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

namespace quellmar::tools {

// The whole of a regular file; "failed to read {path}: {reason}" otherwise.
[[nodiscard]] tl::expected<platform::ByteBuffer, platform::ErrorChain>
read_whole_file(const std::filesystem::path& path);

// Refuses, before the run reads anything, a target that write_replacing would refuse as one of
// `inputs`: "refusing to write {path}: it is {called}".
[[nodiscard]] tl::expected<void, platform::ErrorChain>
check_replacing(const std::filesystem::path& path, std::span<const platform::RunInput> inputs);

// The file at `path`, opened as write_replacing opens it, for a caller that writes it a piece
// at a time and then commits it: "failed to create {path}: {reason}", or the refusal.
[[nodiscard]] tl::expected<platform::OutputFile, platform::ErrorChain>
open_replacing(const std::filesystem::path& path, std::span<const platform::RunInput> inputs);

// Writes `bytes` as the file at `path` as platform::OutputFile writes a file that streams: a
// regular file through a temporary file beside it, so that a write that fails leaves the
// earlier file as it was; a FIFO or a device in place. A target that is one of `inputs` is
// refused.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
write_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                std::span<const platform::RunInput> inputs);

// Whether `-o` names standard output: "-", as for zstd, tar and curl. A verb whose output can
// stream (cat, table build) writes it there; an archive cannot.
[[nodiscard]] inline bool names_standard_output(const std::filesystem::path& target) {
    return target.native() == "-";
}

// Refuses a target of a verb that writes an archive and its summary on standard output when the
// target is standard output: "-", since an archive's header is written last and so it cannot
// stream, or standard output itself (-o /dev/stdout), since the summary would land inside what
// was written.
[[nodiscard]] tl::expected<void, platform::ErrorChain>
refuse_standard_output(const std::filesystem::path& target);

} // namespace quellmar::tools
