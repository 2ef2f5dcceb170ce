// SPDX-License-Identifier: MIT
#include "common/mount.hpp"
#include "qra/qra_fetch.hpp"
#include "qra/qra_files.hpp"
#include "qra/qra_run.hpp"
#include "qra/qra_text.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>

namespace quellmar::tools {
namespace {

using content::MountedArchive;
using platform::ErrorChain;

// Binary data would garble a terminal: a zero byte, or bytes that are not UTF-8.
bool looks_binary(std::span<const std::uint8_t> bytes) {
    // A zero byte is valid UTF-8, so the UTF-8 check alone would let it through. Empty data meets
    // neither test and counts as text.
    return std::find(bytes.begin(), bytes.end(), 0) != bytes.end() ||
           platform::find_utf8_error(bytes).has_value();
}

// Packs up to three bytes at a time into the top of a 24-bit group and reads the group back as
// four 6-bit digits, padding a short last group with '='. Empty input gives an empty string.
std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes, a started group counting as whole: 4 bytes
    // give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (n > 1)
            group |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2)
            group |= bytes[i + 2];
        // n bytes fill n + 1 digits and the rest become '='. The single byte 0x4D makes the group
        // 0x4D0000, whose first two digits are 19 and 16, so the text is "TQ==".
        for (std::size_t d = 0; d < 4; ++d)
            out += d <= n ? kDigits[(group >> (18 - 6 * d)) & 63] : '=';
    }
    return out;
}

} // namespace

// Reads one key of one mounted path: `cli.paths` and `cli.keys` must each hold at least one
// element, because front() of an empty vector is undefined. The bytes then go to a file, into a
// JSON object or straight to `out`.
tl::expected<int, ErrorChain> run_qra_cat(const QraCli& cli, OutputSink& out) {
    const std::vector<dat::ResourceKey> keys = content::key_views(cli.keys);
    auto repository = mount_content(cli.paths.front(), {.lookups = keys});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<MountedArchive>& archives = repository->archives;
    // This check comes before any write, since write_replacing below puts the bytes in place of
    // whatever file the path names.
    if (cli.output) {
        if (auto refused = refuse_mounted_archive(*cli.output, archives); !refused)
            return tl::unexpected(std::move(refused.error()));
    }
    auto served = served_bytes(*repository, archives, cli.keys.front(), cli.from, cli.raw);
    if (!served)
        return tl::unexpected(std::move(served.error()));
    // An empty result is not an error: served_bytes has already reported the missing key on
    // standard error, so only the status is left to return.
    if (!*served)
        return kStatusProblemFound;
    const std::string key_text =
        content::format_resource_key(cli.keys.front().namespace_, cli.keys.front().file_id);
    const std::string shown = platform::display_path(archives[(*served)->archive].path);
    // A view into the buffer that `served` owns, so `served` must stay alive and unmoved until the
    // last use of `bytes`.
    const std::span<const std::uint8_t> bytes = (*served)->data.span();

    // The file is written before the JSON line is printed, so a failed write never leaves a line
    // on the output that describes it as done.
    if (cli.output) {
        if (auto written = write_replacing(*cli.output, bytes); !written)
            return tl::unexpected(std::move(written.error()));
    }
    if (cli.json) {
        std::string line = "{\"schema\":1,";
        append_key_json(line, cli.keys.front().namespace_, cli.keys.front().file_id);
        // Positions count from 1 while the index counts from 0: the first archive mounted is
        // printed as 1.
        fmt::format_to(std::back_inserter(line), ",\"position\":{},", (*served)->archive + 1);
        append_archive_json(line, shown);
        fmt::format_to(std::back_inserter(line), ",\"raw\":{},\"length\":{}", cli.raw,
                       bytes.size());
        // With an output file the data is already there, so the object carries only its
        // description. `length` counts the bytes themselves, not their base64 characters.
        if (!cli.output)
            line += ",\"data_base64\":\"" + base64(bytes) + "\"";
        // The doubled brace in the format is one literal brace, which closes the object opened
        // above.
        out.print("{}}}\n", line);
        return kStatusDone;
    }
    if (cli.output)
        return kStatusDone;
    // The terminal test comes before looks_binary, so data going to a pipe or a file is not
    // scanned. The JSON form has returned by now and needs no such check, as base64 is plain
    // ASCII.
    if (!cli.force && ::isatty(STDOUT_FILENO) == 1 && looks_binary(bytes))
        return tl::unexpected(ErrorChain::msg(
            fmt::format("refusing to write binary data of {} to a terminal; use -o FILE, "
                        "redirect standard output, or pass --force",
                        key_text)));
    // The data is an argument and not the format string, so braces in it are left alone, and its
    // explicit size carries zero bytes through. No newline is added.
    out.print("{}", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
    }
    return kStatusDone;
}

} // namespace quellmar::tools
