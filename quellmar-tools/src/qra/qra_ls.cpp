// SPDX-License-Identifier: MIT
#include "common/mount.hpp"
#include "qra/progress_line.hpp"
#include "qra/qra_run.hpp"
#include "qra/qra_text.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace quellmar::tools {
namespace {

using content::ArchiveCopy;
using content::ListedKey;

// The longest state text sets the width: 11 + 1 + 9 characters. state_padding relies on no state
// being longer than this plus the gap of 2.
constexpr std::size_t kStateWidth = 21; // "unreachable duplicate"
// Padding is cut from this string, so it must hold at least kStateWidth + 2 = 23 spaces.
constexpr std::string_view kSpaces =
    "                                                                ";

// Writes the rows of a merged listing as they come: text in aligned columns of fixed width,
// or one JSON object per line.
class RowWriter final : public content::ListingObserver {
public:
    // Prepares what every row needs once per archive, so that printing a row only looks it up.
    // `names_`, `shown_` and `wanted_` run parallel to `archives`, and ArchiveCopy::archive
    // indexes all three.
    RowWriter(const QraCli& cli, std::span<const content::MountedArchive> archives, OutputSink& out)
        : cli_(cli), archives_(archives), out_(out) {
        for (const auto& archive : archives) {
            names_.push_back(shown_name(archive));
            shown_.push_back(platform::display_path(archive.path));
            // With no --archive given, every archive is wanted.
            wanted_.push_back(
                cli.archives.empty() ||
                std::any_of(cli.archives.begin(), cli.archives.end(), [&](const std::string& name) {
                    return archive_is_named(archive, name);
                }));
            for (const auto& span : archive.reader->namespace_spans())
                label_width_ = std::max(label_width_, shown_label(span.namespace_).size());
        }
        // The heading sits in the same column, so the width is at least its 9 characters even when
        // all labels are shorter.
        label_width_ = std::max(label_width_, std::string_view("NAMESPACE").size());
        std::size_t longest_name = 0;
        for (const std::string& name : names_)
            longest_name = std::max(longest_name, name.size());
        // Label and its gap, then at most 20 characters for each of the fixed columns.
        row_.resize(label_width_ + 2 + 16 * 22 + longest_name + 1);
    }

    void header() {
        if (cli_.json)
            return;
        // These widths must match what row() writes: an id takes 10 characters, "0x" and 8 digits,
        // and the optional columns appear under the same flags in both places.
        std::string line = fmt::format("{:<{}}  {:<10}  {:>10}  {:>10}  FLAGS  ", "NAMESPACE",
                                       label_width_, "ID", "SIZE", "STORED");
        if (cli_.all)
            line += fmt::format("{:<{}}  ", "STATE", kStateWidth);
        if (cli_.long_rows)
            line += fmt::format("{:<10}  {:>7}  {:>20}  ", "TYPE", "STORAGE", "OFFSET");
        out_.print("{}ARCHIVE\n", line);
    }

    void key(const ListedKey& key) override {
        // A key held by fewer than two archives has nothing shadowed, so --shadowed drops it
        // before any label work.
        if (cli_.shadowed && key.archives_holding < 2)
            return;
        // Namespaces are compared by address, which is cheap for each key but needs one address to
        // stand for one namespace throughout the listing. The first key always differs from the
        // initial null.
        if (key.namespace_ != current_namespace_)
            start_namespace(*key.namespace_);
        if (!cli_.all) {
            // Without --all only the winning copy counts. If the winner lies in an archive that
            // --archive leaves out, the key gets no row, even when a wanted archive holds a
            // shadowed copy.
            const ArchiveCopy& winner = key.copies[key.winner];
            if (wanted_[winner.archive])
                row(key, winner);
            return;
        }
        all_rows(key);
    }

    // Copies that no lookup reaches are shown with the rest of --all.
    void unserved_key(const ListedKey& key) override {
        if (!cli_.all || (cli_.shadowed && key.archives_holding < 2))
            return;
        if (key.namespace_ != current_namespace_)
            start_namespace(*key.namespace_);
        all_rows(key);
    }

    // Only a warning: `failed_` stays as it is, so this does not change the exit status.
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        warn_span_out_of_order(shown_[archive], ns, position);
    }

    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        // Remembered and not returned, since this callback has no result; run_qra_ls asks failed()
        // after the listing.
        failed_ = true;
        report_index_read_failure(out_, shown_[archive], ns, error);
    }

    bool failed() const { return failed_; }

private:
    void all_rows(const ListedKey& key) {
        for (const ArchiveCopy& copy : key.copies)
            if (wanted_[copy.archive])
                row(key, copy);
    }

    // Caches both forms of the label, so that the rows of a namespace do not format it again.
    void start_namespace(const dat::ResourceNamespace& ns) {
        current_namespace_ = &ns;
        padded_label_ = shown_label(ns);
        // The constructor measured the labels of all archives' spans, so a label from them is
        // never wider than `label_width_`. A wider one could make this unsigned subtraction wrap
        // round.
        padded_label_.append(label_width_ + 2 - padded_label_.size(), ' ');
        json_label_ = json_string(ns.as_str());
    }

    // Formatted by hand into one buffer sized for the longest row: a listing can have
    // millions of rows.
    void row(const ListedKey& key, const ArchiveCopy& copy) {
        if (cli_.json)
            return json_row(key, copy);
        const dat::QraEntry& e = copy.entry;
        // `at` is the next free position in `row_`, and each helper returns it moved past what it
        // wrote. Nothing checks the end, so a new or wider column must still fit the size set in
        // the constructor.
        char* at = put(row_.data(), padded_label_);
        at = put_hex(at, key.file_id);
        at = put(at, "  ");
        at = put_size(at, e.size);
        at = put(at, "  ");
        at = put_size(at, e.comp_size);
        at = put(at, "  ");
        at = put(at, flags_text(e));
        // Five spaces after a two-character flags text fill the seven that "FLAGS" and its gap
        // take in the header.
        at = put(at, "     ");
        if (cli_.all) {
            at = put(at, content::copy_state_text(copy.state));
            at = put(at, state_padding(copy.state));
        }
        if (cli_.long_rows) {
            at = put_hex(at, e.type_id);
            at = put(at, "  ");
            at = put_right(at, e.storage_id, 7);
            at = put(at, "  ");
            at = put_right(at, e.offset, 20);
            at = put(at, "  ");
        }
        at = put(at, names_[copy.archive]);
        *at++ = '\n';
        // Only the part written for this row goes out; what an earlier, longer row left behind it
        // is ignored.
        out_.write(std::string_view(row_.data(), static_cast<std::size_t>(at - row_.data())));
    }

    // Copies without a terminating zero, and the caller must have made the room.
    static char* put(char* at, std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        return at + text.size();
    }

    char* put_size(char* at, std::uint64_t bytes) const {
        if (!cli_.human)
            return put_right(at, bytes, 10);
        const std::string text = size_text(bytes, true);
        // A text of 10 characters or more gets no fill; without the test the unsigned subtraction
        // would wrap.
        const std::size_t fill = text.size() < 10 ? 10 - text.size() : 0;
        std::memset(at, ' ', fill);
        return put(at + fill, text);
    }

    // "0x" and 8 upper-case hexadecimal digits.
    static char* put_hex(char* at, std::uint32_t value) {
        static constexpr std::string_view kDigits = "0123456789ABCDEF";
        at[0] = '0';
        at[1] = 'x';
        // Fills positions 9 down to 2 from the lowest four bits up, so leading zeros come by
        // themselves: 0x1F becomes 0x0000001F.
        for (int i = 9; i >= 2; --i, value >>= 4)
            at[i] = kDigits[value & 15];
        return at + 10;
    }

    // A decimal number right-aligned in `width` characters (at most 20).
    static char* put_right(char* at, std::uint64_t value, std::size_t width) {
        // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
        char digits[20];
        std::size_t count = 0;
        // The body runs before the test, so that zero is written as "0" and not as nothing.
        do {
            // Digits come lowest first and are stored from the end backwards: 407 puts 7, 0 and 4
            // at indexes 19, 18 and 17, and the text starts at 20 - 3 = 17.
            digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        // A number longer than `width` is written whole and pushes the later columns right, so no
        // digit is lost.
        const std::size_t fill = count < width ? width - count : 0;
        std::memset(at, ' ', fill);
        return put(at + fill, std::string_view(digits + sizeof digits - count, count));
    }

    static std::string_view state_padding(content::CopyState state) {
        // Fills the column and its gap: a state of 21 characters gets 2 spaces, one of 6 gets 17.
        return kSpaces.substr(0, kStateWidth + 2 - content::copy_state_text(state).size());
    }

    void json_row(const ListedKey& key, const ArchiveCopy& copy) {
        std::string line = "{\"schema\":1,\"namespace\":";
        // Appended without quotes of its own, because json_string has already made the label a
        // JSON value.
        line += json_label_;
        fmt::format_to(std::back_inserter(line), ",\"id\":{},\"id_hex\":\"0x{:08X}\",", key.file_id,
                       key.file_id);
        append_copy_json(line, copy, shown_[copy.archive]);
        fmt::format_to(std::back_inserter(line), ",\"copies\":{},\"archives_holding\":{}}}\n",
                       key.copies.size(), key.archives_holding);
        out_.print("{}", line);
    }

    // This and `out_` are references and `archives_` is a view, so what they refer to must outlive
    // the writer.
    const QraCli& cli_;
    std::span<const content::MountedArchive> archives_;
    OutputSink& out_;
    std::vector<std::string> names_; // file names, display form
    std::vector<std::string> shown_; // paths, display form
    std::vector<bool> wanted_;       // --archive
    std::size_t label_width_ = 0;
    const dat::ResourceNamespace* current_namespace_ = nullptr;
    std::string padded_label_;
    std::string json_label_;
    std::vector<char> row_; // room for the longest row
    bool failed_ = false;
};

} // namespace

tl::expected<int, platform::ErrorChain> run_qra_ls(const QraCli& cli, OutputSink& out) {
    // Created before mounting, so the elapsed time includes it, and its destructor ends the line
    // on every return path. The `true` keeps the line away when the rows themselves go to a
    // terminal.
    ProgressLine progress_line(kListingProgress, progress_wanted(cli.no_progress, true));
    auto repository = mount_content(cli.paths.front(), {.whole_index = true});
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    const std::vector<content::MountedArchive>& archives = repository->archives;
    // Names are checked before the header is printed, so a mistyped archive gives an error with no
    // output before it.
    for (const std::string& name : cli.archives)
        if (std::none_of(archives.begin(), archives.end(), [&](const content::MountedArchive& a) {
                return archive_is_named(a, name);
            }))
            return tl::unexpected(no_archive_named(name, repository->mounted_from));
    content::ListingFilter filter{.first_id = cli.first_id, .last_id = cli.last_id};
    for (const std::string& label : cli.namespaces)
        filter.namespaces.push_back(*dat::ResourceNamespace::new_(label));
    RowWriter writer(cli, archives, out);
    writer.header();
    // Drives the writer through its observer callbacks, one key at a time. The counters are null
    // when no progress line is shown.
    if (auto listed = content::list_merged(archives, filter, writer, progress_line.counters());
        !listed)
        return tl::unexpected(std::move(listed.error()));
    // An index that could not be read does not make the result an error: the rows already written
    // stand, and the status tells that the listing is incomplete.
    return writer.failed() ? kStatusFailed : kStatusDone;
}

} // namespace quellmar::tools
