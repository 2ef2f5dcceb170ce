// SPDX-License-Identifier: MIT
#include "quellmar/dat/descriptor_pool.hpp"

#include <algorithm>
#include <new>

namespace quellmar::dat {

using platform::File;
using platform::IoError;

DescriptorPool::DescriptorPool(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
    for (std::vector<Member*>& list : open_)
        list.reserve(capacity_);
}

DescriptorPool::~DescriptorPool() = default;

std::size_t DescriptorPool::open_files() const {
    const std::lock_guard lock(mutex_);
    return open_files_locked();
}

std::size_t DescriptorPool::open_files_locked() const {
    std::size_t open = 0;
    for (const std::vector<Member*>& list : open_)
        open += list.size();
    return open;
}

void DescriptorPool::add(Member& member, std::shared_ptr<const File> file, std::size_t list_index) {
    while (open_files_locked() >= capacity_ && close_one_locked()) {
    }
    member.file = std::move(file);
    member.list = list_index;
    std::vector<Member*>& list = open_[list_index];
    member.slot = list.size();
    // Never past the capacity reserved: nothing allocates here.
    list.push_back(&member);
}

void DescriptorPool::remove(Member& member) {
    std::vector<Member*>& list = open_[member.list];
    Member* last = list.back();
    list[member.slot] = last;
    last->slot = member.slot;
    list.pop_back();
    // A read on another thread that still holds the file keeps it open until it is done.
    member.file.reset();
}

bool DescriptorPool::close_one_locked() {
    const auto list =
        std::find_if(open_.begin(), open_.end(),
                     [](const std::vector<Member*>& members) { return !members.empty(); });
    if (list == open_.end())
        return false;
    // xorshift64: cheap, and the same sequence in every run.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    remove(*(*list)[random_ % list->size()]);
    return true;
}

bool DescriptorPool::close_one() {
    const std::lock_guard lock(mutex_);
    return close_one_locked();
}

void DescriptorPool::adopt(Member& member, std::shared_ptr<const File> file, Prospect prospect) {
    const std::lock_guard lock(mutex_);
    if (member.file)
        remove(member);
    add(member, std::move(file), prospect == Prospect::spare ? kSpare : kUnread);
}

tl::expected<File, IoError> DescriptorPool::reopen(const std::string& path,
                                                   const platform::FileIdentity& identity) {
    while (true) {
        auto file = File::open_read_only(path);
        if (file) {
            if (file->identity() != identity)
                return tl::unexpected(IoError::file_changed());
            return file;
        }
        // Descriptors that other parts of the run hold count against the same limit: the
        // pool gives back its own until the file opens or it holds none.
        if (!file.error().is_out_of_file_descriptors() || !close_one_locked())
            return tl::unexpected(file.error());
    }
}

tl::expected<std::shared_ptr<const File>, IoError>
DescriptorPool::file_of(Member& member, const std::string& path,
                        const platform::FileIdentity& identity) {
    const std::lock_guard lock(mutex_);
    if (member.file) {
        if (member.list != kRead) {
            auto file = member.file;
            remove(member);
            add(member, std::move(file), kRead);
        }
        return member.file;
    }
    // Made room for first, so that the pool stays within its capacity while it opens.
    if (open_files_locked() >= capacity_)
        close_one_locked();
    auto reopened = reopen(path, identity);
    if (!reopened)
        return tl::unexpected(reopened.error());
    std::shared_ptr<const File> file;
    try {
        file = std::make_shared<const File>(std::move(*reopened));
    } catch (const std::bad_alloc&) {
        return tl::unexpected(IoError::out_of_memory());
    }
    add(member, file, kRead);
    return file;
}

std::shared_ptr<const File> DescriptorPool::open_file_of(const Member& member) {
    const std::lock_guard lock(mutex_);
    return member.file;
}

void DescriptorPool::leave(Member& member) {
    const std::lock_guard lock(mutex_);
    if (member.file)
        remove(member);
}

} // namespace quellmar::dat
