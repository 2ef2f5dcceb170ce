// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::tools {

// The copy of a key that the client reads: the archive (an index into the mounted archives)
// and its index entry.
struct ServedCopy {
    std::size_t archive = 0;
    dat::QraEntry entry;
    // The lookup failed in some archive, where the layered resolver may then claim the key:
    // the copy's data is then only the resolver's to give (served_bytes).
    bool lookup_failed = false;
};

// The copy that served_bytes reads, found the same way and with the same reports and errors,
// without reading its data: for a caller that reads it a window at a time.
[[nodiscard]] tl::expected<std::optional<ServedCopy>, platform::ErrorChain>
served_copy(const content::MountedContent& repository,
            const std::vector<content::MountedArchive>& archives,
            const content::OwnedResourceKey& key, const std::optional<std::string>& from);

// The error of a copy of `key` in `archive` whose data cannot be read.
[[nodiscard]] platform::ErrorChain unreadable_copy(const content::MountedArchive& archive,
                                                   const content::OwnedResourceKey& key,
                                                   const dat::DatError& error);

// The bytes of a key and the archive (an index into the mounted archives) they come from.
struct ServedBytes {
    std::size_t archive = 0;
    platform::ByteBuffer data;
};

// The bytes of `key` that the client reads, or with `from` those of the copy in the archive of
// that name even when it is shadowed; with `raw` the stored payload, not decompressed. When no
// archive (or not the one named) holds the key, that is reported on standard error and the
// result is empty: the verb ends with status 3. An archive named by no mounted one, and a
// payload that cannot be read, are errors.
[[nodiscard]] tl::expected<std::optional<ServedBytes>, platform::ErrorChain> served_bytes(
    const content::MountedContent& repository, const std::vector<content::MountedArchive>& archives,
    const content::OwnedResourceKey& key, const std::optional<std::string>& from, bool raw);

} // namespace quellmar::tools
