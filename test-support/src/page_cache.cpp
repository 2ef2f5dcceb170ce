// SPDX-License-Identifier: MIT
#include "quellmar/test_support/page_cache.hpp"

#include "quellmar/platform/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace quellmar::test_support {

namespace {

std::uint64_t page_size() {
    return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

// True only if every page that the range touches is resident; a file that cannot be opened, mapped
// or queried counts as not cached.
bool in_page_cache(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // An empty range cannot be mapped, so it holds for any file that opens.
    if (file.get() < 0 || length == 0)
        return file.get() >= 0;
    const std::uint64_t page = page_size();
    // mmap takes only page-aligned offsets. With pages of 4096, offset 5000 and length 100 map
    // 1004 bytes from 4096.
    const std::uint64_t first = offset / page * page;
    const std::uint64_t mapped = offset + length - first;
    void* map =
        ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, file.get(), static_cast<off_t>(first));
    if (map == MAP_FAILED)
        return false;
    // mincore fills one byte for each page, a partly mapped last page included.
    std::vector<unsigned char> resident((mapped + page - 1) / page);
    const bool known = ::mincore(map, mapped, resident.data()) == 0;
    ::munmap(map, mapped);
    if (!known)
        return false;
    // Only the lowest bit tells whether the page is resident.
    for (const unsigned char flags : resident)
        if ((flags & 1) == 0)
            return false;
    return true;
}

bool evict_from_page_cache(const std::filesystem::path& path) {
    {
        const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Dirty pages are not dropped, so they are written out first. A length of 0 reaches to the
        // end of the file.
        if (file.get() < 0 || ::fdatasync(file.get()) != 0 ||
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED) != 0)
            return false;
    }
    // The first page is the one that every reader asks for first.
    return !in_page_cache(path, 0, 1);
}

} // namespace quellmar::test_support
