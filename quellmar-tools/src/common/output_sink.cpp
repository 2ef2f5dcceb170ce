// SPDX-License-Identifier: MIT
#include "common/output_sink.hpp"

#include "common/status_line.hpp"
#include "quellmar/platform/write_all.hpp"

#include <optional>
#include <unistd.h>

namespace quellmar::tools {

// flush_threshold_ is computed from on_terminal_, which must therefore stay declared before it:
// members are initialized in declaration order.
OutputSink::OutputSink(int fd, FailureHandler on_failure)
    : fd_(fd), on_terminal_(::isatty(fd) == 1),
      flush_threshold_(on_terminal_ ? 1 : kFlushThreshold), on_failure_(on_failure) {}

void OutputSink::drain() {
    if (failure_errno_ == 0 && buffer_.size() > 0) {
        tl::expected<void, platform::IoError> written;
        {
            // The inner block ends the gap before on_failure_ runs. stop_on_failed_output calls
            // status_line::retire(), which locks the mutex that the gap holds, so a gap still
            // alive there would deadlock.
            std::optional<status_line::Gap> gap;
            if (on_terminal_)
                gap.emplace();
            written = platform::write_all(fd_, {buffer_.data(), buffer_.size()});
        }
        if (!written) {
            failure_errno_ = written.error().raw_os_error();
            if (on_failure_ != nullptr)
                on_failure_(written.error());
        }
    }
    // Cleared after a failure too, so that dropped output does not pile up in memory.
    buffer_.clear();
}

tl::expected<void, platform::IoError> OutputSink::flush() {
    drain();
    if (failure_errno_ != 0)
        return tl::unexpected(platform::IoError::from_errno(failure_errno_));
    return {};
}

} // namespace quellmar::tools
