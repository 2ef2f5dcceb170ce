// SPDX-License-Identifier: MIT
// qra digest: the digest list of the served keys' data from the library's digests; --check
// compares content with a kept list, and diff compares where either side is a list.
#include "quellmar/toolkit/digest.hpp"

#include "common/mount.hpp"
#include "qra/progress_line.hpp"
#include "qra/run.hpp"
#include "qra/text.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"

#include <fmt/format.h>

namespace quellmar::tools {
namespace {

using content::MountedArchive;
using toolkit::DigestAlgorithm;
using toolkit::DigestedKey;

// Shared by the digest, check and digest-list diff commands, so their progress reads alike.
constexpr ProgressWording kDigestProgress{.units = "entries", .bytes = "digested"};

unsigned jobs_of(const QraCli& cli) {
    // An explicit --jobs wins; without one the platform's default number of workers is used.
    return cli.jobs.value_or(platform::default_workers());
}

// A key whose data could not be read: reported as it is met; the run ends with status 1.
void report_unreadable(OutputSink& out, const MountedArchive& archive, const DigestedKey& key,
                       std::string_view consequence) {
    (void)out.flush();
    // read_error is dereferenced, so only a key that carries one may be passed. `consequence` ends
    // the sentence: "failed to read base:0x0000002A from ..., so it was not checked".
    report_failure(
        chain_of(*key.read_error)
            .context(fmt::format("failed to read {}:0x{:08X} from {}, so {}", key.namespace_,
                                 key.file_id, platform::display_path(archive.path), consequence)));
}

// The lines of the list (or of sha256sum's form) as the digests come, in listing order.
class DigestWriter final : public toolkit::DigestObserver {
public:
    // The archives are kept as a span, so the mounted content must outlive the writer; keys refer
    // to it by archive position.
    DigestWriter(const QraCli& cli, std::span<const MountedArchive> archives, OutputSink& out)
        : cli_(cli), archives_(archives), out_(out) {}

    // Only the list form has a header. A checksum file holds nothing but its entries, and each
    // JSON line names its own algorithm.
    void header(DigestAlgorithm algorithm) {
        if (!cli_.json && !sum_format())
            out_.write(toolkit::digest_list_header(algorithm));
    }

    void key(const DigestedKey& key) override {
        // Such a key gets no line in any of the three forms. Setting failed_ also keeps finish()
        // from writing a root over the keys that are left.
        if (!key.digest) {
            failed_ = true;
            report_unreadable(out_, archives_[key.archive], key, "no digest was written for it");
            return;
        }
        const std::string_view label = key.namespace_.as_str();
        const MountedArchive& archive = archives_[key.archive];
        if (cli_.json) {
            line_ = R"({"schema":1,"type":"digest",)";
            append_key_json(line_, label, key.file_id);
            // The format leaves the string for the algorithm open; the name and the closing quote
            // are appended after it.
            fmt::format_to(std::back_inserter(line_), R"(,"size":{},"digest":"{}","algorithm":")",
                           key.entry.size, key.digest->tagged());
            line_ += toolkit::algorithm_name(key.digest->algorithm);
            line_ += "\",";
            append_archive_json(line_, platform::display_path(archive.path));
            line_ += "}\n";
            out_.write(line_);
        } else if (sum_format()) {
            // The paths hold no backslash or line feed (entry_path), so need no escape.
            line_ = key.digest->hex();
            // In the checksum tools' format a space and a mode mark stand between digest and path,
            // and the mark for text mode is itself a blank.
            line_ += "  ";
            line_ += toolkit::entry_path(label, key.file_id);
            line_ += '\n';
            out_.write(line_);
        } else {
            // append_digest_list_line adds to the buffer, so the previous key must be cleared away
            // first. The other two forms begin with an assignment, which does the same.
            line_.clear();
            // The list carries the archive's name(), while the JSON line carries its displayed
            // path.
            toolkit::append_digest_list_line(line_, *key.digest, key.entry.size, label, key.file_id,
                                             archive.name());
            out_.write(line_);
        }
    }

    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        // A warning only; the digests and the root are still written.
        warn_span_out_of_order(platform::display_path(archives_[archive].path), ns, position);
    }

    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        // The keys behind the failed index may be missing from the output, so the root is withheld
        // here just as for an unreadable key.
        failed_ = true;
        report_index_read_failure(out_, platform::display_path(archives_[archive].path), ns, error);
    }

    // Call once, after digest_content has delivered its keys, because failed_ decides here whether
    // the list gets its root. The checksum form ends without a closing line.
    void finish(const toolkit::DigestSummary& summary, DigestAlgorithm algorithm) {
        if (cli_.json) {
            line_ = R"({"schema":1,"type":"summary","algorithm":")";
            line_ += toolkit::algorithm_name(algorithm);
            line_ += R"(","root":)";
            // JSON always has the root field; null tells a reader that the digests before it are
            // not the full set.
            if (summary.root && !failed_)
                platform::append_json_string(line_, summary.root->tagged());
            else
                line_ += "null";
            fmt::format_to(std::back_inserter(line_),
                           R"(,"keys":{},"bytes":{},"unreadable":{},"payloads_digested":{},)"
                           R"("bytes_digested":{}}})"
                           "\n",
                           summary.keys, summary.bytes, summary.unreadable,
                           summary.payloads_digested, summary.bytes_digested);
            out_.write(line_);
            return;
        }
        // No root for a list that lacks keys: a list without one is refused as cut short.
        if (!sum_format() && summary.root && !failed_)
            out_.write(toolkit::digest_list_root_line(*summary.root, summary.keys, summary.bytes));
    }

    [[nodiscard]] bool failed() const { return failed_; }

private:
    // No format given and "list" both mean the list form; whatever else is named is written as
    // checksum lines.
    bool sum_format() const { return !cli_.digest_format.empty() && cli_.digest_format != "list"; }

    const QraCli& cli_;
    std::span<const MountedArchive> archives_;
    OutputSink& out_;
    // One buffer for all keys, so that its capacity is reused from line to line.
    std::string line_;
    bool failed_ = false;
};

// Two of the formats fix the algorithm by themselves, whatever --algorithm says. For the rest
// cli.algorithm decides, and a text that does not parse gives SHA-256.
DigestAlgorithm algorithm_of(const QraCli& cli) {
    if (cli.digest_format == "b2sum")
        return DigestAlgorithm::blake2b_256;
    if (cli.digest_format == "xxh128sum")
        return DigestAlgorithm::xxh128;
    return toolkit::parse_digest_algorithm(cli.algorithm).value_or(DigestAlgorithm::sha256);
}

std::string totals_text(const std::optional<toolkit::DigestListTotals>& totals) {
    // Missing totals are how the library says that no root could be formed over the full set of
    // keys.
    if (!totals)
        return "none: data of some keys could not be read";
    return fmt::format("{} ({}, {})", totals->root.tagged(), counted(totals->keys, "key"),
                       counted(totals->bytes, "byte"));
}

void append_record_json(std::string& line, const std::optional<toolkit::DigestRecord>& record) {
    if (!record) {
        line += "null";
        return;
    }
    fmt::format_to(std::back_inserter(line), R"({{"size":{},"digest":"{}","archive_name":)",
                   record->size, record->digest.tagged());
    // The format above stops before the value because append_json_string writes the quotes itself,
    // as well as the escapes.
    platform::append_json_string(line, platform::display_path(record->archive));
    line += '}';
}

// The missing sides are tested first, so changed() is asked only of a pair. What remains is
// "moved": a pair whose records would be equal throughout gets that word too, so this is only for
// keys reported as different.
std::string_view change_of(const toolkit::DigestDifference& d) {
    if (!d.old_record)
        return "added";
    if (!d.new_record)
        return "removed";
    return d.changed() ? "changed" : "moved";
}

// "size 3 -> 5, data, archive".
std::string what_of(const toolkit::DigestDifference& d) {
    // An added or removed key has no second record to compare with, and its change word says
    // enough.
    if (!d.old_record || !d.new_record)
        return {};
    std::vector<std::string> parts;
    if (d.size_changed)
        parts.push_back(fmt::format("size {} -> {}", d.old_record->size, d.new_record->size));
    // Only digests are compared, so a different digest is shown as changed data.
    if (d.digest_changed)
        parts.emplace_back("data");
    if (d.archive_changed)
        parts.emplace_back("archive");
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Replaces what `line` held and leaves a complete line with its line feed, so callers can pass the
// same buffer for each key and write it as it is.
void difference_json(std::string& line, const toolkit::DigestDifference& d) {
    line = R"({"schema":1,"type":"difference","change":")";
    line += change_of(d);
    line += "\",";
    append_key_json(line, d.key.namespace_, d.key.file_id);
    line += R"(,"old":)";
    append_record_json(line, d.old_record);
    line += R"(,"new":)";
    append_record_json(line, d.new_record);
    const bool both = d.old_record && d.new_record;
    // A comparison without a pair is null, not false: for an added key all three fields read null.
    const auto compared = [&](bool changed) -> std::string_view {
        return !both ? "null" : changed ? "true" : "false";
    };
    fmt::format_to(std::back_inserter(line),
                   R"(,"size_changed":{},"data_changed":{},"archive_changed":{}}})"
                   "\n",
                   compared(d.size_changed), compared(d.digest_changed),
                   compared(d.archive_changed));
}

} // namespace

// Streams the digests of one content, or hands over to the check when a list was given. The
// options also carry the range of ids and the namespaces that limit which keys are digested.
tl::expected<int, platform::ErrorChain> run_qra_digest(const QraCli& cli, OutputSink& out) {
    if (cli.check_list)
        return run_qra_digest_check(cli, out);
    ProgressLine progress_line(kDigestProgress, progress_wanted(cli.no_progress));
    auto mounted = mount_content(cli.paths.at(0), {.whole_index = true});
    if (!mounted)
        return tl::unexpected(std::move(mounted.error()));
    toolkit::DigestOptions options{.algorithm = algorithm_of(cli),
                                   .jobs = jobs_of(cli),
                                   .filter = {.first_id = cli.first_id, .last_id = cli.last_id},
                                   .progress = progress_line.counters()};
    // The parser checked every label already.
    for (const std::string& label : cli.namespaces)
        options.filter.namespaces.push_back(*dat::ResourceNamespace::new_(label));
    DigestWriter writer(cli, mounted->archives, out);
    // Comes before digest_content, which has the writer put out lines as the digests arrive.
    writer.header(options.algorithm);
    auto summary = toolkit::digest_content(mounted->archives, options, writer);
    // Placed before the test for an error, so the progress line is ended on both paths.
    progress_line.finish();
    if (!summary)
        return tl::unexpected(std::move(summary.error()));
    writer.finish(*summary, options.algorithm);
    // A list that lacks keys still exits with kStatusFailed, though the digests that could be made
    // were written.
    return writer.failed() ? kStatusFailed : kStatusDone;
}

// Compares a content with a kept list. check_list is dereferenced below without a test, so this
// may be called only when it is set, as run_qra_digest does.
tl::expected<int, platform::ErrorChain> run_qra_digest_check(const QraCli& cli, OutputSink& out) {
    ProgressLine progress_line(kDigestProgress, progress_wanted(cli.no_progress));
    auto mounted = mount_content(cli.paths.at(0), {.whole_index = true});
    if (!mounted)
        return tl::unexpected(std::move(mounted.error()));
    const auto& archives = mounted->archives;
    // The callbacks below capture this and `line` by reference; both are read again once
    // compare_digests has returned.
    bool failed = false;
    std::string line;
    const toolkit::DigestComparisonReport report{
        .on_difference =
            [&](const toolkit::DigestDifference& d) {
                // The list keeps no archive names' meaning: a key served by another archive
                // reads the same bytes.
                if (!d.changed() && d.old_record && d.new_record)
                    return;
                if (cli.json) {
                    difference_json(line, d);
                    out.write(line);
                    return;
                }
                // Eight holds the longest change word that gets here, "removed" with 7 letters.
                // The key is not padded, as there are no column headings to line up with.
                std::string row =
                    fmt::format("{:<8} {}  {}", change_of(d),
                                shown_key(d.key.namespace_, d.key.file_id), what_of(d));
                row.erase(row.find_last_not_of(' ') + 1);
                out.print("{}\n", row);
            },
        .on_unreadable =
            [&](bool, const DigestedKey& key) {
                // The side flag is ignored in these callbacks because only one side is a content
                // with data to read; the other is the list.
                failed = true;
                report_unreadable(out, archives[key.archive], key, "it was not checked");
            },
        .on_span_out_of_order =
            [&](bool, std::size_t archive, const dat::ResourceNamespace& ns,
                std::uint32_t position) {
                warn_span_out_of_order(platform::display_path(archives[archive].path), ns,
                                       position);
            },
        .on_index_read_failed =
            [&](bool, std::size_t archive, const dat::ResourceNamespace& ns,
                const dat::DatError& error) {
                failed = true;
                report_index_read_failure(out, platform::display_path(archives[archive].path), ns,
                                          error);
            },
    };
    // The list stands on the old side and the content on the new one. So "added" means a key that
    // the content serves and the list lacks, and "removed" one that only the list has.
    auto summary = toolkit::compare_digests({.list = *cli.check_list}, {.archives = archives},
                                            jobs_of(cli), report, progress_line.counters());
    progress_line.finish();
    if (!summary)
        return tl::unexpected(std::move(summary.error()));
    const auto& s = *summary;
    // Both roots must exist and be equal, besides there being no difference. Data that could not
    // be read leaves no content root and so can never count as a match.
    const bool matches = !s.any_difference() && s.new_totals && s.old_totals &&
                         s.new_totals->root == s.old_totals->root;
    if (cli.json) {
        line = R"({"schema":1,"type":"summary","added":)";
        // Moved keys are added to the unchanged ones, since their rows were passed over above: 90
        // unchanged and 2 moved are reported as 92. The text form below does the same sum.
        fmt::format_to(std::back_inserter(line),
                       R"({},"removed":{},"changed":{},"unchanged":{},"unreadable":{},)"
                       R"("list_root":"{}","content_root":)",
                       s.added, s.removed, s.changed, s.unchanged + s.moved, s.unreadable,
                       s.old_totals->root.tagged());
        if (s.new_totals)
            platform::append_json_string(line, s.new_totals->root.tagged());
        else
            line += "null";
        fmt::format_to(std::back_inserter(line),
                       R"(,"matches":{}}})"
                       "\n",
                       matches);
        out.write(line);
    } else {
        out.print("list root:    {}\n", totals_text(s.old_totals));
        out.print("content root: {}\n", totals_text(s.new_totals));
        out.print("{} added, {} removed, {} changed, {} not checked; {} unchanged\n", s.added,
                  s.removed, s.changed, s.unreadable, s.unchanged + s.moved);
    }
    // An incomplete check outranks its result: kStatusProblemFound is kept for a check that read
    // everything and found no match.
    if (failed)
        return kStatusFailed;
    return matches ? kStatusDone : kStatusProblemFound;
}

// Compares two sides of which either can be a digest list or a content, going by digests alone.
// Its rows and summary have the form of the plain diff, so the two commands can be read in the
// same way.
tl::expected<int, platform::ErrorChain> run_qra_diff_digests(const QraCli& cli, OutputSink& out) {
    // Refused before anything is opened: a list holds digests, not the data that a patch would
    // have to carry.
    if (cli.patch)
        return tl::unexpected(platform::ErrorChain::msg(
            "--patch needs two contents to write a patch from, and a digest list was given"));
    ProgressLine progress_line(kDigestProgress, progress_wanted(cli.no_progress));
    toolkit::DigestSide sides[2];
    // Keeps the mounted contents open until the function returns, through the comparison and the
    // callbacks that look up their archives. A side that is a list stays empty here.
    std::optional<content::MountedContent> mounted[2];
    // The archives opened so far, passed to the next mount because both contents stay open
    // together. It is still 0 for the second side when the first is a list.
    std::size_t open_elsewhere = 0;
    // Both widths start at 3, the length of the headings KEY, OLD and NEW. They grow here for
    // contents, and in on_lists_checked for lists.
    std::size_t key_width = 3;
    std::size_t name_width = 3;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::filesystem::path& path = cli.paths.at(i);
        if (toolkit::is_digest_list(path)) {
            sides[i].list = path;
            continue;
        }
        auto content = mount_content(path, {.whole_index = true}, open_elsewhere);
        if (!content)
            return tl::unexpected(std::move(content.error()));
        // Moved into place before its archives are taken for the side, since `content` itself ends
        // with this pass of the loop.
        mounted[i] = std::move(*content);
        open_elsewhere += mounted[i]->archives.size();
        sides[i].archives = mounted[i]->archives;
        for (const MountedArchive& archive : mounted[i]->archives) {
            name_width = std::max(name_width, shown_name(archive).size());
            // Label, then ":0x" and eight digits: a label of 4 characters needs 15.
            for (const auto& span : archive.reader->namespace_spans())
                key_width = std::max(key_width, shown_label(span.namespace_).size() + 11);
        }
    }
    bool failed = false;
    std::string line;
    // Filters rows only. The summary and the exit status come from the comparison, which does not
    // know about --only.
    const auto shown = [&](std::string_view change) {
        return cli.only_changes.empty() || cli.only_changes.contains(change);
    };
    // Meant for failures while reading data or an index. Those concern a side that is a content,
    // so its archives are there to be indexed.
    const auto archives_of = [&](bool old_side) { return sides[old_side ? 0 : 1].archives; };
    const toolkit::DigestComparisonReport report{
        .on_lists_checked =
            [&](const std::optional<toolkit::DigestListTotals>& old_list,
                const std::optional<toolkit::DigestListTotals>& new_list) {
                // The widths of a list are known only once it has been checked, which is why the
                // header is written from this callback and not before the comparison starts. A
                // side that is a content has no totals here and was measured above.
                for (const auto& list : {old_list, new_list})
                    if (list) {
                        key_width = std::max(key_width, list->widest_key);
                        name_width = std::max(name_width, list->widest_archive);
                    }
                if (!cli.json && !cli.name_only)
                    out.print("{:<10}  {:<{}}  {:<{}}  {:<{}}  WHAT\n", "CHANGE", "KEY", key_width,
                              "OLD", name_width, "NEW", name_width);
            },
        .on_difference =
            [&](const toolkit::DigestDifference& d) {
                const std::string_view change = change_of(d);
                if (!shown(change))
                    return;
                if (cli.json) {
                    difference_json(line, d);
                    // The short form starts the line afresh by assignment and drops the full one
                    // just built.
                    if (cli.name_only) {
                        line = R"({"schema":1,"type":"difference","change":")";
                        line += change;
                        line += "\",";
                        append_key_json(line, d.key.namespace_, d.key.file_id);
                        line += "}\n";
                    }
                    out.write(line);
                    return;
                }
                const std::string key = shown_key(d.key.namespace_, d.key.file_id);
                if (cli.name_only) {
                    out.print("{}\n", key);
                    return;
                }
                // A record's archive is text that may come from a list, so it is escaped before it
                // reaches the table. "-" stands for a side without the key.
                const std::string old_name =
                    d.old_record ? escaped_text(platform::display_path(d.old_record->archive))
                                 : "-";
                const std::string new_name =
                    d.new_record ? escaped_text(platform::display_path(d.new_record->archive))
                                 : "-";
                std::string row =
                    fmt::format("{:<10}  {:<{}}  {:<{}}  {:<{}}  {}", change, key, key_width,
                                old_name, name_width, new_name, name_width, what_of(d));
                // A removed key has "-" under NEW and nothing under WHAT, which would leave
                // padding at the end of the line.
                row.erase(row.find_last_not_of(' ') + 1);
                out.print("{}\n", row);
            },
        .on_unreadable =
            [&](bool old_side, const DigestedKey& key) {
                // Set ahead of the filter, so --only can hide the row but not the failure.
                failed = true;
                // JSON output gets no object for such a key; there it shows up in the summary's
                // unreadable count and in the reported failure.
                if (shown("unreadable") && !cli.json) {
                    const std::string key_text = shown_key(key.namespace_.as_str(), key.file_id);
                    if (cli.name_only)
                        out.print("{}\n", key_text);
                    else
                        out.print("{:<10}  {}\n", "unreadable", key_text);
                }
                report_unreadable(out, archives_of(old_side)[key.archive], key,
                                  "its data was not compared");
            },
        .on_span_out_of_order =
            [&](bool old_side, std::size_t archive, const dat::ResourceNamespace& ns,
                std::uint32_t position) {
                warn_span_out_of_order(platform::display_path(archives_of(old_side)[archive].path),
                                       ns, position);
            },
        .on_index_read_failed =
            [&](bool old_side, std::size_t archive, const dat::ResourceNamespace& ns,
                const dat::DatError& error) {
                // Keys of this span may have gone uncompared, so the run ends with kStatusFailed
                // whatever differences were found.
                failed = true;
                report_index_read_failure(
                    out, platform::display_path(archives_of(old_side)[archive].path), ns, error);
            },
    };
    // The order gives the change words their sense: sides[0] is OLD and sides[1] is NEW, as on the
    // command line.
    auto summary = toolkit::compare_digests(sides[0], sides[1], jobs_of(cli), report,
                                            progress_line.counters());
    progress_line.finish();
    if (!summary)
        return tl::unexpected(std::move(summary.error()));
    const auto& s = *summary;
    // content_compared is always true here, because a digest stands for a key's data, while the
    // plain diff compares data only on request.
    if (cli.json)
        out.print(R"({{"schema":1,"type":"summary","added":{},"removed":{},"changed":{},)"
                  R"("moved":{},"unreadable":{},"unchanged":{},"content_compared":true}})"
                  "\n",
                  s.added, s.removed, s.changed, s.moved, s.unreadable, s.unchanged);
    else
        out.print("{} added, {} removed, {} changed, {} served by another archive, {} not "
                  "compared; {} unchanged\n",
                  s.added, s.removed, s.changed, s.moved, s.unreadable, s.unchanged);
    // Read failures outrank differences, as in the other commands.
    if (failed)
        return kStatusFailed;
    return s.any_difference() ? kStatusProblemFound : kStatusDone;
}

} // namespace quellmar::tools
