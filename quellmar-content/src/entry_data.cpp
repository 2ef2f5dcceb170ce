// SPDX-License-Identifier: MIT
#include "entry_data.hpp"

#include <new>

namespace quellmar::content {

// Both functions read one entry through its archive's reader and split failures in two: exhausted
// memory leaves as an exception, any other error stays in the returned result.
dat::DatResult<platform::ByteBuffer> read_data_or_throw(const MountedArchive& archive,
                                                        const dat::QraEntry& entry) {
    auto data = archive.reader->read_entry_data(entry);
    if (!data && data.error().is_out_of_memory())
        throw std::bad_alloc();
    // Still either bytes or an error, so the caller must check before using it.
    return data;
}

dat::DatResult<platform::ByteBuffer> read_payload_or_throw(const MountedArchive& archive,
                                                           const dat::QraEntry& entry) {
    auto payload = archive.reader->read_entry_payload(entry);
    if (!payload && payload.error().is_out_of_memory())
        throw std::bad_alloc();
    return payload;
}

} // namespace quellmar::content
