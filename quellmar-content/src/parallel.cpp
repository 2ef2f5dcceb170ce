#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

namespace quellmar::content {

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

void for_each_in_parallel(std::size_t count, unsigned jobs,
                          const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const std::function<void()> worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            work(i);
    };
    std::vector<std::jthread> helpers;
    start_threads(helpers, std::min<std::size_t>(jobs, count) - (count > 0 ? 1 : 0), worker);
    worker();
}

} // namespace quellmar::content
