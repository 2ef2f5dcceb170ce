// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/descriptor_pool.hpp"
#include "quellmar/dat/utils.hpp"
#include "read/file_source.hpp"

#include <memory>
#include <string>

namespace quellmar::dat {

// An archive's file as one of a DescriptorPool's: open while the pool keeps it, reopened by
// its path and checked against the identity taken at the first opening when it was closed.
// So every read that succeeds reads the file first opened: one found replaced or changed fails
// the read instead. The length is the one of that first opening, as for a FileSource.
class PooledFileSource final : public FileExtPolyfill {
public:
    // The source does not hold a file until adopt() gives it the one opened first.
    PooledFileSource(std::string path, const platform::FileIdentity& identity,
                     std::shared_ptr<DescriptorPool> pool)
        : path_(std::move(path)), identity_(identity), pool_(std::move(pool)) {}
    PooledFileSource(const PooledFileSource&) = delete;
    PooledFileSource& operator=(const PooledFileSource&) = delete;
    ~PooledFileSource() override;

    // Makes `file`, the file opened first, the source's open file in the pool.
    void adopt(std::shared_ptr<const platform::File> file, DescriptorPool::Prospect prospect) const;

    [[nodiscard]] tl::expected<std::uint64_t, platform::IoError> len_compat() const override {
        return identity_.size;
    }
    [[nodiscard]] tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override;
    [[nodiscard]] DatResult<void> read_exact_at(std::span<std::uint8_t> buffer,
                                                std::uint64_t offset) const override;
    // A hint for a file that is open now; a closed file is not reopened for a hint.
    void will_need(std::uint64_t offset, std::uint64_t length) const override;

private:
    std::string path_;
    platform::FileIdentity identity_;
    std::shared_ptr<DescriptorPool> pool_;
    mutable DescriptorPool::Member member_;
};

} // namespace quellmar::dat
