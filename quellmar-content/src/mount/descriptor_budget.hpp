// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/descriptor_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quellmar::content {

// Descriptors that a run needs besides its archives: its standard streams, the directory
// listing, a small reserve, whatever its libraries open and the files that a verb writes.
inline constexpr std::uint64_t kDescriptorHeadroom = 64;

// The most descriptors that a pool leaves free for the archives being opened (a mount opens
// up to 256 ahead of the one it takes) and the rest of the run.
inline constexpr std::uint64_t kMostLeftBesideThePool = 1024;

// How many of a mount's archives keep their file open. When `archives`, with the `elsewhere`
// archives that the run holds open besides them, fit under `limit` (by default the
// process's open-file limit) with the headroom to spare, every one of them stays open: no
// pool. Otherwise they share a pool that holds the descriptors still free after the headroom
// but a quarter of them, at most kMostLeftBesideThePool, which are left to the archives
// being opened and to the rest of the run. A lookup walks the archives in mount order, so
// every file that stays open is one reopening fewer per walk.
[[nodiscard]] std::shared_ptr<dat::DescriptorPool>
descriptor_pool_for(std::size_t archives, std::size_t elsewhere,
                    std::optional<std::uint64_t> limit);

// The pool for a mount that ran out of descriptors with `open` archives open: half of them
// stay open, since the plan did not know what else holds descriptors.
[[nodiscard]] std::shared_ptr<dat::DescriptorPool> pool_after_running_out(std::size_t open);

// Opens the archive at `path` as one of `pool`'s. When no descriptor is left, the pool gives
// its own back one at a time until the file opens or the pool holds none.
[[nodiscard]] dat::DatResult<dat::QraReader>
open_in_pool(const std::string& path, const std::shared_ptr<dat::DescriptorPool>& pool);

} // namespace quellmar::content
