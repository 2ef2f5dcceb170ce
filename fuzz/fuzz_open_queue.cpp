// SPDX-License-Identifier: MIT
// Writes up to three archives from arbitrary bytes to files, and opens a list of paths to
// them (repeated, in an order the input chooses, with a path that does not exist and one
// that is a directory) through the open queue: each archive must come out exactly as
// QraReader::open returns it, in the order of the list, and then nothing more.
//
// Input: byte 0 chooses the list (bits 0-4: 1 to 32 paths; bit 7: 256 more, so that the
// queue's ring of slots turns over) and what is read ahead (bit 5: the whole index; bit 6:
// two lookups); byte 1 where the list starts among the files; the rest is the archives,
// separated by kArchiveSeparator (archive_set.hpp). The files are written over for every input.
#include "archive_set.hpp"
#include "fuzz_check.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using quellmar::dat::DatResult;
using quellmar::dat::QraOpenQueue;
using quellmar::dat::QraReader;
using quellmar::dat::ReadAhead;
using quellmar::dat::ResourceKey;
using quellmar::fuzz::require;
using quellmar::test_support::TempDir;
using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kMostFiles = 3;
const ResourceKey kLookups[] = {{"eor/portal", 0x0E000007}, {"a", 10}};

// The files live in one directory for the whole run, removed at exit.
const TempDir& directory() {
    static const TempDir dir;
    return dir;
}

std::string write_file(std::size_t index, Bytes bytes) {
    std::string path =
        (directory().path() / ("archive_" + std::to_string(index) + ".qra")).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "a temporary file opens");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        require(n > 0, "a temporary file is written");
        written += static_cast<std::size_t>(n);
    }
    require(::close(fd) == 0, "a temporary file closes");
    return path;
}

std::vector<std::string> paths_to_open(std::uint8_t selector, std::uint8_t rotation,
                                       const std::vector<std::string>& files) {
    std::size_t count = std::size_t{1} + (selector & 0x1Fu);
    if ((selector & 0x80) != 0)
        count += 256;
    const std::string absent = (directory().path() / "absent.qra").string();
    const std::string folder = directory().path().string();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t choice = (i + std::size_t{rotation}) % (files.size() + 2);
        paths.push_back(choice < files.size()    ? files[choice]
                        : choice == files.size() ? absent
                                                 : folder);
    }
    return paths;
}

// What the queue gave is what opening the path alone gives.
void check_same(const DatResult<QraReader>& queued, const DatResult<QraReader>& alone) {
    require(queued.has_value() == alone.has_value(), "the queue opens what opening alone opens");
    if (!alone) {
        require(queued.error() == alone.error(), "the queue fails as opening alone fails");
        return;
    }
    require(queued->header() == alone->header(), "the same header");
    require(queued->file_len() == alone->file_len(), "the same length");
    require(queued->namespace_spans() == alone->namespace_spans(), "the same spans");
    for (const ResourceKey& key : kLookups) {
        const auto a = queued->find_entry_in_namespace(key.namespace_, key.file_id);
        const auto b = alone->find_entry_in_namespace(key.namespace_, key.file_id);
        require(a.has_value() == b.has_value() && (a ? *a == *b : a.error() == b.error()),
                "the same lookups");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const Bytes archives(data + 2, size - 2);
    std::vector<std::string> files;
    for (const Bytes bytes : quellmar::fuzz::split_archives(archives, kMostFiles))
        files.push_back(write_file(files.size(), bytes));
    const std::vector<std::string> paths = paths_to_open(data[0], data[1], files);
    const ReadAhead read_ahead{.lookups = (data[0] & 0x40) != 0
                                              ? std::span<const ResourceKey>(kLookups)
                                              : std::span<const ResourceKey>(),
                               .whole_index = (data[0] & 0x20) != 0};

    QraOpenQueue queue(paths, read_ahead);
    for (const std::string& path : paths) {
        auto queued = queue.next();
        require(queued.has_value(), "the queue hands out one archive per path");
        check_same(*queued, QraReader::open(path));
    }
    require(!queue.next().has_value(), "nothing after the last path");
    require(!queue.next().has_value(), "nothing after the last path, however often asked");

    // A queue left half-way closes what it started.
    QraOpenQueue stopped(paths, read_ahead);
    for (std::size_t i = 0; i < paths.size() / 2; ++i)
        require(stopped.next().has_value(), "the queue hands out one archive per path");
    return 0;
}
