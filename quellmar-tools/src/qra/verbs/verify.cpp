// SPDX-License-Identifier: MIT
// qra verify: every entry of every archive, checked by the library's content check; the
// findings in checking order, then one summary line.
#include "common/mount.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/toolkit/content_check.hpp"

#include <fmt/format.h>

namespace quellmar::tools {
namespace {

// Two words cover the whole enum: a value other than error reads as "warning".
std::string_view severity_text(dat::FindingSeverity severity) {
    return severity == dat::FindingSeverity::error ? "error" : "warning";
}

// The keys of a finding on a payload that entries share that its text names; the rest are
// counted ("and 85 more").
constexpr std::size_t kKeysShown = 3;

// Both the text and the JSON form of a payload spell its keys through this, so a key looks the
// same in either output.
std::string key_text(const dat::FindingEntry& entry) {
    return content::format_resource_key(entry.namespace_.as_str(), entry.file_id);
}

// " (payload at offset 4096, 103 bytes stored, shared by 88 entries: eor/cell:0x00000002,
// eor/cell:0x00000004, eor/portal:0x00000001 and 85 more)"
std::string payload_text(const dat::FindingPayload& payload) {
    std::string text = fmt::format(" (payload at offset {}, {} stored", payload.offset,
                                   counted(payload.stored_size, "byte"));
    const std::size_t sharing = payload.entries.size();
    // A payload with a single entry gets no list, since the finding's own place is enough, and
    // ends as " (payload at offset 4096, 103 bytes stored)". With kKeysShown at 3, payloads shared
    // by 2, 3 or 4 entries name them all; 5 entries give 3 keys "and 2 more", so the count at the
    // end is at least 2.
    if (sharing > 1) {
        // "and 1 more" would take the place of the one key it counts.
        const std::size_t shown = sharing <= kKeysShown + 1 ? sharing : kKeysShown;
        text += fmt::format(", shared by {}: ", counted(sharing, "entry", "entries"));
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0)
                text += ", ";
            text += key_text(payload.entries[i]);
        }
        // False when every key was named. With 88 entries 3 are shown and 88 - 3 = 85 are counted.
        if (shown < sharing)
            text += fmt::format(" and {} more", grouped_digits(sharing - shown));
    }
    text += ")";
    return text;
}

// "archive: error: eor/portal:0x0E000007 (index position 12): text", and for a payload's
// finding where it lies and the entries that share it.
void write_finding_text(const std::string& archive, const dat::ArchiveFinding& finding,
                        OutputSink& out) {
    // Stays empty for a finding that carries neither namespace nor position. An id is shown only
    // together with its namespace; the JSON form still gives an id that stands alone.
    std::string place;
    if (finding.namespace_ && finding.file_id)
        place = fmt::format("{}:0x{:08X}", *finding.namespace_, *finding.file_id);
    else if (finding.namespace_)
        place = finding.namespace_->as_str();
    if (finding.position)
        place += fmt::format(" (index position {})", *finding.position);
    // The separator goes in only after a place, so a finding on the archive as a whole reads
    // "archive: error: text".
    if (!place.empty())
        place += ": ";
    // The parts that come from outside this code, which are the path, the place, the finding's
    // text and the payload's text, are escaped one by one; the severity is one of two fixed words
    // and needs no escaping.
    out.print("{}: {}: {}{}{}\n", escaped_text(archive), severity_text(finding.severity),
              escaped_text(place), escaped_text(finding.text),
              finding.payload ? escaped_text(payload_text(*finding.payload)) : std::string{});
}

// "payload": {"offset": .., "stored_size": .., "reason": .. or null, "entries": N,
// "keys": [every one]}, or null.
void append_payload_json(std::string& line, const std::optional<dat::FindingPayload>& payload) {
    // Starts with a comma, so the caller must have written at least one member of the object
    // before this.
    line += R"(,"payload":)";
    if (!payload) {
        line += "null";
        return;
    }
    // The doubled brace is fmt's escape for a single one. The object it opens is closed by the
    // plain append at the end, where braces are not doubled.
    fmt::format_to(std::back_inserter(line), R"({{"offset":{},"stored_size":{},"reason":)",
                   payload->offset, payload->stored_size);
    // An empty reason becomes null, so a reader of the JSON never meets an empty string here.
    if (payload->reason.empty())
        line += "null";
    else
        platform::append_json_string(line, payload->reason);
    fmt::format_to(std::back_inserter(line), R"(,"entries":{},"keys":[)", payload->entries.size());
    // No limit of kKeysShown here: the array has as many keys as "entries" says.
    for (std::size_t i = 0; i < payload->entries.size(); ++i) {
        if (i > 0)
            line += ',';
        platform::append_json_string(line, key_text(payload->entries[i]));
    }
    line += "]}";
}

// Builds one object on one line. Each member is written for every finding, with null where the
// finding has no value, so readers can count on the same set of names.
void write_finding_json(const std::string& archive, const dat::ArchiveFinding& finding,
                        OutputSink& out) {
    std::string line = R"({"schema":1,"type":"finding",)";
    append_archive_json(line, archive);
    line += R"(,"severity":")";
    // Appended between literal quotes without JSON escaping, which holds only while severity_text
    // returns plain words.
    line += severity_text(finding.severity);
    line += R"(","key":)";
    // The joined key needs both halves. Namespace and id follow as members of their own, so a
    // finding that has just one of them still reports it.
    if (finding.namespace_ && finding.file_id)
        platform::append_json_string(
            line, content::format_resource_key(finding.namespace_->as_str(), *finding.file_id));
    else
        line += "null";
    line += R"(,"namespace":)";
    if (finding.namespace_)
        platform::append_json_string(line, finding.namespace_->as_str());
    else
        line += "null";
    // The id goes out as a number and as padded hex text: 0x0E000007 gives "id":234881031 and
    // "id_hex":"0x0E000007".
    if (finding.file_id)
        fmt::format_to(std::back_inserter(line), R"(,"id":{},"id_hex":"0x{:08X}")",
                       *finding.file_id, *finding.file_id);
    else
        line += R"(,"id":null,"id_hex":null)";
    if (finding.position)
        fmt::format_to(std::back_inserter(line), R"(,"index_position":{})", *finding.position);
    else
        line += R"(,"index_position":null)";
    line += R"(,"text":)";
    platform::append_json_string(line, finding.text);
    append_payload_json(line, finding.payload);
    line += "}\n";
    // The finished line is passed as an argument, not as the format string, because fmt would take
    // its braces for replacement fields.
    out.print("{}", line);
}

// Both forms take their numbers from the same totals but label them differently. The JSON gives
// t.bytes_read as "bytes_read" and as "bytes_checked", with the once-per-payload count in
// "payload_bytes_read"; the text calls the first "checked" and the second "read".
void write_summary(const toolkit::ContentCheckSummary& summary, bool json, OutputSink& out) {
    const dat::ArchiveCheckTotals& t = summary.totals;
    if (json) {
        out.print(R"({{"schema":1,"type":"summary","archives":{},"failed_to_open":{},)"
                  R"("entries":{},"errors":{},"warnings":{},"bytes_read":{},)"
                  R"("bytes_decompressed":{},"bytes_checked":{},"payload_bytes_read":{}}})"
                  "\n",
                  summary.archives, summary.failed_to_open, t.entries, t.errors, t.warnings,
                  t.bytes_read, t.bytes_decompressed, t.bytes_read, t.payload_bytes_read);
        return;
    }
    // Bytes checked count a payload once for each entry that names it; bytes read, once.
    const auto bytes = [](std::uint64_t count) {
        return fmt::format("{} {}", grouped_digits(count), count == 1 ? "byte" : "bytes");
    };
    out.print("checked {} ({} failed to open), {}: {}, {}; {} checked, {} read, {} "
              "decompressed\n",
              counted(summary.archives, "archive"), summary.failed_to_open,
              counted(t.entries, "entry", "entries"), counted(t.errors, "error"),
              counted(t.warnings, "warning"), bytes(t.bytes_read), bytes(t.payload_bytes_read),
              bytes(t.bytes_decompressed));
}

} // namespace

// Hands the work to check_content and prints what it reports. The progress line is made first
// because the options take its counters, and it has to live until the check returns.
tl::expected<int, platform::ErrorChain> run_qra_verify(const QraCli& cli, OutputSink& out) {
    ProgressLine progress_line({.units = "archives", .bytes = "checked"},
                               progress_wanted(cli.no_progress));
    const toolkit::ContentCheckOptions options{.jobs = cli.jobs,
                                               .read_payloads = !cli.fast,
                                               .progress = progress_line.counters(),
                                               .on_skipped = log_skipped_archive};
    // Findings are written from inside the check as they arrive, which keeps them in checking
    // order without collecting them. The callback holds cli and out by reference, so the report
    // must not outlive this call.
    const toolkit::ContentCheckReport report{
        .on_finding =
            [&](const toolkit::CheckedArchive& archive, dat::ArchiveFinding&& finding) {
                if (cli.json)
                    write_finding_json(archive.path, finding, out);
                else
                    write_finding_text(archive.path, finding, out);
            },
    };
    auto summary = toolkit::check_content(cli.paths, options, report);
    // Comes before the error test, so the progress line is ended on both paths before a summary or
    // an error is shown.
    progress_line.finish();
    if (!summary)
        return tl::unexpected(std::move(summary.error()));
    write_summary(*summary, cli.json, out);
    // Warnings alone still give kStatusDone; one error is enough for kStatusProblemFound.
    return summary->totals.errors == 0 ? kStatusDone : kStatusProblemFound;
}

} // namespace quellmar::tools
