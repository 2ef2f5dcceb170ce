#include "quellmar/platform/threads.hpp"

#include <new>
#include <system_error>

namespace quellmar::platform {

void start_threads(std::vector<std::jthread>& threads, std::size_t count,
                   const std::function<void()>& body) {
    try {
        threads.reserve(threads.size() + count);
        for (std::size_t j = 0; j < count; ++j)
            threads.emplace_back(body);
    } catch (const std::system_error&) {
        // RLIMIT_NPROC, a pids cgroup or the system's own limit: go on with fewer.
    } catch (const std::bad_alloc&) {
        // The thread's state could not be allocated: the same.
    }
}

} // namespace quellmar::platform
