// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/platform/file.hpp"

namespace quellmar::platform {

// Two file descriptors held back while a caller opens files until none may be left, to be
// given back the moment it runs out: what runs after that, the clean-up and the failure report,
// must not fail for want of a descriptor (a sanitizer's runtime, for one, needs two to check a
// call through a vtable).
class DescriptorReserve {
public:
    // Holds two descriptors when they can be had, none otherwise.
    DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    ~DescriptorReserve();

    // Gives the descriptors back; later calls do nothing.
    void release();

private:
    UniqueFd fds_[2];
};

} // namespace quellmar::platform
