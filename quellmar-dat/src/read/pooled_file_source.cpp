// SPDX-License-Identifier: MIT
#include "read/pooled_file_source.hpp"

namespace quellmar::dat {

// `pool_` and `member_` are destroyed only after this body has run, so the pool is still there to
// be told.
PooledFileSource::~PooledFileSource() {
    pool_->leave(member_);
}

void PooledFileSource::adopt(std::shared_ptr<const platform::File> file,
                             DescriptorPool::Prospect prospect) const {
    pool_->adopt(member_, std::move(file), prospect);
}

tl::expected<void, platform::IoError>
PooledFileSource::read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const {
    auto file = pool_->file_of(member_, path_, identity_);
    if (!file)
        return tl::unexpected(file.error());
    return (*file)->read_exact_at(buffer, offset);
}

DatResult<void> PooledFileSource::read_exact_at(std::span<std::uint8_t> buffer,
                                                std::uint64_t offset) const {
    // A failure to get the file is worded with its path, while a failed read is passed on without
    // it; read_exact_at_compat returns both as plain I/O errors.
    auto file = pool_->file_of(member_, path_, identity_);
    if (!file)
        return tl::unexpected(DatError::path_error(path_, file.error()));
    if (auto read = (*file)->read_exact_at(buffer, offset); !read)
        return tl::unexpected(DatError(read.error()));
    return {};
}

void PooledFileSource::will_need(std::uint64_t offset, std::uint64_t length) const {
    // The lookup gets neither path nor identity, so there is nothing to reopen the file with; when
    // none is open, the hint is dropped.
    if (const auto file = pool_->open_file_of(member_))
        file->will_need(offset, length);
}

} // namespace quellmar::dat
