// SPDX-License-Identifier: MIT
#include "quellmar/platform/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace quellmar::platform {
namespace {

// Both ends of a pipe, closed when the test ends.
class Pipe {
public:
    // ADD_FAILURE is used because gtest's fatal assertions cannot stand in a constructor.
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            ADD_FAILURE() << "pipe2 failed";
    }
    // A copy would close the same descriptors a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_write_end();
        ::close(fds_[0]);
    }

    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_write_end() {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        // Marks the end as closed, so the destructor's call after a test's own does not close a
        // number that may have been reused.
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

std::string read_until_closed(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(got));
    return out;
}

// A pipe holds far less than the text, so the text goes out in several partial writes.
TEST(WriteAll, WritesEveryByteThroughPartialWrites) {
    Pipe pipe;
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    std::string received;
    // Reads while the main thread writes; with nobody reading, write_all would block once the pipe
    // was full.
    std::thread reader([&] { received = read_until_closed(pipe.read_end()); });
    const auto written = write_all(pipe.write_end(), text);
    // The reader's loop ends only when the write end is closed, so this must come before join. The
    // assertion waits until after join, because leaving the test with a joinable thread would
    // terminate the program.
    pipe.close_write_end();
    reader.join();
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(received, text);
}

TEST(WriteAll, NothingToWriteSucceedsWithoutWriting) {
    // Any write to descriptor -1 would fail, so success shows that none was tried.
    EXPECT_TRUE(write_all(-1, ""));
}

TEST(WriteAll, ReportsTheErrorOfTheWriteThatFailed) {
    // Linux answers each write to this device with ENOSPC, number 28.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const auto written = write_all(full, "lost");
    ::close(full);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
}

TEST(WriteAll, ReportsABadDescriptor) {
    const auto written = write_all(-1, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), IoError::from_errno(EBADF));
}

} // namespace
} // namespace quellmar::platform
