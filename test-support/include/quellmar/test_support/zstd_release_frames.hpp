// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/test_support/qra_builder.hpp"

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::test_support {

// The frame format of zstd 0.`format` for the legacy formats, 0 for the current one.
constexpr unsigned kCurrentZstdFormat = 0;

// One frame written by a real zstd release: Huffman-coded literals and FSE-coded sequences,
// unlike the raw blocks that a test can write by hand.
struct ZstdReleaseFrame {
    unsigned format = kCurrentZstdFormat;
    Bytes frame;
};

// The frames that the zstd source package keeps in tests/legacy.c: the same text compressed by
// zstd 0.4, 0.5, 0.6, 0.7 and 0.8 (the current format), in that order.
struct ZstdReleaseFrames {
    std::vector<ZstdReleaseFrame> frames;
    std::string text; // what each frame decodes to
};

// Reads them from an unpacked zstd source package; the error says what is missing or
// malformed.
[[nodiscard]] tl::expected<ZstdReleaseFrames, std::string>
read_zstd_release_frames(const std::filesystem::path& zstd_source_dir);

} // namespace quellmar::test_support
