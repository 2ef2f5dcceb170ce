// SPDX-License-Identifier: MIT
#pragma once

#include "common/output_sink.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

// Text pieces that qra's verbs share: sizes, flags, copies.
namespace quellmar::tools {

inline constexpr int kStatusDone = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusProblemFound = 3;

// The log target of qra's own records.
inline constexpr std::string_view kQraLogTarget = "quellmar_tools::qra";

// Bytes in decimal, or with --human in B, KiB, MiB or GiB ("1.5 KiB").
[[nodiscard]] std::string size_text(std::uint64_t bytes, bool human);

// A count with its digits in groups of three: "2,861,574,622".
[[nodiscard]] std::string grouped_digits(std::uint64_t count);

// "1 entry", "2 entries": the count and the noun, plural "{one}s" unless `many` is given.
[[nodiscard]] std::string counted(std::uint64_t count, std::string_view one,
                                  std::string_view many = {});

// `text` as qra's text output shows names, labels and texts: each control character written
// as \xNN (\u{NNNN} for U+0080..U+009F), so that a name cannot start a line of its own or
// move the cursor over what came before.
[[nodiscard]] std::string escaped_text(std::string_view text);
void append_escaped_text(std::string& out, std::string_view text);

// The archive's file name, a key and a namespace label, as qra's text output shows them
// (escaped_text).
[[nodiscard]] std::string shown_name(const content::MountedArchive& archive);
[[nodiscard]] std::string shown_key(std::string_view namespace_, std::uint32_t file_id);
[[nodiscard]] std::string shown_label(const dat::ResourceNamespace& label);

// Two letters: c for a compressed payload, f for a fallback mark, - for neither.
[[nodiscard]] std::string_view flags_text(const dat::QraEntry& entry);

// The JSON fields that name a key, the same in every verb's objects: "key" (NS:0xID, as the
// command line writes keys), "namespace", "id" and "id_hex"; no separator before them.
void append_key_json(std::string& out, std::string_view namespace_, std::uint32_t file_id);

// The JSON fields that name an archive, the same in every verb's objects: "archive" (its path,
// display form, as each verb has written it), "archive_name" (its file name, by which the mount
// order ranks it) and "archive_path" (its path again); no separator before them.
// `archive_display` is the path in display form.
void append_archive_json(std::string& out, std::string_view archive_display);

// The JSON fields of one copy, after an opening brace: position (from 1), the archive's fields
// (append_archive_json), index_position, size, stored_size, compressed, fallback, type_id,
// storage_id, offset and state; on the last copy listed of an archive whose other copies of the
// key are left out of a listing (ArchiveCopy::left_out), more_copies_not_listed: how many.
void append_copy_json(std::string& out, const content::ArchiveCopy& copy,
                      std::string_view archive_display);

// What a listing's text shows after the last copy listed of an archive whose other copies of
// the key are left out: "3 more copies in a.qra, not listed".
[[nodiscard]] std::string copies_not_listed_text(std::uint32_t left_out,
                                                 std::string_view archive_shown);

// The DatError as an error chain: its text, then its cause.
[[nodiscard]] platform::ErrorChain chain_of(const dat::DatError& error);

// Writes a failure report on standard error, once, whatever happens to the write.
void report_failure(const platform::ErrorChain& error);

// What the verbs built on the merged listing say about it: a span whose ids descend (a
// warning), and an index that could not be read (a failure report; the run ends with status 1).
void warn_span_out_of_order(std::string_view archive_shown, const dat::ResourceNamespace& ns,
                            std::uint32_t position);
// `out` is flushed first, so that the report follows the rows written before it.
void report_index_read_failure(OutputSink& out, std::string_view archive_shown,
                               const dat::ResourceNamespace& ns, const dat::DatError& error);

// The archive named NAME: its file name or its path as mounted (display form).
[[nodiscard]] bool archive_is_named(const content::MountedArchive& archive, std::string_view name);

// The failure of a verb asked for an archive by a name that no mounted archive has.
[[nodiscard]] platform::ErrorChain no_archive_named(std::string_view name,
                                                    std::string_view mounted_from);

} // namespace quellmar::tools
