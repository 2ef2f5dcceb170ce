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
