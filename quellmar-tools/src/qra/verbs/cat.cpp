// SPDX-License-Identifier: MIT
#include "common/mount.hpp"
#include "qra/files.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "qra/verbs/fetch.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace quellmar::tools {
namespace {

using content::MountedArchive;
using platform::ErrorChain;
using Piece = dat::DatResult<std::span<const std::uint8_t>>;

// Binary data would garble a terminal: a zero byte, or bytes that are not UTF-8. Told a piece
// at a time; a sequence may be cut between two pieces.
class BinaryDetector {
public:
    void add(std::span<const std::uint8_t> piece) {
        if (binary_)
            return;
        if (std::find(piece.begin(), piece.end(), 0) != piece.end()) {
            binary_ = true;
            return;
        }
        std::span<const std::uint8_t> bytes = piece;
        if (!carried_.empty()) {
            carried_.insert(carried_.end(), piece.begin(), piece.end());
            bytes = carried_;
        }
        const auto error = platform::find_utf8_error(bytes);
        std::vector<std::uint8_t> rest;
        if (error && error->invalid_length)
            binary_ = true;
        else if (error) // a sequence that the next piece may complete
            rest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(error->valid_up_to),
                        bytes.end());
        carried_ = std::move(rest);
    }
    // Whether the bytes so far, taken as all the data, look binary.
    bool binary() const { return binary_ || !carried_.empty(); }

private:
    bool binary_ = false;
    std::vector<std::uint8_t> carried_;
};

// Base64 a piece at a time: the bytes that do not fill a group of three wait for the next.
class Base64Writer {
public:
    explicit Base64Writer(OutputSink& out) : out_(out) {}

    void add(std::span<const std::uint8_t> piece) {
        std::size_t i = 0;
        while (held_size_ > 0 && held_size_ < 3 && i < piece.size())
            held_[held_size_++] = piece[i++];
        if (held_size_ == 3) {
            write_groups(held_);
            held_size_ = 0;
        }
        const std::size_t whole = (piece.size() - i) / 3 * 3;
        write_groups(piece.subspan(i, whole));
        for (i += whole; i < piece.size(); ++i)
            held_[held_size_++] = piece[i];
    }
    // The last group, padded.
    void finish() {
        if (held_size_ > 0)
            write_groups(std::span(held_).first(held_size_));
        held_size_ = 0;
    }

private:
    void write_groups(std::span<const std::uint8_t> bytes) {
        static constexpr std::string_view kDigits =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        text_.clear();
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
            std::uint32_t group = std::uint32_t{bytes[i]} << 16;
            if (n > 1)
                group |= std::uint32_t{bytes[i + 1]} << 8;
            if (n > 2)
                group |= bytes[i + 2];
            for (std::size_t d = 0; d < 4; ++d)
                text_ += d <= n ? kDigits[(group >> (18 - 6 * d)) & 63] : '=';
        }
        out_.write(text_);
    }

    OutputSink& out_;
    std::array<std::uint8_t, 3> held_{};
    std::size_t held_size_ = 0;
    std::string text_;
};

// The data of the served copy, a window at a time (dat::EntryReader); or, when a lookup failed
// somewhere and only the layered resolver can say what the client reads, its whole answer.
class ServedData {
public:
    ServedData(const content::MountedContent& repository,
               const std::vector<MountedArchive>& archives, const QraCli& cli,
               const ServedCopy& copy)
        : repository_(repository), archives_(archives), cli_(cli), copy_(copy) {}

    // Starts again from the first byte.
    [[nodiscard]] tl::expected<void, ErrorChain> restart() {
        if (copy_.lookup_failed && !cli_.raw && !cli_.from) {
            taken_ = 0;
            if (whole_)
                return {};
            auto served =
                served_bytes(repository_, archives_, cli_.keys.front(), cli_.from, cli_.raw);
            if (!served)
                return tl::unexpected(std::move(served.error()));
            whole_ = std::move((*served)->data);
            return {};
        }
        reader_.start(*archives_[copy_.archive].reader, copy_.entry,
                      cli_.raw ? dat::EntryReader::Form::payload : dat::EntryReader::Form::data);
        return {};
    }

    // The next piece, empty at the end.
    [[nodiscard]] tl::expected<std::span<const std::uint8_t>, ErrorChain> next() {
        if (whole_) {
            const auto piece = whole_->span().subspan(
                taken_, std::min(dat::EntryReader::kWindow, whole_->size() - taken_));
            taken_ += piece.size();
            return piece;
        }
        auto piece = reader_.next();
        if (!piece)
            return tl::unexpected(
                unreadable_copy(archives_[copy_.archive], cli_.keys.front(), piece.error()));
        return *piece;
    }

    // The bytes that a whole reading gives.
    [[nodiscard]] std::uint64_t size() const { return whole_ ? whole_->size() : reader_.size(); }

private:
    const content::MountedContent& repository_;
    const std::vector<MountedArchive>& archives_;
    const QraCli& cli_;
    ServedCopy copy_;
    dat::EntryReader reader_;
    std::optional<platform::ByteBuffer> whole_;
    std::size_t taken_ = 0;
};

// Hands `first` and the pieces after it to `use` until the data ends; the first failure, of
// reading or of `use`.
template <typename Use>
tl::expected<void, ErrorChain>
each_piece(ServedData& data, tl::expected<std::span<const std::uint8_t>, ErrorChain> first,
           Use&& use) {
    for (auto piece = std::move(first);; piece = data.next()) {
        if (!piece)
            return tl::unexpected(std::move(piece.error()));
        if (piece->empty())
            return {};
        if (auto used = use(*piece); !used)
            return used;
    }
}

// Writes the data to `path` as a whole file or not at all. The first piece comes before the
// file is made, so that data that cannot be read at all is reported as before anything is made.
tl::expected<void, ErrorChain> write_to_file(const std::filesystem::path& path, ServedData& data,
                                             std::span<const platform::RunInput> inputs) {
    auto first = data.next();
    if (!first)
        return tl::unexpected(std::move(first.error()));
    auto file = open_replacing(path, inputs);
    if (!file)
        return tl::unexpected(std::move(file.error()));
    const auto failed_write = [&](const platform::IoError& error) {
        return ErrorChain::msg(
            fmt::format("failed to write {}: {}", platform::display_path(path), error.text()));
    };
    if (auto copied =
            each_piece(data, std::move(first),
                       [&](std::span<const std::uint8_t> piece) -> tl::expected<void, ErrorChain> {
                           if (auto written = file->write(piece); !written)
                               return tl::unexpected(failed_write(written.error()));
                           return {};
                       });
        !copied)
        return copied;
    if (auto committed = file->commit(); !committed)
        return tl::unexpected(failed_write(committed.error()));
    return {};
}

} // namespace

tl::expected<int, ErrorChain> run_qra_cat(const QraCli& cli, OutputSink& out) {
    const std::vector<dat::ResourceKey> keys = content::key_views(cli.keys);
    auto repository = mount_content(cli.paths.front(), {.lookups = keys});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<MountedArchive>& archives = repository->archives;
    // Writing over an archive that the run mounted would destroy what it reads from, as `cp a
    // a` would.
    const std::vector<platform::RunInput> inputs = content::mounted_archive_inputs(archives);
    if (cli.output) {
        if (auto refused = check_replacing(*cli.output, inputs); !refused)
            return tl::unexpected(std::move(refused.error()));
    }
    auto copy = served_copy(*repository, archives, cli.keys.front(), cli.from);
    if (!copy)
        return tl::unexpected(std::move(copy.error()));
    if (!*copy)
        return kStatusProblemFound;
    const std::string key_text =
        content::format_resource_key(cli.keys.front().namespace_, cli.keys.front().file_id);
    const std::string shown = platform::display_path(archives[(*copy)->archive].path);
    // The data goes out a window at a time, and is never held whole.
    ServedData data(*repository, archives, cli, **copy);
    if (auto started = data.restart(); !started)
        return tl::unexpected(std::move(started.error()));

    if (cli.output) {
        if (auto written = write_to_file(*cli.output, data, inputs); !written)
            return tl::unexpected(std::move(written.error()));
    }
    const auto json_line = [&] {
        std::string line = "{\"schema\":1,";
        append_key_json(line, cli.keys.front().namespace_, cli.keys.front().file_id);
        fmt::format_to(std::back_inserter(line), ",\"position\":{},", (*copy)->archive + 1);
        append_archive_json(line, shown);
        fmt::format_to(std::back_inserter(line), ",\"raw\":{},\"length\":{}", cli.raw, data.size());
        return line;
    };
    if (cli.json && cli.output) {
        out.print("{}}}\n", json_line());
        return kStatusDone;
    }
    if (cli.output)
        return kStatusDone;
    // Data that cannot be read at all fails before anything is written; later pieces come as
    // they are read, so that a failure later leaves what came before it.
    auto piece = data.next();
    if (!piece)
        return tl::unexpected(std::move(piece.error()));
    if (cli.json) {
        // The length is what a whole reading gives: a reading that gives another fails.
        out.print("{},\"data_base64\":\"", json_line());
        Base64Writer base64(out);
        if (auto written = each_piece(data, std::move(piece),
                                      [&](std::span<const std::uint8_t> bytes) {
                                          base64.add(bytes);
                                          return tl::expected<void, ErrorChain>();
                                      });
            !written)
            return tl::unexpected(std::move(written.error()));
        base64.finish();
        out.print("\"}}\n");
        return kStatusDone;
    }
    if (!cli.force && ::isatty(STDOUT_FILENO) == 1) {
        // Binary data is refused before any of it is written: read once to look, then again.
        BinaryDetector detector;
        if (auto looked = each_piece(data, std::move(piece),
                                     [&](std::span<const std::uint8_t> bytes) {
                                         detector.add(bytes);
                                         return tl::expected<void, ErrorChain>();
                                     });
            !looked)
            return tl::unexpected(std::move(looked.error()));
        if (detector.binary())
            return tl::unexpected(ErrorChain::msg(
                fmt::format("refusing to write binary data of {} to a terminal; use -o FILE, "
                            "redirect standard output, or pass --force",
                            key_text)));
        if (auto started = data.restart(); !started)
            return tl::unexpected(std::move(started.error()));
        piece = data.next();
    }
    if (auto written =
            each_piece(data, std::move(piece),
                       [&](std::span<const std::uint8_t> bytes) {
                           out.write(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                      bytes.size()));
                           return tl::expected<void, ErrorChain>();
                       });
        !written)
        return tl::unexpected(std::move(written.error()));
    return kStatusDone;
}

tl::expected<int, ErrorChain> run_qra(const QraCli& cli, OutputSink& out) {
    switch (cli.verb) {
    case QraVerb::info:
        return run_qra_info(cli, out);
    case QraVerb::ls:
        return run_qra_ls(cli, out);
    case QraVerb::which:
        return run_qra_which(cli, out);
    case QraVerb::cat:
        return run_qra_cat(cli, out);
    case QraVerb::verify:
        return run_qra_verify(cli, out);
    case QraVerb::conflicts:
        return run_qra_conflicts(cli, out);
    case QraVerb::diff:
        return run_qra_diff(cli, out);
    case QraVerb::digest:
        return run_qra_digest(cli, out);
    case QraVerb::report:
        return run_qra_report(cli, out);
    case QraVerb::table_dump:
        return run_qra_table_dump(cli, out);
    case QraVerb::table_check:
        return run_qra_table_check(cli, out);
    case QraVerb::table_build:
        return run_qra_table_build(cli, out);
    case QraVerb::extract:
        return run_qra_extract(cli, out);
    case QraVerb::pack:
        return run_qra_pack(cli, out);
    case QraVerb::repack:
        return run_qra_repack(cli, out);
    case QraVerb::mount:
        return run_qra_mount(cli, out);
    case QraVerb::unmount:
        return run_qra_unmount(cli, out);
    }
    return kStatusDone;
}

} // namespace quellmar::tools
