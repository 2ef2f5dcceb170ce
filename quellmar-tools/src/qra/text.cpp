// SPDX-License-Identifier: MIT
#include "qra/text.hpp"

#include "common/output_sink.hpp"
#include "common/program_output.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/utf8.hpp"

#include <array>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>

namespace quellmar::tools {

// Without `human` the result is a bare number with no unit; with it, counts below 1024 stay exact
// and get B, since a fraction of a KiB would lose digits.
std::string size_text(std::uint64_t bytes, bool human) {
    if (!human || bytes < 1024)
        return human ? fmt::format("{} B", bytes) : fmt::format("{}", bytes);
    constexpr std::array<std::string_view, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Dividing stops at the last unit, so the index stays inside the array and larger sizes just
    // grow in TiB. For 1572864 bytes the value starts at 1536.0 KiB, is divided once and prints as
    // "1.5 MiB".
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

void append_escaped_text(std::string& out, std::string_view text) {
    platform::append_escaped_controls(out, text);
}

std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_text(out, text);
    return out;
}

std::string shown_name(const content::MountedArchive& archive) {
    // Escaping comes last, on the display form, so that control characters still in it are caught
    // too.
    return escaped_text(platform::display_path(std::string(archive.name())));
}

std::string shown_key(std::string_view namespace_, std::uint32_t file_id) {
    return escaped_text(content::format_resource_key(namespace_, file_id));
}

std::string shown_label(const dat::ResourceNamespace& label) {
    return escaped_text(label.as_str());
}

// The compression letter is always first and the fallback letter second, so the text is two
// characters wide in all four cases.
std::string_view flags_text(const dat::QraEntry& entry) {
    if (entry.compressed())
        return entry.fallback() ? "cf" : "c-";
    return entry.fallback() ? "-f" : "--";
}

std::string grouped_digits(std::uint64_t count) {
    std::string digits = fmt::format("{}", count);
    // Working from the right keeps the positions still to be visited valid, as each insertion only
    // shifts digits already grouped. For 1234567, commas go in at 4 and then at 1, giving
    // 1,234,567; three digits or fewer get none.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    // Only a count of exactly 1 takes the singular, so zero reads as a plural.
    if (count == 1)
        return fmt::format("1 {}", one);
    return many.empty() ? fmt::format("{} {}s", count, one) : fmt::format("{} {}", count, many);
}

void append_key_json(std::string& out, std::string_view namespace_, std::uint32_t file_id) {
    out += "\"key\":";
    platform::append_json_string(out, content::format_resource_key(namespace_, file_id));
    out += ",\"namespace\":";
    platform::append_json_string(out, namespace_);
    // The id is written twice, as a JSON number and as a string of at least eight uppercase hex
    // digits: 10 gives 10 and "0x0000000A".
    fmt::format_to(std::back_inserter(out), ",\"id\":{},\"id_hex\":\"0x{:08X}\"", file_id, file_id);
}

void append_archive_json(std::string& out, std::string_view archive_display) {
    out += "\"archive\":";
    platform::append_json_string(out, archive_display);
    out += ",\"archive_name\":";
    platform::append_json_string(out, content::archive_file_name(archive_display));
    out += ",\"archive_path\":";
    platform::append_json_string(out, archive_display);
}

void append_copy_json(std::string& out, const content::ArchiveCopy& copy,
                      std::string_view archive_display) {
    // `copy.archive` counts from 0 and the output from 1. The trailing comma is needed because
    // append_archive_json writes no separator before its fields.
    fmt::format_to(std::back_inserter(out), "\"position\":{},", copy.archive + 1);
    append_archive_json(out, archive_display);
    const dat::QraEntry& e = copy.entry;
    fmt::format_to(
        std::back_inserter(out),
        ",\"index_position\":{},\"size\":{},\"stored_size\":{},\"compressed\":{},"
        "\"fallback\":{},\"type_id\":{},\"storage_id\":{},\"offset\":{},\"state\":\"{}\"",
        copy.index_position, e.size, e.comp_size, e.compressed(), e.fallback(), e.type_id,
        e.storage_id, e.offset, content::copy_state_text(copy.state));
    // The field is absent, not zero, when nothing was left out. The closing brace is left to the
    // caller, who may add more fields first.
    if (copy.left_out > 0)
        fmt::format_to(std::back_inserter(out), ",\"more_copies_not_listed\":{}", copy.left_out);
}

std::string copies_not_listed_text(std::uint32_t left_out, std::string_view archive_shown) {
    // The plural is passed in full because adding an s to the singular would give "more copys".
    return fmt::format("{} in {}, not listed", counted(left_out, "more copy", "more copies"),
                       archive_shown);
}

platform::ErrorChain chain_of(const dat::DatError& error) {
    // The list must hold at least one link, as its front is taken without a check. That link
    // becomes the message and is erased once moved from, so the causes after it keep their order
    // and the message is not repeated.
    std::vector<std::string> links = error.links();
    std::string message = std::move(links.front());
    links.erase(links.begin());
    return platform::ErrorChain::from_links(std::move(message), std::move(links));
}

void report_failure(const platform::ErrorChain& error) {
    static_cast<void>(report_run_failure(error));
}

// This goes out as a log record and returns nothing, so it does not stop the caller's listing.
void warn_span_out_of_order(std::string_view archive_shown, const dat::ResourceNamespace& ns,
                            std::uint32_t position) {
    platform::logging::log(kQraLogTarget, platform::logging::Level::Warn,
                           "Span {} of {} is out of order at index position {}: lookups in it "
                           "may miss ids",
                           ns, archive_shown, position);
}

// The result of the flush is dropped on purpose: the index failure is reported even when the
// output cannot be written. The caller has to set the exit status, since nothing is returned.
void report_index_read_failure(OutputSink& out, std::string_view archive_shown,
                               const dat::ResourceNamespace& ns, const dat::DatError& error) {
    (void)out.flush();
    report_failure(chain_of(error).context(
        fmt::format("failed to read the index of {} in namespace {}; its entries from there on "
                    "are left out",
                    archive_shown, ns)));
}

bool archive_is_named(const content::MountedArchive& archive, std::string_view name) {
    // Any one of the three forms is enough. A file name can match several archives in different
    // directories, where a path tells them apart.
    return archive.name() == name || archive.path == name ||
           platform::display_path(archive.path) == name;
}

platform::ErrorChain no_archive_named(std::string_view name, std::string_view mounted_from) {
    return platform::ErrorChain::msg(
        fmt::format("no archive named {} is mounted from {}", name, mounted_from));
}

} // namespace quellmar::tools
