// SPDX-License-Identifier: MIT
#include "keys.hpp"

#include "failure.hpp"
#include "quellmar/dat/resource_namespace.hpp"

#include <fmt/format.h>
#include <limits>

namespace quellmar::python {
namespace py = pybind11;

namespace {

// Turns Python values into content keys and gives Python the Key type. Labels and ids given apart
// pass through one checker each, whether they come to the constructor, in a tuple or from a
// pickle, while a text goes whole to the key parser. A Key that already exists is taken as it is,
// since its fields are read-only in Python and were checked when it was made. Refusals are thrown
// as Failure and become ValueError or TypeError at the boundary of the call.
std::string checked_label(const std::string& label) {
    auto checked = dat::ResourceNamespace::new_(label);
    if (!checked)
        throw Failure{Failure::Kind::value, fmt::format("invalid namespace label {:?}: {}", label,
                                                        checked.error().text())};
    return label;
}

// A bool is an int to Python, so without its own test True would pass as file id 1.
std::uint32_t checked_id(py::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw Failure{
            Failure::Kind::type,
            fmt::format("a file id is an int, not {}",
                        py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>())};
    int overflow = 0;
    // An int too large for long long sets overflow instead of raising a Python error, so 2**70
    // gets the same ValueError as 4294967296, which fits long long but lies one above the largest
    // id.
    const long long id = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || id < 0 || id > std::numeric_limits<std::uint32_t>::max())
        throw Failure{Failure::Kind::value,
                      fmt::format("file id {} is out of range: ids are 0 to 0xFFFFFFFF",
                                  py::str(value).cast<std::string>())};
    return static_cast<std::uint32_t>(id);
}

content::OwnedResourceKey parsed(const std::string& text) {
    auto key = content::parse_resource_key(text);
    if (!key)
        throw Failure{Failure::Kind::value, fmt::format("invalid key {:?}: {}", text, key.error())};
    return std::move(*key);
}

} // namespace

// Takes subclasses of str and tuple too, such as a named tuple of two fields. A list, or a tuple
// of any other length, falls through to the TypeError at the end.
content::OwnedResourceKey key_argument(py::handle value) {
    if (py::isinstance<Key>(value)) {
        const Key& key = value.cast<const Key&>();
        return {key.label, key.id};
    }
    if (PyUnicode_Check(value.ptr()))
        return parsed(value.cast<std::string>());
    if (PyTuple_Check(value.ptr()) && PyTuple_Size(value.ptr()) == 2) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(value);
        return {label_argument(pair[0]), checked_id(pair[1])};
    }
    throw Failure{
        Failure::Kind::type,
        fmt::format("a key is a Key, a str such as \"eor/portal:0x0E000007\" or a "
                    "tuple (label, id), not {}",
                    py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>())};
}

std::string label_argument(py::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        throw Failure{Failure::Kind::type, "a namespace label is a str"};
    return checked_label(value.cast<std::string>());
}

void register_keys(py::module_& module) {
    py::class_<Key>(module, "Key", R"(A key of the content: a namespace label and a file id.

Written as qra writes keys, ``"eor/portal:0x0E000007"``; parsed from that form, with the id
in hexadecimal (``0x`` and 1 to 8 digits) or in decimal. A Key equals the tuple
``(label, id)`` and unpacks as one; every call that takes a key takes either form, or the
text. Keys order as the listing orders them: by label (bytes), then by id.)")
        .def(py::init([](py::handle label, py::handle id) {
                 // Braces evaluate from left to right, so when both arguments are bad the label is
                 // the one reported.
                 return Key{label_argument(label), checked_id(id)};
             }),
             py::arg("label"), py::arg("id"),
             "The key of file ``id`` in namespace ``label``; ValueError for a label that no "
             "namespace can have or an id outside 0 to 0xFFFFFFFF.")
        .def_static(
            "parse",
            [](const std::string& text) {
                auto key = parsed(text);
                return Key{std::move(key.namespace_), key.file_id};
            },
            py::arg("text"),
            "The key written ``text``, e.g. ``\"eor/portal:0x0E000007\"``; ValueError with the "
            "reason when it is malformed.")
        .def_readonly("label", &Key::label, "The namespace label, e.g. ``\"eor/portal\"``.")
        .def_readonly("id", &Key::id, "The file id, 0 to 0xFFFFFFFF.")
        .def("__str__",
             [](const Key& key) { return content::format_resource_key(key.label, key.id); })
        .def("__repr__",
             [](const Key& key) {
                 // The label is quoted by Python's own repr and the id padded to eight digits: id
                 // 7 shows as 0x00000007, and the text can be evaluated back into the same Key.
                 return fmt::format("Key({}, 0x{:08X})",
                                    py::repr(py::str(key.label)).cast<std::string>(), key.id);
             })
        .def("__iter__", [](const Key& key) { return py::iter(py::make_tuple(key.label, key.id)); })
        .def("__len__", [](const Key&) { return 2; })
        .def("__hash__", [](const Key& key) { return py::hash(py::make_tuple(key.label, key.id)); })
        .def(
            "__eq__",
            [](const Key& key, py::handle other) -> py::object {
                if (py::isinstance<Key>(other)) {
                    const Key& o = other.cast<const Key&>();
                    return py::bool_(key.label == o.label && key.id == o.id);
                }
                // Tuple equality decides here, and __hash__ hashes that same tuple, so a Key and
                // its equal tuple find the same dict entry. Changing one of the two without the
                // other would break such lookups.
                if (PyTuple_Check(other.ptr()))
                    return py::make_tuple(key.label, key.id).attr("__eq__")(other);
                // NotImplemented lets Python ask the other operand and then fall back to identity,
                // so comparing a Key with a str gives False, not an exception.
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            },
            py::is_operator())
        .def(
            "__lt__",
            [](const Key& key, const Key& other) {
                // The label decides first and the id only between equal labels: ("a", 9) sorts
                // before ("b", 1).
                return std::tie(key.label, key.id) < std::tie(other.label, other.id);
            },
            py::is_operator())
        .def(py::pickle([](const Key& key) { return py::make_tuple(key.label, key.id); },
                        [](const py::tuple& state) {
                            // A pickle is checked like constructor arguments, so an altered one
                            // cannot make a Key with a bad label or id.
                            return Key{label_argument(state[0]), checked_id(state[1])};
                        }));
}

} // namespace quellmar::python
