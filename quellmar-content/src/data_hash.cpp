/*
 * Reads an entry's data through its archive's reader and hashes the bytes; any read error, running
 * out of memory included, is returned instead.
 */
#include "data_hash.hpp"

#include <xxhash.h>

namespace quellmar::content {

tl::expected<std::uint64_t, dat::DatError> data_hash(const MountedArchive& archive,
                                                     const dat::QraEntry& entry) {
    auto data = archive.reader->read_entry_data(entry);
    if (!data)
        return tl::unexpected(std::move(data.error()));
    return XXH3_64bits(data->data(), data->size());
}

} // namespace quellmar::content
