// SPDX-License-Identifier: MIT
#include "quellmar/platform/descriptor_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quellmar::platform {

DescriptorReserve::DescriptorReserve() {
    // A pipe: two descriptors from one call, with nothing in the file system to depend on.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    fds_[0].reset(fds[0]);
    fds_[1].reset(fds[1]);
}

DescriptorReserve::~DescriptorReserve() {
    release();
}

void DescriptorReserve::release() {
    for (UniqueFd& fd : fds_)
        fd.reset();
}

} // namespace quellmar::platform
