// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/platform/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quellmar::dat {

// The stored payloads of a run of index entries, read from the file together when they lie
// close together: one read then serves every entry whose payload lies in the window, instead
// of one read each. Archives that a packer writes hold their payloads in index order, and
// archives that share payloads point many entries at the same bytes; either way a check of
// every entry makes a few large reads where it made millions of small ones, and the kernel
// copies each byte once instead of once for every entry that names it.
//
// It only changes where the bytes come from: an entry that the window cannot serve (its
// neighbours lie far apart, the window's read failed, its memory could not be had) is read
// alone, so that whatever goes wrong is found and worded as before.
class PayloadWindow {
public:
    // The most file bytes that one window holds.
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

    // Forgets what it holds: the next payload comes from another archive, or another check.
    void reset();

    // The stored payload of `entry`, whose range lies inside `archive`'s file: from the window
    // when it holds it, else from a window read for it and for the entries that follow it in
    // the index (`following`, whole 60-byte records, of which it looks at those that one
    // window could serve). Empty when the entry is to be read alone.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>>
    payload(const QraReader& archive, const QraEntry& entry,
            std::span<const std::uint8_t> following);

private:
    // Reads a window for `entry` and the entries after it when they fill at least half of it.
    bool load(const QraReader& archive, const QraEntry& entry,
              std::span<const std::uint8_t> following);

    platform::ByteBuffer buffer_;
    std::uint64_t begin_ = 0; // the file bytes [begin_, end_) that the window holds
    std::uint64_t end_ = 0;
    // Entries still to be read alone: those that the last window not read would have served.
    std::size_t alone_ = 0;
};

} // namespace quellmar::dat
