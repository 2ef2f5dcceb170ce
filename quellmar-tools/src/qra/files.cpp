// SPDX-License-Identifier: MIT
#include "qra/files.hpp"

#include "quellmar/platform/file.hpp"
#include "quellmar/platform/file_status.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/path_display.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace quellmar::tools {

using platform::ErrorChain;

// Opening, reading and exceeding the limit fail separately, but all three go through `failed`, so
// each message names the path and then the reason.
tl::expected<platform::ByteBuffer, ErrorChain> read_whole_file(const std::filesystem::path& path) {
    // The most that a file read whole may hold: what an entry of an archive can.
    constexpr std::uint64_t kLimit = 0xFFFFFFFF;
    const auto failed = [&](std::string_view why) {
        return ErrorChain::msg(
            fmt::format("failed to read {}: {}", platform::display_path(path), why));
    };
    auto file = platform::File::open_read_only(path);
    if (!file)
        return tl::unexpected(failed(file.error().text()));
    // The limit is 4,294,967,295 bytes, one short of 4 GiB.
    auto bytes = file->read_whole(kLimit);
    // A read error carries `io`; a failure without it means that the file is over the limit. This
    // case has to come first, or an I/O error would be reported as a file that is too large.
    if (!bytes && bytes.error().io)
        return tl::unexpected(failed(bytes.error().io->text()));
    if (!bytes)
        return tl::unexpected(failed(fmt::format("it holds more than {} bytes", kLimit)));
    return std::move(*bytes);
}

namespace {

// A refusal's text is passed on whole, without the "failed to create" prefix, since nothing was
// attempted. The I/O error is asked for only once a refusal has been ruled out.
ErrorChain not_opened(const std::filesystem::path& path, const platform::OutputError& error) {
    if (error.is_refusal())
        return ErrorChain::msg(error.refusal_text());
    return ErrorChain::msg(fmt::format("failed to create {}: {}", platform::display_path(path),
                                       error.io_error().text()));
}

} // namespace

// Only a refusal is passed on; other errors of the check count as success here and surface in
// open_replacing().
tl::expected<void, ErrorChain> check_replacing(const std::filesystem::path& path,
                                               std::span<const platform::RunInput> inputs) {
    // A file that cannot be written fails when it is opened, after the run, as it always has.
    if (auto checked = platform::OutputFile::check(path, {.inputs = inputs});
        !checked && checked.error().is_refusal())
        return tl::unexpected(not_opened(path, checked.error()));
    return {};
}

// The caller receives the file uncommitted and has to commit it once the last piece is written.
tl::expected<platform::OutputFile, ErrorChain>
open_replacing(const std::filesystem::path& path, std::span<const platform::RunInput> inputs) {
    auto file = platform::OutputFile::open(path, {.inputs = inputs});
    if (!file)
        return tl::unexpected(not_opened(path, file.error()));
    return std::move(*file);
}

// A failure to open keeps the message of open_replacing(), while failed writes and commits share
// "failed to write".
tl::expected<void, ErrorChain> write_replacing(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               std::span<const platform::RunInput> inputs) {
    auto file = open_replacing(path, inputs);
    if (!file)
        return tl::unexpected(std::move(file.error()));
    // The commit runs only after a complete write, as it would otherwise put a partial file in the
    // place of the earlier one. `written` then holds the error of whichever step failed.
    auto written = file->write(bytes);
    if (written)
        written = file->commit();
    if (!written)
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "failed to write {}: {}", platform::display_path(path), written.error().text())));
    return {};
}

// The name is tested first because "-" is a convention of the command line and not a path to look
// up.
tl::expected<void, ErrorChain> refuse_standard_output(const std::filesystem::path& target) {
    if (names_standard_output(target))
        return tl::unexpected(ErrorChain::msg("refusing to write standard output: an archive "
                                              "cannot be streamed, as its header is written last"));
    // Comparing file identities also catches a redirection to the target itself, such as -o
    // out.qra with > out.qra, which no comparison of names could see.
    const auto output = platform::identity_of_descriptor(STDOUT_FILENO);
    const auto written = platform::identity_of(target);
    // When either identity cannot be had, for instance because the target does not exist yet, the
    // two are taken to differ and the target is accepted.
    if (output && written && platform::is_same_file(*output, *written))
        return tl::unexpected(ErrorChain::msg(
            fmt::format("refusing to write {}: it is standard output, where the summary goes",
                        platform::display_path(target))));
    return {};
}

} // namespace quellmar::tools
