// SPDX-License-Identifier: MIT
// Writing archives and trees: ArchiveWriter, and the operations behind qra's extract, pack,
// repack and diff --patch, with the same options and the same guarantees.
#include "writing.hpp"

#include "content.hpp"
#include "failure.hpp"
#include "keys.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/toolkit/extract.hpp"
#include "quellmar/toolkit/pack.hpp"
#include "quellmar/toolkit/patch.hpp"
#include "quellmar/toolkit/repack.hpp"

#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <pybind11/stl.h>

namespace quellmar::python {
namespace py = pybind11;

namespace {

// Writes archives and trees for Python, either entry by entry through ArchiveWriter or in one call
// through pack, extract, repack and patch. The four functions turn their arguments into C++ values
// while the interpreter's lock is held, then release it for the work and throw Failure when that
// fails. An ArchiveWriter collects entries and namespaces first and writes them in finish; finish
// and discard both end its use, and adding is refused from then on. Mounted contents are held
// through shared pointers until a call ends, since the work reads their archives without the lock.
struct Totals {
    std::uint64_t entries = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t payloads = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t archive_bytes = 0;
};

// Filled by position, and all five fields have the same type: reordering the fields of Totals
// without this list would swap numbers with no error from the compiler.
Totals totals_of(const dat::QraWriteTotals& t) {
    return {t.entries, t.data_bytes, t.payloads, t.payload_bytes, t.archive_bytes};
}

// The two lists grow while the patch is being written, through callbacks; the totals and counts
// are copied in afterwards. A patch is complete when both lists are empty.
struct PatchResult {
    Totals totals;
    std::uint64_t added = 0;
    std::uint64_t changed = 0;
    std::vector<Key> removed;
    std::vector<Key> fallback_not_kept;
};

// Zero means no compression and becomes an empty optional; -1 is refused, and 3 passes on as 3.
// Code further on tests for a level being present, not for zero.
std::optional<int> level_argument(int level) {
    if (level < 0)
        throw Failure{Failure::Kind::value, fmt::format("invalid zstd level {}", level)};
    return level == 0 ? std::nullopt : std::optional<int>(level);
}

// None takes the platform's default number of workers. Zero has its own ValueError because it fits
// unsigned; a negative number does not, and the binding refuses it before this runs.
unsigned jobs_argument(std::optional<unsigned> jobs) {
    if (jobs && *jobs == 0)
        throw Failure{Failure::Kind::value, "jobs must be at least 1"};
    return jobs.value_or(platform::default_workers());
}

// For the toolkit operations, whose failures arrive as a chain of messages: all of them become
// quellmar.Error, with no finer choice of exception type as dat_failure makes.
[[noreturn]] void fail_with(const platform::ErrorChain& chain) {
    throw Failure{Failure::Kind::error, chain_text(chain)};
}

// Entries collected, written in one pass on a clean exit.
class ArchiveWriter {
public:
    // Members are set in the order they are declared, so a bad path is reported before a bad
    // level, and that before bad jobs. The path is only kept here; the writer gets it in finish.
    ArchiveWriter(py::handle path, int level, std::optional<unsigned> jobs)
        : path_(path_argument(path)), level_(level_argument(level)),
          writer_(dat::QraWriterOptions{.jobs = jobs_argument(jobs)}) {}

    void add(py::handle key_value, py::handle data, std::optional<int> flags,
             std::optional<bool> compressed, bool fallback, std::uint32_t type_id,
             std::uint8_t storage_id, std::uint16_t reserved) {
        // Comes before the arguments are looked at, so a finished writer is reported as such even
        // when the key or the options are wrong as well.
        check_open();
        const auto key = key_argument(key_value);
        // Options are checked before the data is copied, so a bad flags value costs no allocation.
        const auto options =
            entry_options(flags, compressed, fallback, type_id, storage_id, reserved);
        // This cast checks nothing. The request on the next line is what raises Python's error
        // when the object offers no buffer.
        py::buffer buffer = py::reinterpret_borrow<py::buffer>(data);
        py::buffer_info info = buffer.request();
        const auto* bytes = static_cast<const std::uint8_t*>(info.ptr);
        // The entry gets its own copy, so the caller may change or free the data once add returns,
        // although it is written only by finish. The copy is declared outside the block to outlive
        // the release of the lock.
        platform::ByteBuffer copy;
        {
            // Bytes, not items: the buffer's size counts items, so 6 items of 2 bytes give 12.
            const std::size_t size = static_cast<std::size_t>(info.size * info.itemsize);
            // The lock is released for the allocation and the copy alone. Here info still holds
            // the view, and with it the source memory.
            py::gil_scoped_release unlocked;
            auto made = platform::ByteBuffer::try_uninitialized(size);
            if (!made)
                throw Failure{Failure::Kind::no_memory,
                              fmt::format("no memory for {} bytes of data", size)};
            // With no data the source pointer may be null, which memcpy does not allow even for a
            // length of zero. The entry is still added, with an empty buffer.
            if (size > 0)
                std::memcpy(made->data(), bytes, size);
            copy = std::move(*made);
        }
        // By now the lock is held again. A key given before is not refused as a duplicate here;
        // finish reports that.
        check(writer_.add(key.namespace_, key.file_id, std::move(copy), options), key);
    }

    void add_file(py::handle key_value, py::handle file, std::optional<int> flags,
                  std::optional<bool> compressed, bool fallback, std::uint32_t type_id,
                  std::uint8_t storage_id, std::uint16_t reserved) {
        check_open();
        const auto key = key_argument(key_value);
        const auto options =
            entry_options(flags, compressed, fallback, type_id, storage_id, reserved);
        // Passes the path on and not the contents, so the file must stay in place, with the data
        // wanted, until finish has read it.
        check(writer_.add_file(key.namespace_, key.file_id, path_argument(file), options), key);
    }

    void declare_namespace(py::handle label) {
        check_open();
        // A malformed label is refused here as a ValueError, so the branch below is left with what
        // the writer itself refuses. No file is involved there, hence the empty file name.
        const std::string checked = label_argument(label);
        if (auto declared = writer_.declare_namespace(checked); !declared)
            throw dat_failure(declared.error(), fmt::format("cannot declare {}", checked), {});
    }

    Totals finish() {
        check_open();
        // Set before the lock is released and before the outcome is known. A second finish or a
        // new add that starts while the archive is being written is refused, and a failed finish
        // leaves the writer spent: its entries have to be added again to a new one.
        done_ = true;
        // Compression and writing run without the lock, so other Python threads go on meanwhile.
        // Errors below are therefore C++ values, not Python exceptions.
        py::gil_scoped_release unlocked;
        auto totals = writer_.finish(path_);
        // Must come before the general case: a repeated key is the caller's mistake and gives a
        // ValueError naming the key, where the general mapping would choose the exception by the
        // kind of archive error.
        if (!totals && totals.error().kind() == dat::DatErrorKind::DuplicateNamespacedId) {
            const auto& key = totals.error().namespaced_id();
            throw Failure{Failure::Kind::value,
                          fmt::format("failed to write {}: {} was added twice", path_,
                                      content::format_resource_key(key.namespace_, key.file_id))};
        }
        // The path goes in twice: in the message for the reader, and as the file name that an
        // OSError carries.
        if (!totals)
            throw dat_failure(totals.error(), fmt::format("failed to write {}", path_), path_);
        return totals_of(*totals);
    }

    // Drops what was added: nothing is written.
    void discard() {
        // No check for an open writer, so it may be called again or after finish.
        done_ = true;
        // Assigning an empty writer frees the collected data at once, without waiting for Python
        // to drop the object. The number of jobs is lost with it, which does not matter as done_
        // bars any later finish.
        writer_ = dat::QraWriter();
    }

    [[nodiscard]] bool closed() const { return done_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Works on a closed writer too; after discard it counts the new, empty one.
    [[nodiscard]] std::size_t namespace_count() const { return writer_.namespace_count(); }

private:
    // Discarding closes the writer as well, so this message also appears for one that was
    // discarded and wrote nothing.
    void check_open() const {
        if (done_)
            throw Failure{Failure::Kind::closed,
                          fmt::format("the writer of {} is finished", path_)};
    }
    // Turns the writer's refusal of one entry into an exception naming its key. On success it does
    // nothing, so both add methods simply end with it.
    void check(const dat::DatResult<void>& added, const content::OwnedResourceKey& key) const {
        if (!added) {
            Failure failure =
                dat_failure(added.error(),
                            fmt::format("cannot add {}",
                                        content::format_resource_key(key.namespace_, key.file_id)),
                            {});
            // dat_failure takes bad bytes to come from a damaged archive, but here they come from
            // the caller, so those kinds turn into ValueError. A failed system call or want of
            // memory keeps its own exception.
            if (failure.kind == Failure::Kind::damaged || failure.kind == Failure::Kind::error)
                failure.kind = Failure::Kind::value; // what the caller gave is refused
            throw failure;
        }
    }
    // As qra pack takes a manifest's record: with `flags`, compressed (even when that does not
    // make it smaller) or plain as they say, with every other bit carried; without, compressed
    // when that makes the data smaller, or as `compressed` says.
    dat::QraEntryOptions entry_options(std::optional<int> flags, std::optional<bool> compressed,
                                       bool fallback, std::uint32_t type_id,
                                       std::uint8_t storage_id, std::uint16_t reserved) const {
        // Starts from the keyword arguments and the writer's level. If neither flags nor
        // compressed is given, this is already the result, and the data is compressed only when
        // that makes it smaller.
        dat::QraEntryOptions options{.zstd_level = level_,
                                     .fallback = fallback,
                                     .type_id = type_id,
                                     .storage_id = storage_id,
                                     .reserved = reserved};
        if (flags) {
            // Checked as an int before the narrowing below, which would otherwise turn 256 into 0
            // without a word.
            if (*flags < 0 || *flags > 0xFF)
                throw Failure{Failure::Kind::value,
                              fmt::format("flags {} do not fit in a byte", *flags)};
            // The flags byte holds the compressed bit itself, so a second answer could contradict
            // it. Even an agreeing pair is refused.
            if (compressed)
                throw Failure{Failure::Kind::value, "give flags or compressed, not both"};
            const auto byte = static_cast<std::uint8_t>(*flags);
            // Rewrites the choice in the form of the keyword argument, so the block below serves
            // both ways of giving it. With flags 0 this becomes false, and the entry is stored
            // plain.
            compressed = (byte & dat::QraEntry::kCompressed) != 0;
            // Either source can set the mark: flags without the bit do not cancel fallback=True.
            options.fallback = fallback || (byte & dat::QraEntry::kFallback) != 0;
            // The whole byte is carried, so bits that this code does not interpret reach the
            // archive too.
            options.carried_flags = byte;
        }
        // Tests whether a choice was made, not which one: compressed=False enters this block as
        // well and clears the level, so the data is stored plain whatever level the writer has.
        if (compressed) {
            options.always_compress = *compressed;
            if (!*compressed)
                options.zstd_level = std::nullopt;
        }
        return options;
    }

    std::string path_;
    // Empty for level 0. It is the default for each entry, and entry_options can clear it for a
    // single one.
    std::optional<int> level_;
    dat::QraWriter writer_;
    // Set by finish and discard and not cleared again, so a writer serves for one archive.
    bool done_ = false;
};

// None and an empty list give the same empty result. A label that no namespace can have stops the
// call with a ValueError, wherever it stands in the list.
std::vector<dat::ResourceNamespace> labels_argument(const std::optional<py::list>& labels) {
    std::vector<dat::ResourceNamespace> out;
    if (labels)
        for (py::handle label : *labels)
            out.push_back(*dat::ResourceNamespace::new_(label_argument(label)));
    return out;
}

} // namespace

// The lists in PatchResult hold Key objects, which reach Python through the class that
// register_keys makes, so that one has to be registered before a patch result is read.
void register_writing(py::module_& m) {
    py::class_<Totals>(m, "WriteTotals", "What writing an archive wrote.")
        .def_readonly("entries", &Totals::entries, "Entries written.")
        .def_readonly("data_bytes", &Totals::data_bytes, "The entries' data, before compression.")
        .def_readonly("payloads", &Totals::payloads,
                      "Payloads stored: entries with identical ones share one.")
        .def_readonly("payload_bytes", &Totals::payload_bytes, "Stored bytes of those payloads.")
        .def_readonly("archive_bytes", &Totals::archive_bytes, "The whole file's length.")
        .def("__repr__", [](const Totals& t) {
            return fmt::format("<quellmar.WriteTotals {} entries, {} bytes>", t.entries,
                               t.archive_bytes);
        });

    py::class_<ArchiveWriter>(m, "ArchiveWriter", R"(A new archive, written in one pass.

Entries are collected by ``add`` and ``add_file``, and the archive is written at ``path`` by
``finish``, or on leaving a ``with`` block without an exception; an exception leaves nothing
behind (an existing file stays as it was). The bytes written depend only on the entries and
their options, as ``qra pack`` writes them: the same entries packed by ``qra pack`` give the
same file. ``level`` is the zstd level (0: every payload stored as it is); ``jobs`` threads
compress while ``finish`` writes (default: the CPUs this process may use).)")
        .def(py::init<py::handle, int, std::optional<unsigned>>(), py::arg("path"), py::kw_only(),
             py::arg("level") = 3, py::arg("jobs") = py::none(),
             "A writer of the archive at ``path``.")
        .def("add", &ArchiveWriter::add, py::arg("key"), py::arg("data"), py::kw_only(),
             py::arg("flags") = py::none(), py::arg("compressed") = py::none(),
             py::arg("fallback") = false, py::arg("type_id") = 0, py::arg("storage_id") = 0,
             py::arg("reserved") = 0,
             R"(Adds the entry of ``key`` holding ``data`` (bytes or any buffer).

``flags`` is the whole flags byte, as a manifest records it: stored compressed when its bit 1
says so (even when that does not make it smaller), the fallback mark from bit 4, the other
bits carried. Without it, the data is compressed when that makes it smaller, or as
``compressed`` says, and marked fallback when ``fallback``. ValueError for a key added twice
(at ``finish``) or data that an entry cannot describe.)")
        .def("add_file", &ArchiveWriter::add_file, py::arg("key"), py::arg("path"), py::kw_only(),
             py::arg("flags") = py::none(), py::arg("compressed") = py::none(),
             py::arg("fallback") = false, py::arg("type_id") = 0, py::arg("storage_id") = 0,
             py::arg("reserved") = 0,
             "Adds the entry of ``key`` whose data is the file at ``path``, read by "
             "``finish``; the options are those of ``add``.")
        .def("declare_namespace", &ArchiveWriter::declare_namespace, py::arg("label"),
             "Declares a namespace that the archive lists even without entries: the client's "
             "mount order counts an archive's namespaces.")
        .def_property_readonly("namespace_count", &ArchiveWriter::namespace_count,
                               "The namespaces that the archive will list so far.")
        .def_property_readonly("path", &ArchiveWriter::path, "The archive's path.")
        .def_property_readonly("closed", &ArchiveWriter::closed,
                               "Whether the writer finished or was discarded.")
        .def("finish", &ArchiveWriter::finish,
             "Writes the archive (``WriteTotals``); the writer is spent afterwards. Until it "
             "is complete and flushed, the archive lies under a temporary name beside "
             "``path``: after a failure, ``path`` is as it was.")
        .def("discard", &ArchiveWriter::discard, "Drops every entry added: nothing is written.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](ArchiveWriter& w, py::handle type, py::handle, py::handle) {
            // A block may call finish or discard itself; without this test, leaving it normally
            // would call finish again and raise for a closed writer.
            if (w.closed())
                return;
            // No exception type means that the block ended normally. The totals are dropped here,
            // so a caller who wants them calls finish inside the block. An error of finish leaves
            // the with statement, and an exception from the block is passed on because nothing is
            // returned.
            if (type.is_none())
                static_cast<void>(w.finish());
            else
                w.discard();
        });

    m.def(
        "pack",
        [](py::handle source, py::handle output, int level, std::optional<unsigned> jobs,
           bool manifest, bool unlisted, py::handle mount_first) {
            // All Python arguments are read here, before the lock is released; below that point
            // the code works on strings, options and the mounted state alone.
            const std::string source_path = path_argument(source);
            const std::string out = path_argument(output);
            toolkit::PackOptions options{.zstd_level = level_argument(level),
                                         .jobs = jobs_argument(jobs),
                                         .take_unlisted = unlisted};
            // Stays null without mount_first, and the code below tests for that. It is held to the
            // end of the call because packing reads the archives it owns.
            std::shared_ptr<MountState> beside;
            if (!mount_first.is_none())
                beside = content_argument(mount_first);
            // Declared after beside and so destroyed before it: the lock is held again when the
            // mounted state is let go.
            py::gil_scoped_release unlocked;
            if (beside) {
                // Asks before any packing whether the output may be written, given the archives
                // mounted beside it, so a refusal comes before the work starts. It names the
                // output as the file concerned.
                const auto inputs = content::mounted_archive_inputs(beside->mounted().archives);
                if (auto refused = dat::check_archive_target(out, inputs); !refused)
                    throw dat_failure(refused.error(), fmt::format("cannot write {}", out), out);
                options.mount_first_among = beside->mounted().archives;
            }
            // The flag decides what source means: a manifest file, or a folder. Both take the same
            // options and give the same kind of totals.
            auto totals = manifest ? toolkit::pack_manifest(source_path, out, options)
                                   : toolkit::pack_tree(source_path, out, options);
            if (!totals)
                fail_with(totals.error());
            return totals_of(*totals);
        },
        py::arg("source"), py::arg("output"), py::kw_only(), py::arg("level") = 3,
        py::arg("jobs") = py::none(), py::arg("manifest") = false, py::arg("unlisted") = false,
        py::arg("mount_first") = py::none(),
        R"(Makes the archive ``output`` of a folder that ``extract`` wrote, as ``qra pack`` does.

With ``manifest``, ``source`` is a manifest whose files may lie anywhere. ``unlisted`` packs
the files that the folder's manifest does not list. ``mount_first`` (a Content or a path):
``output`` is to mount before each of its archives. ``output`` is replaced whole or left as it
was. Returns ``WriteTotals``.)");

    m.def(
        "extract",
        [](py::handle content_value, py::handle folder, std::optional<py::list> namespaces,
           std::uint32_t first_id, std::uint32_t last_id, bool force, bool raw,
           std::optional<unsigned> jobs) {
            // Takes a Content or a path. The state is held in a local, so its archives last until
            // extraction is over even if the caller's object goes away meanwhile.
            auto state = content_argument(content_value);
            const std::string dir = path_argument(folder);
            // The defaults, 0 and 0xFFFFFFFF, cover every 32-bit id, so leaving both out does not
            // narrow the selection.
            toolkit::ExtractOptions options{.filter = {.namespaces = labels_argument(namespaces),
                                                       .first_id = first_id,
                                                       .last_id = last_id},
                                            .force = force,
                                            .raw = raw,
                                            .jobs = jobs_argument(jobs)};
            // Declared outside the block so that the counts are still there once the lock is held
            // again. On failure the exception leaves first and no counts are returned.
            toolkit::ExtractSummary summary;
            {
                py::gil_scoped_release unlocked;
                auto extracted = toolkit::extract_content(state->mounted().archives, dir, options);
                if (!extracted)
                    fail_with(extracted.error());
                summary = *extracted;
            }
            // Becomes a Python tuple, files first and then bytes, as the help text promises.
            return std::make_pair(summary.files, summary.bytes);
        },
        py::arg("content"), py::arg("folder"), py::kw_only(), py::arg("namespaces") = py::none(),
        py::arg("first_id") = 0, py::arg("last_id") = 0xFFFFFFFFu, py::arg("force") = false,
        py::arg("raw") = false, py::arg("jobs") = py::none(),
        R"(Writes every served key of ``content`` (a Content or a path) as a file under ``folder``
with its manifest, as ``qra extract`` does; ``pack`` makes the archive again. Returns
``(files, bytes)``.)");

    m.def(
        "repack",
        [](py::handle content_value, py::handle output, bool check, py::handle mount_first) {
            auto state = content_argument(content_value);
            const std::string out = path_argument(output);
            // Optional as in pack: null means that the option for the mount order is left at its
            // default.
            std::shared_ptr<MountState> beside;
            if (!mount_first.is_none())
                beside = content_argument(mount_first);
            toolkit::RepackOptions options{.check_payloads = check};
            // The last Python object has been read by now. Both states were declared earlier, so
            // they are let go after the lock is taken back.
            py::gil_scoped_release unlocked;
            if (beside)
                options.mount_first_among = beside->mounted().archives;
            // The archives of the content are the input and stay mounted throughout. The totals
            // describe the new archive, not the ones read.
            auto totals = toolkit::repack_content(state->mounted().archives, out, options);
            if (!totals)
                fail_with(totals.error());
            return totals_of(*totals);
        },
        py::arg("content"), py::arg("output"), py::kw_only(), py::arg("check") = false,
        py::arg("mount_first") = py::none(),
        R"(Writes the one archive ``output`` that serves exactly what ``content`` (a Content or a
path) serves, as ``qra repack`` does; ``check`` decodes each payload first. Returns
``WriteTotals``.)");

    py::class_<PatchResult>(m, "PatchResult", "What ``patch`` wrote, and what it could not do.")
        .def_readonly("totals", &PatchResult::totals, "The archive written (``WriteTotals``).")
        .def_readonly("added", &PatchResult::added, "Keys that only the new content serves.")
        .def_readonly("changed", &PatchResult::changed, "Keys whose data or fields differ.")
        .def_readonly("removed", &PatchResult::removed,
                      "Keys that the new content does not serve: no patch can remove them.")
        .def_readonly("fallback_not_kept", &PatchResult::fallback_not_kept,
                      "Keys whose fallback mark the patch cannot keep over an unmarked copy.")
        .def_property_readonly(
            "complete",
            [](const PatchResult& r) { return r.removed.empty() && r.fallback_not_kept.empty(); },
            "Whether every key resolves with the patch as in the new content.");

    m.def(
        "patch",
        [](py::handle old_value, py::handle new_value, py::handle output,
           std::optional<unsigned> jobs) {
            // Both contents are opened, if given as paths, before anything is written, so a bad
            // second argument leaves no output behind.
            auto old_state = content_argument(old_value);
            auto new_state = content_argument(new_value);
            const std::string out = path_argument(output);
            // Must come before the options and stay where it is until the patch is written: the
            // callbacks made below keep references to its two lists.
            PatchResult result;
            // Makes a callback that appends to the given list. The inner lambda refers to the list
            // itself and not to the parameter of collect, so it stays valid after collect has
            // returned.
            const auto collect = [](std::vector<Key>& into) {
                return [&into](const dat::ResourceNamespace& ns, std::uint32_t id) {
                    // Runs while the interpreter's lock is released, so it makes C++ keys and no
                    // Python objects. The label is copied because the namespace is merely lent for
                    // the call.
                    into.push_back(Key{std::string(ns.as_str()), id});
                };
            };
            // The two lists are told apart by which callback fills them; exchanging them would
            // compile and report removed keys as lost fallback marks.
            const toolkit::PatchOptions options{.jobs = jobs_argument(jobs),
                                                .on_removed = collect(result.removed),
                                                .on_fallback_not_kept =
                                                    collect(result.fallback_not_kept)};
            py::gil_scoped_release unlocked;
            // The old content goes in as a whole mount and the new one as its archives. Both
            // callbacks may run during this call, so the lists are to be read only after it.
            auto summary = toolkit::write_patch(old_state->mounted(), new_state->mounted().archives,
                                                out, options);
            if (!summary)
                fail_with(summary.error());
            // The lists are filled by now, and the counts come from the summary. If writing
            // failed, the exception has left above and the lists gathered so far are dropped.
            result.totals = totals_of(summary->totals);
            result.added = summary->added;
            result.changed = summary->changed;
            return result;
        },
        py::arg("old"), py::arg("new"), py::arg("output"), py::kw_only(),
        py::arg("jobs") = py::none(),
        R"(Writes at ``output`` the smallest archive that, placed beside the archives of ``old``,
makes every key resolve as in ``new``, and checks it, as ``qra diff --patch`` does
(``PatchResult``). ``old`` and ``new`` are Content objects or paths.)");
}

} // namespace quellmar::python
