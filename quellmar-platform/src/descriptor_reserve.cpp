// SPDX-License-Identifier: MIT
#include "quellmar/platform/descriptor_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quellmar::platform {

DescriptorReserve::DescriptorReserve() {
    // A pipe: two descriptors from one call, with nothing in the file system to depend on.
    if (::pipe2(fds_, O_CLOEXEC) != 0)
        fds_[0] = fds_[1] = -1;
}

DescriptorReserve::~DescriptorReserve() {
    release();
}

void DescriptorReserve::release() {
    for (int& fd : fds_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace quellmar::platform
