#include "output_sink.hpp"

#include <cerrno>
#include <unistd.h>

namespace quellmar::tools {

void OutputSink::drain() {
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0 && failure_errno_ == 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failure_errno_ = errno;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
}

tl::expected<void, platform::IoError> OutputSink::flush() {
    drain();
    if (failure_errno_ != 0)
        return tl::unexpected(platform::IoError::from_errno(failure_errno_));
    return {};
}

} // namespace quellmar::tools
