// SPDX-License-Identifier: MIT
#include "quellmar/dat/descriptor_pool.hpp"

#include <algorithm>
#include <new>

namespace quellmar::dat {

using platform::File;
using platform::IoError;

DescriptorPool::DescriptorPool(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
    unread_.reserve(capacity_);
    read_.reserve(capacity_);
}

DescriptorPool::~DescriptorPool() = default;

std::size_t DescriptorPool::open_files() const {
    const std::lock_guard lock(mutex_);
    return unread_.size() + read_.size();
}

void DescriptorPool::add(Member& member, std::shared_ptr<const File> file, bool read) {
    while (unread_.size() + read_.size() >= capacity_ && close_one_locked()) {
    }
    member.file = std::move(file);
    member.read = read;
    std::vector<Member*>& list = list_of(member);
    member.slot = list.size();
    // Never past the capacity reserved: nothing allocates here.
    list.push_back(&member);
}

void DescriptorPool::remove(Member& member) {
    std::vector<Member*>& list = list_of(member);
    Member* last = list.back();
    list[member.slot] = last;
    last->slot = member.slot;
    list.pop_back();
    // A read on another thread that still holds the file keeps it open until it is done.
    member.file.reset();
}

bool DescriptorPool::close_one_locked() {
    std::vector<Member*>& list = unread_.empty() ? read_ : unread_;
    if (list.empty())
        return false;
    // xorshift64: cheap, and the same sequence in every run.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    remove(*list[random_ % list.size()]);
    return true;
}

bool DescriptorPool::close_one() {
    const std::lock_guard lock(mutex_);
    return close_one_locked();
}

void DescriptorPool::adopt(Member& member, std::shared_ptr<const File> file) {
    const std::lock_guard lock(mutex_);
    if (member.file)
        remove(member);
    add(member, std::move(file), false);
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
        if (!member.read) {
            auto file = member.file;
            remove(member);
            add(member, std::move(file), true);
        }
        return member.file;
    }
    // Made room for first, so that the pool stays within its capacity while it opens.
    if (unread_.size() + read_.size() >= capacity_)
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
    add(member, file, true);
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
