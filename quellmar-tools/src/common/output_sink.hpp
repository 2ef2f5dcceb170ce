// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/io_error.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <string_view>
#include <tl/expected.hpp>

namespace quellmar::tools {

// Buffered writing to a file descriptor. The first failed write is remembered, later output is
// dropped, and flush() reports the failure, so that a run whose output was lost cannot end
// in success. A program whose output can be long may also be told of the failure at once,
// to stop instead of working on for nobody. On a terminal every piece of output is written at
// once, so that a person sees each line as it is made, and steps around the progress line.
class OutputSink {
public:
    using FailureHandler = void (*)(const platform::IoError& error);

    explicit OutputSink(int fd, FailureHandler on_failure = nullptr);
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    template <typename... Args> void print(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(fmt::appender(buffer_), format, std::forward<Args>(args)...);
        appended();
    }

    // The same with a format compiled ahead of time (FMT_COMPILE), for a line written once per
    // row: no format string is parsed at run time, and the line is sized first and written
    // straight into the buffer.
    template <typename CompiledFormat, typename... Args>
    void print_compiled(const CompiledFormat& format, const Args&... args) {
        const std::size_t start = buffer_.size();
        buffer_.resize(start + fmt::formatted_size(format, args...));
        fmt::format_to(buffer_.data() + start, format, args...);
        appended();
    }

    // Bytes formatted by the caller, as they are.
    void write(std::string_view bytes) {
        buffer_.append(bytes.data(), bytes.data() + bytes.size());
        appended();
    }

    // Room for `bytes` bytes at the end of the buffer, for a caller that writes a piece in
    // place instead of copying it in; commit(end) keeps what was written up to `end`, which
    // must come before any other output.
    [[nodiscard]] char* reserve(std::size_t bytes) {
        const std::size_t start = buffer_.size();
        buffer_.resize(start + bytes);
        return buffer_.data() + start;
    }
    void commit(const char* end) {
        buffer_.resize(static_cast<std::size_t>(end - buffer_.data()));
        appended();
    }

    // From now on a failed write is only remembered, for a caller that has a failure of its
    // own to report after the output.
    void forget_failure_handler() { on_failure_ = nullptr; }

    // Writes out what is buffered; the error of the first write that failed, if any.
    [[nodiscard]] tl::expected<void, platform::IoError> flush();

private:
    static constexpr std::size_t kFlushThreshold = 64 * 1024;

    void appended() {
        if (buffer_.size() >= flush_threshold_)
            drain();
    }
    void drain();

    int fd_;
    bool on_terminal_;
    std::size_t flush_threshold_; // 1 on a terminal
    FailureHandler on_failure_;
    fmt::memory_buffer buffer_;
    int failure_errno_ = 0;
};

} // namespace quellmar::tools
