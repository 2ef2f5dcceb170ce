// SPDX-License-Identifier: MIT
// The chat pose table (decoded, encoded, checked, as text) and the soul emote catalog.
#include "table.hpp"

#include "content.hpp"
#include "failure.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/content/soul_emote.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/file_type/chat_pose_table_check.hpp"
#include "quellmar/dat/file_type/stored_chat_pose_table.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/toolkit/chat_pose_table_text.hpp"

#include <cstring>
#include <fmt/format.h>
#include <pybind11/stl.h>

namespace quellmar::python {
namespace py = pybind11;

namespace {

// Gives Python the chat pose table and the soul emote catalog. A PoseTable holds the stored bytes
// beside their decoded form; decode and parse both end in the same private step, so a table made
// from text is encoded first and then decoded like any other. Encoding hands back the kept bytes,
// the views, dump and check read the decoded form, and the catalog is made by reading the bytes
// again. Long work runs with the interpreter's lock released and throws Failure; Python objects
// are built while the lock is held.
struct TableFinding {
    std::string kind;
    std::string map;
    std::optional<std::size_t> entry;
    std::uint64_t offset = 0;
    std::string key;
    std::string text;
};

// The table readers take over the buffer they are given, so each read gets its own copy. No Python
// object is touched here, which lets callers run it without the interpreter's lock.
platform::ByteBuffer buffer_of(std::span<const std::uint8_t> bytes) {
    auto buffer = platform::ByteBuffer::try_uninitialized(bytes.size());
    if (!buffer)
        throw Failure{Failure::Kind::no_memory,
                      fmt::format("no memory for {} bytes of table", bytes.size())};
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty())
        std::memcpy(buffer->data(), bytes.data(), bytes.size());
    return std::move(*buffer);
}

// A decoded table, as it is stored: both maps in stored order, duplicates included.
class PoseTable {
public:
    static PoseTable decode(py::buffer data) {
        py::buffer_info info = data.request();
        // The buffer's size counts items, not bytes: 10 items of 4 bytes make a span of 40.
        const std::span bytes(static_cast<const std::uint8_t*>(info.ptr),
                              static_cast<std::size_t>(info.size * info.itemsize));
        // Declared after info, so it is destroyed first: the lock is held again before info gives
        // the buffer view back to Python. Until then the view keeps the memory in place while it
        // is decoded.
        py::gil_scoped_release unlocked;
        return decoded(bytes);
    }

    // The text is already a C++ string when this runs, so encoding and decoding can both go on
    // without the lock. A text that cannot be encoded is a ValueError, while bytes that then fail
    // to decode are DamagedContent.
    static PoseTable parse(const std::string& text, std::uint32_t id) {
        py::gil_scoped_release unlocked;
        auto bytes = toolkit::chat_pose_table_from_text(text, id);
        if (!bytes)
            throw Failure{Failure::Kind::value, chain_text(bytes.error())};
        return decoded(*bytes);
    }

    [[nodiscard]] std::uint32_t id() const { return table_->id; }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // The client's view: each key's last entry.
    [[nodiscard]] py::dict tokens() const {
        // Runs with the lock held because it fills a dict. An entry with replaced_by set is
        // skipped: if a token is stored with pose A and later with pose B, the dict holds B alone.
        py::dict out;
        for (const auto& entry : table_->chat_pose_hash)
            if (!entry.replaced_by)
                out[py::str(std::string(entry.token.text))] = std::string(entry.pose.text);
        return out;
    }
    [[nodiscard]] py::dict poses() const {
        // The same filter as for tokens, over the other map. Each value is a tuple with the
        // performer's text first and the text for everyone else second.
        py::dict out;
        for (const auto& entry : table_->chat_emote_hash)
            if (!entry.replaced_by)
                out[py::str(std::string(entry.pose.text))] = py::make_tuple(
                    std::string(entry.my_emote.text), std::string(entry.other_emote.text));
        return out;
    }

    // Renders every stored entry, replaced ones included, unlike tokens and poses. A failure is
    // reported as MemoryError.
    [[nodiscard]] std::string dump() const {
        py::gil_scoped_release unlocked;
        auto text = toolkit::chat_pose_table_text(*table_);
        if (!text)
            throw Failure{Failure::Kind::no_memory, chain_text(text.error())};
        return std::move(*text);
    }

    // Copies each finding into strings of its own, because the list is turned into Python objects
    // after this method returns and its local findings are gone.
    [[nodiscard]] std::vector<TableFinding> check() const {
        py::gil_scoped_release unlocked;
        auto findings = dat::check_chat_pose_table(*table_);
        if (!findings)
            throw Failure{Failure::Kind::no_memory, findings.error().text()};
        std::vector<TableFinding> out;
        for (const dat::ChatPoseFinding& f : *findings) {
            // These two kinds are about more than one entry, so they get None as their position.
            // Passing the number on would point the reader at an entry, such as 0 for the first
            // one.
            const bool whole = f.kind == dat::ChatPoseFindingKind::trailing_bytes ||
                               f.kind == dat::ChatPoseFindingKind::count_at_limit;
            out.push_back(TableFinding{std::string(dat::chat_pose_finding_kind_name(f.kind)),
                                       std::string(dat::chat_pose_map_name(f.map)),
                                       whole ? std::nullopt : std::optional<std::size_t>(f.entry),
                                       f.offset, f.key, f.text()});
        }
        return out;
    }

    [[nodiscard]] std::shared_ptr<content::SoulEmoteCatalog> catalog() const {
        py::gil_scoped_release unlocked;
        // The catalog is built from a ChatPoseTable, a different type from the stored form kept in
        // table_, hence the second read. It works on a copy, so the kept bytes stay for encode and
        // later calls.
        auto table = dat::ChatPoseTable::read(buffer_of(bytes_));
        if (!table)
            throw Failure{Failure::Kind::damaged, table.error().text()};
        auto made = content::SoulEmoteCatalog::from_chat_pose_table(std::move(*table));
        if (!made)
            throw Failure{Failure::Kind::no_memory, chain_text(made.error())};
        // Each call makes a new catalog that does not depend on this table, so it may outlive it.
        return std::make_shared<content::SoulEmoteCatalog>(std::move(*made));
    }

private:
    // Both callers have released the interpreter's lock, so nothing here may touch a Python
    // object. It throws before returning if decoding fails, so a PoseTable handed to Python has a
    // table_ that the other methods can dereference without a test.
    static PoseTable decoded(std::span<const std::uint8_t> bytes) {
        PoseTable out;
        out.bytes_.assign(bytes.begin(), bytes.end());
        // The reader gets a separate copy; bytes_ keeps the input exactly, whatever the reader
        // does with its own.
        auto table = dat::StoredChatPoseTable::read(buffer_of(bytes));
        if (!table)
            throw Failure{Failure::Kind::damaged,
                          "failed to decode the chat pose table: " + table.error().text()};
        out.table_ = std::make_shared<const dat::StoredChatPoseTable>(std::move(*table));
        return out;
    }

    // The table exactly as given or as encoded from text. encode returns these bytes without
    // building them anew from table_.
    std::vector<std::uint8_t> bytes_;
    // Const and shared: copies of a PoseTable point at one decoded table, and methods may read it
    // without the interpreter's lock because nothing changes it.
    std::shared_ptr<const dat::StoredChatPoseTable> table_;
};

// Owns its strings, where the catalog's answer gives views. A ResolvedEmote can thus be kept in
// Python after the catalog is gone.
struct Resolved {
    std::string token;
    std::string pose;
    std::optional<std::string> my_emote;
    std::optional<std::string> other_emote;
};

using Catalog = std::shared_ptr<content::SoulEmoteCatalog>;

} // namespace

// Result types are looked up when a method is called, so ChatPoseTable.catalog may return
// SoulEmoteCatalog although that class is registered further down. Content is different: it is
// fetched from the module right here.
void register_table(py::module_& m) {
    py::class_<TableFinding>(m, "TableFinding", "What ``ChatPoseTable.check`` found.")
        .def_readonly("kind", &TableFinding::kind,
                      "``duplicate_key``, ``missing_pose``, ``unused_pose``, ``malformed_text``, "
                      "``utf8_without_bom``, ``trailing_bytes`` or ``count_at_limit``.")
        .def_readonly("map", &TableFinding::map, "``chat_pose_hash`` or ``chat_emote_hash``.")
        .def_readonly("entry", &TableFinding::entry,
                      "The entry's position in its map's stored order; None for the table.")
        .def_readonly("offset", &TableFinding::offset, "Where the entry lies in the table.")
        .def_readonly("key", &TableFinding::key, "The entry's key, as decoded.")
        .def_readonly("text", &TableFinding::text, "What was found, as qra table check says it.")
        .def("__repr__", [](const TableFinding& f) {
            return fmt::format("<quellmar.TableFinding {}: {}>", f.kind, f.text);
        });

    py::class_<PoseTable>(m, "ChatPoseTable",
                          R"(The chat pose table: emote tokens and the poses they play.

``decode(data)`` reads the stored bytes, ``parse(text)`` the tab-separated text form that
``dump()`` writes (as ``qra table dump`` and ``qra table build`` do); ``encode()`` gives the
stored bytes. ``tokens`` and ``poses`` are the client's view, each key's last entry.)")
        .def_static("decode", &PoseTable::decode, py::arg("data"),
                    "The table stored as ``data``; DamagedContent when it does not decode.")
        .def_static("parse", &PoseTable::parse, py::arg("text"), py::kw_only(),
                    py::arg("id") = 0x0E000007u,
                    "The table that the text form ``text`` describes; ValueError naming the "
                    "first line that cannot be read.")
        .def_property_readonly("id", &PoseTable::id, "The table's file id.")
        .def_property_readonly("tokens", &PoseTable::tokens,
                               "Each emote token and the pose it plays (dict).")
        .def_property_readonly("poses", &PoseTable::poses,
                               "Each pose and its two texts, ``(my_emote, other_emote)``.")
        .def(
            "encode",
            [](const PoseTable& t) {
                // Built from a pair of iterators, so the length is explicit and zero bytes inside
                // the table do not cut it short.
                return py::bytes(std::string(t.bytes().begin(), t.bytes().end()));
            },
            "The stored bytes.")
        .def("dump", &PoseTable::dump,
             "The text form, one entry a line in stored order, which ``parse`` reads back into "
             "the same entries.")
        .def("check", &PoseTable::check,
             "What ``qra table check`` finds (``TableFinding``): duplicates, tokens of missing "
             "poses, unused poses, texts that read garbled.")
        .def("catalog", &PoseTable::catalog,
             "The soul emote catalog of this table (``SoulEmoteCatalog``).");

    py::class_<Resolved>(m, "ResolvedEmote", "What a token resolves to.")
        .def_readonly("token", &Resolved::token, "The token.")
        .def_readonly("pose", &Resolved::pose, "The pose it plays.")
        .def_readonly("my_emote", &Resolved::my_emote,
                      "The text for the one who performs it; None when the catalog lacks the "
                      "pose.")
        .def_readonly("other_emote", &Resolved::other_emote,
                      "The text for everyone else; None when the catalog lacks the pose.");

    // The holder is the same shared pointer that both makers of a catalog return, so Python takes
    // over the object without copying it.
    py::class_<content::SoulEmoteCatalog, Catalog>(
        m, "SoulEmoteCatalog",
        "The soul emote catalog: tokens and poses in byte order of their keys, as posecat "
        "prints it.")
        .def_property_readonly(
            "tokens",
            [](const content::SoulEmoteCatalog& c) {
                // A fresh list for each access: changing it leaves the catalog as it was, and a
                // loop does better to keep the list than to read the property again.
                std::vector<std::pair<std::string, std::string>> out;
                for (const content::SoulEmoteToken& t : c.tokens)
                    out.emplace_back(t.token, t.pose);
                return out;
            },
            "Every ``(token, pose)``, by token.")
        .def_property_readonly(
            "poses",
            [](const content::SoulEmoteCatalog& c) {
                std::vector<std::tuple<std::string, std::string, std::string>> out;
                for (const content::SoulEmotePose& p : c.poses)
                    out.emplace_back(p.pose, p.my_emote, p.other_emote);
                return out;
            },
            "Every ``(pose, my_emote, other_emote)``, by pose.")
        .def(
            "resolve",
            [](const content::SoulEmoteCatalog& c,
               const std::string& token) -> std::optional<Resolved> {
                auto found = c.resolve(token);
                // An unknown token gives None in place of a ResolvedEmote. A known token whose
                // pose is missing still gives one, with None for both texts.
                if (!found)
                    return std::nullopt;
                // Copies a present view into a string and keeps an absent one absent. An empty
                // text stays an empty str and does not become None.
                const auto text = [](std::optional<std::string_view> v) {
                    return v ? std::optional<std::string>(*v) : std::nullopt;
                };
                return Resolved{std::string(found->token), std::string(found->pose),
                                text(found->my_emote), text(found->other_emote)};
            },
            py::arg("token"),
            "What ``token`` resolves to (``ResolvedEmote``), compared byte for byte; None for "
            "a token that the catalog lacks.");

    py::object content_type = m.attr("Content");
    // Sets the method on the existing class from outside its own registration. Marking it as a
    // method makes Python pass the Content as self when it is called on an object.
    content_type.attr("soul_emote_catalog") = py::cpp_function(
        [](py::handle self) {
            // Needs the interpreter's lock, as it reads a Python object. The state it returns is
            // held until the call ends, so its sources stay alive while the lock is released
            // below.
            auto state = content_argument(self);
            // Declared outside the inner block so that the result survives it, and is turned into
            // a Python object with the lock held again.
            Catalog catalog;
            {
                py::gil_scoped_release unlocked;
                content::ContentRepository repository;
                repository.sources = state->mounted().sources();
                repository.mounted_from = state->mounted().mounted_from;
                auto made = repository.read_soul_emote_catalog();
                // Every failure of this read becomes quellmar.Error with its chain of causes,
                // whereas ChatPoseTable.catalog reports unreadable bytes as DamagedContent.
                if (!made)
                    throw Failure{Failure::Kind::error, chain_text(made.error())};
                catalog = std::make_shared<content::SoulEmoteCatalog>(std::move(*made));
            }
            return catalog;
        },
        py::name("soul_emote_catalog"), py::is_method(content_type),
        "The soul emote catalog of the served chat pose table (eor/portal:0x0E000007), as "
        "posecat reads it.");
}

} // namespace quellmar::python
