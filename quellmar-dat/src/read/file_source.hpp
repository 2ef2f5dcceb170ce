// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/file.hpp"

#include <utility>

namespace quellmar::dat {

// An open file as a FileExtPolyfill: length from the status taken at opening, reads with
// pread.
class FileSource final : public FileExtPolyfill {
public:
    explicit FileSource(platform::File file) : file_(std::move(file)) {}

    [[nodiscard]] tl::expected<std::uint64_t, platform::IoError> len_compat() const override {
        return file_.length();
    }
    [[nodiscard]] tl::expected<void, platform::IoError>
    read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override {
        return file_.read_exact_at(buffer, offset);
    }
    [[nodiscard]] bool read_exact_at_if_cached(std::span<std::uint8_t> buffer,
                                               std::uint64_t offset) const override {
        return file_.read_exact_at_if_cached(buffer, offset);
    }
    void will_need(std::uint64_t offset, std::uint64_t length) const override {
        file_.will_need(offset, length);
    }
    [[nodiscard]] std::uint64_t copy_to(platform::OutputFile& out, std::uint64_t offset,
                                        std::uint64_t length) const override {
        return out.append_copy_of(file_, offset, length);
    }

    // The open file, for a caller that moves it elsewhere: the source reads nothing after.
    [[nodiscard]] platform::File& file() { return file_; }

private:
    platform::File file_;
};

} // namespace quellmar::dat
