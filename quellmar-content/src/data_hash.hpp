#pragma once

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"

#include <cstdint>
#include <tl/expected.hpp>

namespace quellmar::content {

// The 64-bit XXH3 hash of an entry's data as the client reads it (decompressed), or the
// reader's error: two copies with equal sizes and equal hashes count as the same data.
[[nodiscard]] tl::expected<std::uint64_t, dat::DatError> data_hash(const MountedArchive& archive,
                                                                   const dat::QraEntry& entry);

} // namespace quellmar::content
