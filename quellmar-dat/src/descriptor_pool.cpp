#include "quellmar/dat/descriptor_pool.hpp"

#include <algorithm>
#include <new>

namespace quellmar::dat {

using platform::File;
using platform::IoError;

DescriptorPool::DescriptorPool(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

DescriptorPool::~DescriptorPool() = default;

std::size_t DescriptorPool::open_files() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

void DescriptorPool::link_newest(Member& member) {
    member.older = newest_;
    member.newer = nullptr;
    if (newest_ != nullptr)
        newest_->newer = &member;
    newest_ = &member;
    if (oldest_ == nullptr)
        oldest_ = &member;
}

void DescriptorPool::unlink(Member& member) {
    if (member.newer != nullptr)
        member.newer->older = member.older;
    else if (newest_ == &member)
        newest_ = member.older;
    if (member.older != nullptr)
        member.older->newer = member.newer;
    else if (oldest_ == &member)
        oldest_ = member.newer;
    member.newer = member.older = nullptr;
}

bool DescriptorPool::close_oldest_locked() {
    Member* oldest = oldest_;
    if (oldest == nullptr)
        return false;
    unlink(*oldest);
    // A read on another thread that still holds the file keeps it open until it is done.
    oldest->file.reset();
    --open_;
    return true;
}

bool DescriptorPool::close_least_recent() {
    const std::lock_guard lock(mutex_);
    return close_oldest_locked();
}

void DescriptorPool::adopt(Member& member, std::shared_ptr<const File> file) {
    const std::lock_guard lock(mutex_);
    if (member.file) {
        unlink(member);
        --open_;
    }
    while (open_ >= capacity_ && close_oldest_locked()) {
    }
    member.file = std::move(file);
    link_newest(member);
    ++open_;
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
        if (!file.error().is_out_of_file_descriptors() || !close_oldest_locked())
            return tl::unexpected(file.error());
    }
}

tl::expected<std::shared_ptr<const File>, IoError>
DescriptorPool::file_of(Member& member, const std::string& path,
                        const platform::FileIdentity& identity) {
    const std::lock_guard lock(mutex_);
    if (member.file) {
        if (newest_ != &member) {
            unlink(member);
            link_newest(member);
        }
        return member.file;
    }
    while (open_ >= capacity_ && close_oldest_locked()) {
    }
    auto reopened = reopen(path, identity);
    if (!reopened)
        return tl::unexpected(reopened.error());
    std::shared_ptr<const File> file;
    try {
        file = std::make_shared<const File>(std::move(*reopened));
    } catch (const std::bad_alloc&) {
        return tl::unexpected(IoError::out_of_memory());
    }
    member.file = file;
    link_newest(member);
    ++open_;
    return file;
}

std::shared_ptr<const File> DescriptorPool::open_file_of(const Member& member) {
    const std::lock_guard lock(mutex_);
    return member.file;
}

void DescriptorPool::leave(Member& member) {
    const std::lock_guard lock(mutex_);
    if (!member.file)
        return;
    unlink(member);
    member.file.reset();
    --open_;
}

} // namespace quellmar::dat
