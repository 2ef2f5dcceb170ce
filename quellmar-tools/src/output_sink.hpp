#pragma once

#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "quellmar/platform/io_error.hpp"

namespace quellmar::tools {

// Buffered writing to a file descriptor. The first failed write is remembered, later output is
// dropped, and flush() reports the failure, so that a run whose output was lost cannot end
// in success.
class OutputSink {
public:
    explicit OutputSink(int fd) : fd_(fd) {}
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    template <typename... Args> void print(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        if (buffer_.size() >= kFlushThreshold) drain();
    }

    // Writes out what is buffered; the error of the first write that failed, if any.
    tl::expected<void, platform::IoError> flush();

private:
    static constexpr std::size_t kFlushThreshold = 64 * 1024;

    void drain();

    int fd_;
    fmt::memory_buffer buffer_;
    int failure_errno_ = 0;
};

} // namespace quellmar::tools
