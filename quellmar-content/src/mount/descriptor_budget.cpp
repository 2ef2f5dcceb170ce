// SPDX-License-Identifier: MIT
#include "mount/descriptor_budget.hpp"

#include "quellmar/platform/open_file_limit.hpp"

#include <algorithm>

namespace quellmar::content {

// Sizes the descriptor pool that archives share and opens archives within it. descriptor_pool_for
// plans ahead and returns null when all of them fit; pool_after_running_out makes a pool when that
// plan fell short, and open_in_pool closes pooled files until the new one opens.
std::shared_ptr<dat::DescriptorPool> descriptor_pool_for(std::size_t archives,
                                                         std::size_t elsewhere,
                                                         std::optional<std::uint64_t> limit) {
    if (!limit)
        limit = platform::open_file_limit();
    const std::uint64_t wanted = std::uint64_t{archives} + elsewhere + kDescriptorHeadroom;
    if (!limit || wanted <= *limit)
        return nullptr;
    // Counted only here, once a mount is known not to fit: listing the descriptors costs a
    // directory read.
    const std::uint64_t in_use =
        platform::open_descriptor_count().value_or(elsewhere) + kDescriptorHeadroom;
    // With a limit of 1024 and in_use at 200, 824 are free and the pool gets 824 - 206 = 618. A
    // limit below in_use gives 0 instead of wrapping around.
    const std::uint64_t free = *limit > in_use ? *limit - in_use : 0;
    return std::make_shared<dat::DescriptorPool>(
        static_cast<std::size_t>(free - std::min(free / 4, kMostLeftBesideThePool)));
}

std::shared_ptr<dat::DescriptorPool> pool_after_running_out(std::size_t open) {
    return std::make_shared<dat::DescriptorPool>(open / 2);
}

dat::DatResult<dat::QraReader> open_in_pool(const std::string& path,
                                            const std::shared_ptr<dat::DescriptorPool>& pool) {
    while (true) {
        auto reader = dat::QraReader::open(path);
        if (reader) {
            if (auto shared = reader->share_descriptors(pool, path); !shared)
                return tl::unexpected(std::move(shared.error()));
            return reader;
        }
        // Each retry costs the pool one file, so the loop ends.
        if (!reader.error().is_out_of_file_descriptors() || !pool->close_one())
            return reader;
    }
}

} // namespace quellmar::content
