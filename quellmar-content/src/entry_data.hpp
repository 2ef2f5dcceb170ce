// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/dat/archive.hpp"

namespace quellmar::content {

// The data of `entry` as the client reads it, for a comparison. Memory that cannot be had
// says nothing about the entry, so it is thrown as std::bad_alloc, which fails the whole
// comparison, instead of being returned as the entry's error, which would call it unreadable.
[[nodiscard]] dat::DatResult<platform::ByteBuffer> read_data_or_throw(const MountedArchive& archive,
                                                                      const dat::QraEntry& entry);
// The same for the stored payload, not decompressed.
[[nodiscard]] dat::DatResult<platform::ByteBuffer>
read_payload_or_throw(const MountedArchive& archive, const dat::QraEntry& entry);

} // namespace quellmar::content
