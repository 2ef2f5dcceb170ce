/*
 * Lists the merged content of a mounted path, as aligned text or as one JSON object per line.
 * run_qra_ls mounts the path, builds a filter and a RowWriter, prints the header and lets
 * list_merged call the writer back for keys and problems. Rows go out as they arrive, so the
 * writer works out column width, display names and the archive selection beforehand. It also keeps
 * the current namespace's label between calls. An index that cannot be read does not end the
 * listing at once; it is remembered and decides the status at the end.
 */
#include "mount.hpp"
#include "qra_run.hpp"
#include "qra_text.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <fmt/compile.h>
#include <fmt/format.h>

namespace quellmar::tools {
namespace {

namespace logging = platform::logging;
using content::ArchiveCopy;
using content::ListedKey;

constexpr std::size_t kStateWidth = 21; // "unreachable duplicate"
// state_padding cuts its blanks from this as a view, without building a string. It must hold at
// least kStateWidth + 2 = 23 of them, or short states would push the last column out of line.
constexpr std::string_view kSpaces =
    "                                                                ";

// Writes the rows of a merged listing as they come: text in aligned columns of fixed width,
// or one JSON object per line.
class RowWriter final : public content::ListingObserver {
public:
    // Fills names_, shown_ and wanted_ in step, one element per archive, so the archive number of
    // a copy indexes all three. The writer keeps references to cli and out and a span over the
    // archives, so these must outlive it.
    RowWriter(const QraCli& cli, std::span<const content::MountedArchive> archives, OutputSink& out)
        : cli_(cli), archives_(archives), out_(out) {
        for (const auto& archive : archives) {
            names_.push_back(platform::display_path(std::string(archive.name())));
            shown_.push_back(platform::display_path(archive.path));
            // Without --archive every archive is wanted; otherwise matching one of the given names
            // is enough.
            wanted_.push_back(
                cli.archives.empty() ||
                std::any_of(cli.archives.begin(), cli.archives.end(), [&](const std::string& name) {
                    return archive_is_named(archive, name);
                }));
            // Takes in the spans of all mounted archives, even those that the filters will leave
            // out, because the width must be fixed before the first row is written.
            for (const auto& span : archive.reader->namespace_spans())
                label_width_ = std::max(label_width_, span.namespace_.as_str().size());
        }
        // The title is 9 wide: if eor/cell (8) is the longest label the column stays at 9, while
        // eor/portal makes it 10.
        label_width_ = std::max(label_width_, std::string_view("NAMESPACE").size());
    }

    // Its widths repeat those in row and must change with them. FLAGS and two blanks take 7
    // places; a row writes the flags and five blanks, which lines up for flags text of two
    // characters.
    void header() {
        if (cli_.json)
            return;
        std::string line = fmt::format("{:<{}}  {:<10}  {:>10}  {:>10}  FLAGS  ", "NAMESPACE",
                                       label_width_, "ID", "SIZE", "STORED");
        if (cli_.all)
            line += fmt::format("{:<{}}  ", "STATE", kStateWidth);
        if (cli_.long_rows)
            line += fmt::format("{:<10}  {:>7}  {:>20}  ", "TYPE", "STORAGE", "OFFSET");
        out_.print("{}ARCHIVE\n", line);
    }

    // Counts archives, not copies, for --shadowed: two copies inside one archive do not make a key
    // shadowed.
    void key(const ListedKey& key) override {
        if (cli_.shadowed && key.archives_holding < 2)
            return;
        // Compares pointers, not labels. Should an equal namespace come at another address, its
        // label is merely prepared again.
        if (key.namespace_ != current_namespace_)
            start_namespace(*key.namespace_);
        // Without --all the archive filter looks at the winner alone, so a key that the named
        // archive holds only as a hidden copy gives no row. With --all that copy is tested by
        // itself and shown.
        if (!cli_.all) {
            const ArchiveCopy& winner = key.copies[key.winner];
            if (wanted_[winner.archive])
                row(key, winner);
            return;
        }
        for (const ArchiveCopy& copy : key.copies)
            if (wanted_[copy.archive])
                row(key, copy);
    }

    // Logged as a warning only; failed_ stays as it is, so this does not change the exit status.
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        logging::log(kQraLogTarget, logging::Level::Warn,
                     "Span {} of {} is out of order at index position {}: entries out of order "
                     "are left out, and lookups in it may miss ids",
                     ns, shown_[archive], position);
    }

    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        // Rows already produced are flushed before the message, so they are not left behind it in
        // the buffer. The flag makes the run end as failed even if later keys are listed.
        failed_ = true;
        (void)out_.flush();
        report_failure(chain_of(error).context(fmt::format(
            "failed to read the index of {} in namespace {}; its entries from there on are "
            "left out",
            shown_[archive], ns)));
    }

    bool failed() const { return failed_; }

private:
    // Prepares the label once per namespace in both forms, so the rows that follow only copy it.
    void start_namespace(const dat::ResourceNamespace& ns) {
        current_namespace_ = &ns;
        const std::string_view label = ns.as_str();
        padded_label_ = std::string(label);
        // With a width of 10, eor/cell (8) gets 4 blanks and fills 12 places. The subtraction is
        // unsigned, so label_width_ must cover every label that is listed.
        padded_label_.append(label_width_ + 2 - label.size(), ' ');
        json_label_ = json_string(label);
    }

    void row(const ListedKey& key, const ArchiveCopy& copy) {
        if (cli_.json)
            return json_row(key, copy);
        const dat::QraEntry& e = copy.entry;
        // The common case, with sizes in plain bytes and no extra columns, goes through a format
        // compiled at build time and skips the temporary string. Its layout must stay the same as
        // that of the general path below.
        if (!cli_.long_rows && !cli_.human) {
            if (cli_.all)
                out_.print_compiled(FMT_COMPILE("{}0x{:08X}  {:>10}  {:>10}  {}     {}{}{}\n"),
                                    padded_label_, key.file_id, e.size, e.comp_size, flags_text(e),
                                    content::copy_state_text(copy.state), state_padding(copy.state),
                                    names_[copy.archive]);
            else
                out_.print_compiled(FMT_COMPILE("{}0x{:08X}  {:>10}  {:>10}  {}     {}\n"),
                                    padded_label_, key.file_id, e.size, e.comp_size, flags_text(e),
                                    names_[copy.archive]);
            return;
        }
        std::string line = fmt::format("{}0x{:08X}  {:>10}  {:>10}  {}     ", padded_label_,
                                       key.file_id, size_text(e.size, cli_.human),
                                       size_text(e.comp_size, cli_.human), flags_text(e));
        if (cli_.all)
            line += fmt::format("{}{}", content::copy_state_text(copy.state),
                                state_padding(copy.state));
        // Ten places for the type (0x and 8 digits), 7 and 20 for the others, to match the header.
        // The largest 64-bit number has 20 digits.
        if (cli_.long_rows)
            line += fmt::format("0x{:08X}  {:>7}  {:>20}  ", e.type_id, e.storage_id, e.offset);
        out_.print("{}{}\n", line, names_[copy.archive]);
    }

    // Fills the state up to 23 places: the 21 characters of "unreachable duplicate" get 2 blanks.
    // Holds for states of at most 23 characters, as the subtraction is unsigned.
    static std::string_view state_padding(content::CopyState state) {
        return kSpaces.substr(0, kStateWidth + 2 - content::copy_state_text(state).size());
    }

    // json_label_ goes in as it is, since start_namespace already made a JSON string of it. The
    // part before append_copy_json ends with a comma and the part after begins with one, so that
    // call must add members without a comma at either end.
    void json_row(const ListedKey& key, const ArchiveCopy& copy) {
        std::string line = "{\"schema\":1,\"namespace\":";
        line += json_label_;
        fmt::format_to(std::back_inserter(line), ",\"id\":{},\"id_hex\":\"0x{:08X}\",", key.file_id,
                       key.file_id);
        append_copy_json(line, copy, shown_[copy.archive]);
        fmt::format_to(std::back_inserter(line), ",\"copies\":{},\"archives_holding\":{}}}\n",
                       key.copies.size(), key.archives_holding);
        out_.print("{}", line);
    }

    const QraCli& cli_;
    std::span<const content::MountedArchive> archives_;
    OutputSink& out_;
    std::vector<std::string> names_; // file names, display form
    std::vector<std::string> shown_; // paths, display form
    std::vector<bool> wanted_;       // --archive
    std::size_t label_width_ = 0;
    // Null until the first listed key, which therefore always prepares its label.
    const dat::ResourceNamespace* current_namespace_ = nullptr;
    std::string padded_label_;
    std::string json_label_;
    bool failed_ = false;
};

} // namespace

tl::expected<int, platform::ErrorChain> run_qra_ls(const QraCli& cli, OutputSink& out) {
    auto repository = mount(cli.paths.front());
    if (!repository)
        return tl::unexpected(std::move(repository.error()));
    // Declared before the writer, which only holds a span over it.
    const std::vector<content::MountedArchive> archives = content::mounted_archives(*repository);
    // Ids and namespaces are filtered inside list_merged. The --archive and --shadowed options are
    // applied by the writer, which sees the key with all its copies.
    content::ListingFilter filter{.first_id = cli.first_id, .last_id = cli.last_id};
    for (const std::string& label : cli.namespaces)
        filter.namespaces.push_back(*dat::ResourceNamespace::new_(label));
    RowWriter writer(cli, archives, out);
    writer.header();
    content::list_merged(archives, filter, writer);
    // Known only after list_merged has returned. The rows written so far remain in the output even
    // when the status is kStatusFailed.
    return writer.failed() ? kStatusFailed : kStatusDone;
}

} // namespace quellmar::tools
