// SPDX-License-Identifier: MIT
// The checks and comparisons behind qra's verify, conflicts and diff.
#include "checks.hpp"

#include "content.hpp"
#include "failure.hpp"
#include "keys.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/toolkit/conflicts.hpp"
#include "quellmar/toolkit/content_check.hpp"
#include "quellmar/toolkit/content_diff.hpp"

#include <fmt/format.h>
#include <pybind11/stl.h>

namespace quellmar::python {
namespace py = pybind11;

namespace {

// Runs the toolkit's archive check, conflict search and content comparison for Python and returns
// their results as iterators. Each bound function gets a content state from its argument, releases
// the GIL while the toolkit works, and has a callback or collector copy what is reported into
// plain C++ structs. With the GIL held again, the finished vector becomes Python objects. Errors
// leave as Failure exceptions, also from the unlocked part, whose guard takes the GIL back during
// unwinding. register_checks needs the module to hold Content already, since it adds methods to
// that class.
struct Finding {
    std::string archive;
    std::string severity;
    std::optional<std::string> label;
    std::optional<std::uint32_t> file_id;
    std::optional<std::uint32_t> position;
    std::string text;
};

struct Conflict {
    Key key;
    std::vector<CopyFacts> copies;
};

// Keeps the toolkit's record whole in facts, from which the Python properties work out their
// answers when asked. Its change flags go through compared() first, so that they are not shown for
// a key that only one side has.
struct Difference {
    std::string change;
    Key key;
    std::optional<EntryFacts> old_copy;
    std::optional<EntryFacts> new_copy;
    toolkit::KeyDifference facts;
    std::optional<std::string> read_error;
};

// A missing value means the platform's default number of workers, while an explicit 0 is refused
// as a value error instead of being read as "choose for me".
unsigned jobs_of(std::optional<unsigned> jobs) {
    if (jobs && *jobs == 0)
        throw Failure{Failure::Kind::value, "jobs must be at least 1"};
    return jobs.value_or(platform::default_workers());
}

// The damage that a listing met and that leaves its answer incomplete.
Failure index_failure(const MountState& state, std::size_t archive,
                      const dat::ResourceNamespace& ns, const dat::DatError& error) {
    // Damage has its own kind, apart from the Kind::error thrown when a whole operation fails.
    return {Failure::Kind::damaged,
            fmt::format("failed to read the index of {} in namespace {}; its entries from there "
                        "on are left out: {}",
                        state.archive_display(archive), ns.as_str(), error.text())};
}

// Copies each reported conflict into structs that own their strings. It keeps only a reference to
// the state, which must outlive it, and it is called while the GIL is released, so its methods
// must not touch Python objects.
class ConflictCollector final : public toolkit::ConflictObserver {
public:
    explicit ConflictCollector(const MountState& state) : state_(state) {}
    void conflict(const toolkit::KeyConflict& conflict) override {
        const content::ListedKey& key = conflict.key;
        Conflict out{Key{std::string(key.namespace_->as_str()), key.file_id}, {}};
        const std::optional<std::size_t> winner = key.winner;
        // The index pairs each copy with its entries in conflict.content and conflict.differences,
        // so the three lists have to run in the same order.
        for (std::size_t i = 0; i < key.copies.size(); ++i) {
            const content::ArchiveCopy& copy = key.copies[i];
            CopyFacts facts{
                place_of(state_, copy.archive),
                copy.index_position,
                copy.entry,
                std::string(content::copy_state_text(copy.state)),
                content::copy_reason(key.copies, winner, copy, state_.mounted().archives),
                copy.left_out};
            // An empty list means that no contents were compared. The content text and the
            // differing fields then keep their defaults, and differences is not indexed at all.
            if (!conflict.content.empty()) {
                facts.content = std::string(toolkit::copy_content_text(conflict.content[i]));
                // As qra words it: the fields that differ, once one besides the data does.
                const toolkit::CopyDifferences& d = conflict.differences[i];
                // The names come in the fixed order of this list: if fields() holds and data and
                // type_id differ, Python sees "data" and then "type_id". If only the data differs,
                // the list stays empty and the content text alone tells of it.
                if (d.fields())
                    for (const auto& [differs, name] :
                         {std::pair{d.data, "data"}, std::pair{d.type_id, "type_id"},
                          std::pair{d.storage_id, "storage_id"}, std::pair{d.other_flags, "flags"}})
                        if (differs)
                            facts.differing_fields.emplace_back(name);
            }
            out.copies.push_back(std::move(facts));
        }
        conflicts.push_back(std::move(out));
    }
    // A span out of order is neither recorded nor made a failure, unlike an index that could not
    // be read.
    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        // Only the first failure is kept. It is stored, not thrown, so no exception passes through
        // the toolkit from here; the caller throws it once the search has returned.
        if (!failure)
            failure = index_failure(state_, archive, ns, error);
    }

    std::vector<Conflict> conflicts;
    std::optional<Failure> failure;

private:
    const MountState& state_;
};

// Does for two contents what ConflictCollector does for one. Both states are held by reference and
// must outlive it, and its methods also run without the GIL.
class DifferenceCollector final : public toolkit::ContentDiffObserver {
public:
    DifferenceCollector(const MountState& old_state, const MountState& new_state)
        : old_(old_state), new_(new_state) {}
    void difference(const toolkit::KeyDifference& d) override {
        Key key{std::string(d.namespace_.as_str()), d.file_id};
        // Builds one side's facts, or nothing when that side lacks the key, as the old side does
        // for an added one. The archive number counts within its own content, so each copy has to
        // be looked up in the state it came from; with the other state it could name the wrong
        // archive.
        const auto side =
            [&](const MountState& state,
                const std::optional<toolkit::ServedCopy>& copy) -> std::optional<EntryFacts> {
            if (!copy)
                return std::nullopt;
            return EntryFacts{key, place_of(state, copy->archive), copy->index_position,
                              copy->entry};
        };
        std::string change(d.change());
        std::optional<std::string> read_error;
        if (d.read_error)
            read_error = d.read_error->error.text();
        // The key is copied, not moved: side captured it by reference and reads it again for both
        // copies later in this same initializer.
        differences.push_back(Difference{std::move(change), key, side(old_, d.old_copy),
                                         side(new_, d.new_copy), d, std::move(read_error)});
    }
    void span_out_of_order(Side, std::size_t, const dat::ResourceNamespace&,
                           std::uint32_t) override {}
    void index_read_failed(Side side, std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        // Picks the state by side for the same reason as above, and keeps the first failure of
        // either side.
        if (!failure)
            failure = index_failure(side == Side::old_content ? old_ : new_, archive, ns, error);
    }

    std::vector<Difference> differences;
    std::optional<Failure> failure;

private:
    const MountState& old_;
    const MountState& new_;
};

// `values` as a Python iterator.
template <typename T> py::iterator iterator_of(std::vector<T> values) {
    // The cast turns the vector into a Python list, which the iterator keeps alive. All the work
    // is therefore done before the caller gets the first item, and this needs the GIL, so it is
    // called after the unlocked block.
    return py::iter(py::cast(std::move(values)));
}

// A field that compares the two copies: None when there is no pair to compare.
std::optional<bool> compared(bool both, bool changed) {
    // Python can thus tell "not compared" (None) from "compared and equal" (False).
    return both ? std::optional<bool>(changed) : std::nullopt;
}

} // namespace

// The three classes are bound without a constructor and with read-only fields, so Python code gets
// its objects from the functions below and cannot alter them.
void register_checks(py::module_& m) {
    py::class_<Finding>(m, "Finding", "What ``verify`` found in an archive.")
        .def_readonly("archive", &Finding::archive, "The archive's path (display form).")
        .def_readonly("severity", &Finding::severity, "``\"error\"`` or ``\"warning\"``.")
        .def_readonly("label", &Finding::label, "The namespace of the span, if any.")
        .def_readonly("id", &Finding::file_id, "The file id of the entry, if any.")
        .def_readonly("index_position", &Finding::position, "The entry's index position, if any.")
        .def_property_readonly(
            "key",
            [](const Finding& f) -> std::optional<Key> {
                // A finding about a whole archive or span has no file id and one outside any
                // namespace has no label; either gives None, not a half-filled key.
                if (f.label && f.file_id)
                    return Key{*f.label, *f.file_id};
                return std::nullopt;
            },
            "The entry's key, when the finding names one.")
        .def_readonly("text", &Finding::text, "What was found, in words, as qra verify says it.")
        .def("__repr__", [](const Finding& f) {
            return fmt::format("<quellmar.Finding {} in {}: {}>", f.severity, f.archive, f.text);
        });

    py::class_<Conflict>(m, "Conflict", "A key that more than one archive holds.")
        .def_readonly("key", &Conflict::key, "The key.")
        .def_readonly("copies", &Conflict::copies,
                      "Every copy (``Copy``) in mount order, the winner among them.");

    py::class_<Difference>(m, "Difference", "A key that two contents resolve differently.")
        .def_readonly("change", &Difference::change,
                      "``\"added\"``, ``\"removed\"``, ``\"changed\"``, ``\"moved\"`` (served "
                      "by an archive of another name) or ``\"unreadable\"``, as qra diff says.")
        .def_readonly("key", &Difference::key, "The key.")
        .def_readonly("old", &Difference::old_copy, "The old content's served copy, or None.")
        .def_readonly("new", &Difference::new_copy, "The new content's served copy, or None.")
        .def_property_readonly(
            "size_changed",
            [](const Difference& d) {
                // For an added key old_copy is empty, so the answer is None whatever the flag
                // holds. The other properties that need a copy on each side use the same test.
                return compared(d.old_copy && d.new_copy, d.facts.size_changed);
            },
            "Whether the size differs; None when one side lacks the key.")
        .def_property_readonly(
            "flags_changed",
            [](const Difference& d) {
                return compared(d.old_copy && d.new_copy, d.facts.flags_changed);
            },
            "Whether a bit of the flags byte differs; None when one side lacks the key.")
        .def_property_readonly(
            "type_id_changed",
            [](const Difference& d) {
                return compared(d.old_copy && d.new_copy, d.facts.type_id_changed);
            },
            "Whether the type id differs; None when one side lacks the key.")
        .def_property_readonly(
            "storage_id_changed",
            [](const Difference& d) {
                return compared(d.old_copy && d.new_copy, d.facts.storage_id_changed);
            },
            "Whether the storage id differs; None when one side lacks the key.")
        .def_property_readonly(
            "data_changed",
            [](const Difference& d) {
                // Tests data_compared and not the two copies: both can be present with their data
                // never compared, and such a pair would otherwise read as unchanged.
                return compared(d.facts.data_compared, d.facts.data_changed);
            },
            "Whether the data differs; None when it was not compared.")
        .def_property_readonly(
            "archive_changed",
            [](const Difference& d) {
                return compared(d.old_copy && d.new_copy, d.facts.archive_changed);
            },
            "Whether an archive of another name serves it; None when one side lacks the key.")
        .def_readonly("read_error", &Difference::read_error,
                      "Why the data could not be compared, or None.")
        .def("__repr__", [](const Difference& d) {
            return fmt::format("<quellmar.Difference {} {}>", d.change,
                               content::format_resource_key(d.key.label, d.key.id));
        });

    // Shared by the module function and the Content method below, where the object itself arrives
    // as content_value.
    const auto verify = [](py::handle content_value, std::optional<unsigned> jobs, bool payloads) {
        // Reads a Python object, so it has to come before the GIL is released. The state then
        // stays in scope for the whole call.
        auto state = content_argument(content_value);
        std::vector<Finding> findings;
        {
            py::gil_scoped_release unlocked;
            // The check is given the path and not the mounted archives that the conflict search
            // and the diff work on.
            const std::vector<std::filesystem::path> paths{state->path()};
            const toolkit::ContentCheckReport report{
                .on_finding = [&](const toolkit::CheckedArchive& archive,
                                  dat::ArchiveFinding&& finding) {
                    // Appends without a lock, so the calls have to come one at a time whatever the
                    // number of jobs. Any severity other than error is shown as a warning.
                    findings.push_back(Finding{
                        archive.path,
                        finding.severity == dat::FindingSeverity::error ? "error" : "warning",
                        finding.namespace_
                            ? std::optional<std::string>(finding.namespace_->as_str())
                            : std::nullopt,
                        finding.file_id, finding.position, std::move(finding.text)});
                }};
            auto summary = toolkit::check_content(
                paths, {.jobs = jobs_of(jobs), .read_payloads = payloads}, report);
            // Damage in an archive arrives as findings; this is for a check that failed as a
            // whole, and the findings gathered until then are dropped.
            if (!summary)
                throw Failure{Failure::Kind::error, chain_text(summary.error())};
        }
        return iterator_of(std::move(findings));
    };
    static const char* const verify_doc =
        R"(Checks every archive of ``content`` (a Content or a path) as ``qra verify`` does: the
structure, every index entry and, with ``payloads``, every payload decoded. An iterator of
``Finding``, in mount order and index order, the same for any number of ``jobs``.)";
    m.def("verify", verify, py::arg("content"), py::kw_only(), py::arg("jobs") = py::none(),
          py::arg("payloads") = true, verify_doc);

    const auto conflicts = [](py::handle content_value, bool compare_content) {
        auto state = content_argument(content_value);
        ConflictCollector collector(*state);
        {
            py::gil_scoped_release unlocked;
            auto summary =
                toolkit::find_conflicts(state->mounted().archives, compare_content, collector);
            if (!summary)
                throw Failure{Failure::Kind::error, chain_text(summary.error())};
            // An index that could not be read would leave the list short, so the call fails and
            // does not pass off the conflicts found so far as all of them.
            if (collector.failure)
                throw *collector.failure;
        }
        return iterator_of(std::move(collector.conflicts));
    };
    static const char* const conflicts_doc =
        R"(The keys that more than one archive of ``content`` holds (``Conflict``), in listing
order, as ``qra conflicts`` lists them; with ``compare=True`` each hidden copy's data is
compared with the winner's (``Copy.content``, ``Copy.differing_fields``).)";
    m.def("conflicts", conflicts, py::arg("content"), py::kw_only(), py::arg("compare") = false,
          conflicts_doc);
    // The same as methods of Content.
    py::object content_type = m.attr("Content");
    // Looks up which on the object at call time, so the answer follows that method, errors
    // included.
    content_type.attr("copies") = py::cpp_function(
        [](py::handle self, py::handle key) -> py::object {
            return self.attr("which")(key).attr("copies");
        },
        py::name("copies"), py::is_method(content_type), py::arg("key"),
        "Every copy of ``key`` (``Copy``) in mount order, the winner among them: "
        "``which(key).copies``.");
    // With is_method, pybind11 supplies the first argument as self, so only the keyword arguments
    // are named here.
    content_type.attr("verify") =
        py::cpp_function(verify, py::name("verify"), py::is_method(content_type), py::kw_only(),
                         py::arg("jobs") = py::none(), py::arg("payloads") = true, verify_doc);
    content_type.attr("conflicts") =
        py::cpp_function(conflicts, py::name("conflicts"), py::is_method(content_type),
                         py::kw_only(), py::arg("compare") = false, conflicts_doc);

    // Here the Python keyword content is the flag that asks for data to be compared, while in
    // verify and conflicts that name is the content to examine.
    m.def(
        "diff",
        [](py::handle old_value, py::handle new_value, bool compare_content) {
            auto old_state = content_argument(old_value);
            auto new_state = content_argument(new_value);
            // Declared after both states, so it is destroyed before them and its references never
            // dangle.
            DifferenceCollector collector(*old_state, *new_state);
            {
                py::gil_scoped_release unlocked;
                auto summary = toolkit::diff_content(old_state->mounted().archives,
                                                     new_state->mounted().archives, compare_content,
                                                     collector);
                if (!summary)
                    throw Failure{Failure::Kind::error, chain_text(summary.error())};
                // Keys missing from an unread index could look added or removed, so damage on
                // either side fails the call.
                if (collector.failure)
                    throw *collector.failure;
            }
            return iterator_of(std::move(collector.differences));
        },
        py::arg("old"), py::arg("new"), py::kw_only(), py::arg("content") = false,
        R"(The keys that ``old`` and ``new`` (Content objects or paths) resolve differently
(``Difference``), in key order, as ``qra diff`` lists them; with ``content=True`` the data of
copies of equal size is compared too.)");
}

} // namespace quellmar::python
