// SPDX-License-Identifier: MIT
#pragma once

// Makes the system refuse new threads for a scope, as a process limit or a pids cgroup would:
// the default stack of a new thread becomes larger than any address space can map, so
// pthread_create fails with EAGAIN and std::thread throws std::system_error. Works for any
// user and under the sanitizers, unlike RLIMIT_NPROC, which does not bind root.

#include <cstddef>
#include <pthread.h>
#include <stdexcept>

namespace quellmar::content::testing_fixture {

class ScopedThreadRefusal {
public:
    ScopedThreadRefusal() {
        if (pthread_getattr_default_np(&saved_) != 0)
            throw std::runtime_error("pthread_getattr_default_np");
        pthread_attr_t refusing;
        if (pthread_getattr_default_np(&refusing) != 0)
            throw std::runtime_error("pthread_getattr_default_np");
        constexpr std::size_t kUnmappableStack = std::size_t{1} << 46; // 64 TiB
        const bool refused = pthread_attr_setstacksize(&refusing, kUnmappableStack) == 0 &&
                             pthread_setattr_default_np(&refusing) == 0;
        pthread_attr_destroy(&refusing);
        if (!refused)
            throw std::runtime_error("pthread_setattr_default_np");
    }
    ScopedThreadRefusal(const ScopedThreadRefusal&) = delete;
    ScopedThreadRefusal& operator=(const ScopedThreadRefusal&) = delete;
    ~ScopedThreadRefusal() {
        (void)pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_{};
};

} // namespace quellmar::content::testing_fixture
