// SPDX-License-Identifier: MIT
#pragma once

// What the tests of the archive writer look at in what it wrote: the entries as the reader
// finds them and what the archive check says of the file.

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_check.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quellmar::dat::testing_fixture {

using Bytes = std::vector<std::uint8_t>;

// `size` bytes from `seed`: text that zstd shrinks, or noise that it cannot.
inline Bytes sample_data(std::uint32_t seed, std::size_t size, bool compressible) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = compressible ? static_cast<std::uint8_t>("emote wave bow "[(i + seed) % 15])
                                : static_cast<std::uint8_t>(random());
    return bytes;
}

inline platform::ByteBuffer buffer_of(const Bytes& bytes) {
    return platform::ByteBuffer::copy_of(bytes);
}

inline Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every finding of the full check, errors and warnings, as text.
inline std::vector<std::string> check_findings(const std::filesystem::path& path) {
    std::vector<std::string> findings;
    auto reader = QraReader::open(path);
    if (!reader)
        return {"cannot open: " + reader.error().text()};
    ArchiveChecker checker;
    auto totals =
        checker.check(*reader, [&](ArchiveFinding&& finding) { findings.push_back(finding.text); });
    if (!totals)
        findings.push_back("check failed: " + totals.error().text());
    return findings;
}

// The names in a folder: what a failed write may have left there.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quellmar::dat::testing_fixture
