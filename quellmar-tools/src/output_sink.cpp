/*
 * Empties the sink's buffer into its descriptor and keeps the first error for flush.
 */
#include "output_sink.hpp"

#include "quellmar/platform/write_all.hpp"

namespace quellmar::tools {

void OutputSink::drain() {
    if (failure_errno_ == 0) {
        if (auto written = platform::write_all(fd_, {buffer_.data(), buffer_.size()}); !written) {
            failure_errno_ = written.error().raw_os_error();
            if (on_failure_ != nullptr)
                on_failure_(written.error());
        }
    }
    // Cleared after a failure too, or dropped output would pile up in memory.
    buffer_.clear();
}

tl::expected<void, platform::IoError> OutputSink::flush() {
    drain();
    if (failure_errno_ != 0)
        return tl::unexpected(platform::IoError::from_errno(failure_errno_));
    return {};
}

} // namespace quellmar::tools
