// SPDX-License-Identifier: MIT
#include "failure.hpp"

#include <Python.h>
#include <fmt/format.h>
#include <new>

namespace quellmar::python {
namespace py = pybind11;

namespace {

// Turns C++ failures into Python exceptions in two steps. dat_failure sorts an archive error into
// a Failure, which carries a kind and a message, plus an errno and file name for system errors.
// When a Failure leaves a bound call, the translator installed by register_failures hands it to
// raise, which sets the matching Python error. Both raise and exception_types dereference this
// pointer, so register_failures must run before either.
ExceptionTypes* types = nullptr;

// A new exception type of `module` with `bases` and `doc`.
py::object make_type(py::module_& module, const char* name, py::handle bases, const char* doc) {
    const std::string qualified = fmt::format("quellmar.{}", name);
    // The dot in the qualified name is required: Python splits it there into module and class
    // name.
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr)
        throw py::error_already_set();
    // The call above returned a new reference, so it is stolen here; borrowing it would leak one
    // count.
    py::object owned = py::reinterpret_steal<py::object>(type);
    module.attr(name) = owned;
    return owned;
}

// Each case must leave a Python error set, so a new kind needs its own case here.
void raise(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::error:
        PyErr_SetString(types->error.ptr(), failure.message.c_str());
        return;
    case Failure::Kind::damaged:
        PyErr_SetString(types->damaged.ptr(), failure.message.c_str());
        return;
    case Failure::Kind::not_served: {
        // A KeyError shows its one argument as repr(): the key's text is the argument.
        PyErr_SetObject(types->not_served.ptr(), py::str(failure.message).ptr());
        return;
    }
    case Failure::Kind::os: {
        // OSError(errno, strerror, filename) becomes the subclass that the errno names.
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            failure.errno_value, failure.message, failure.filename);
        // The type is read back from the instance because OSError's constructor may pick a
        // subclass: errno 2 gives FileNotFoundError.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        return;
    }
    case Failure::Kind::no_memory:
        PyErr_SetString(PyExc_MemoryError, failure.message.c_str());
        return;
    case Failure::Kind::value:
    case Failure::Kind::closed:
        PyErr_SetString(PyExc_ValueError, failure.message.c_str());
        return;
    case Failure::Kind::type:
        PyErr_SetString(PyExc_TypeError, failure.message.c_str());
        return;
    }
}

} // namespace

// Joins the message and its causes in order: "a" with causes "b" and "c" gives "a: b: c".
std::string chain_text(const platform::ErrorChain& chain) {
    std::string text = chain.message();
    for (const std::string& cause : chain.causes())
        text += ": " + cause;
    return text;
}

Failure dat_failure(const dat::DatError& error, const std::string& what,
                    const std::string& filename) {
    std::string message = what + ": " + error.text();
    if (auto cause = error.cause_text())
        message += ": " + *cause;
    // Tested before the kind, so that running out of memory becomes MemoryError whatever kind the
    // error has.
    if (error.is_out_of_memory())
        return {Failure::Kind::no_memory, std::move(message)};
    switch (error.kind()) {
    case dat::DatErrorKind::Io:
        if (error.io_error().kind() == platform::IoError::Kind::Os)
            return {Failure::Kind::os, std::move(message), error.io_error().raw_os_error(),
                    filename};
        // A file that ends too early counts as damaged content, not as a system error, and has no
        // errno to pass on.
        if (error.io_error().kind() == platform::IoError::Kind::UnexpectedEof)
            return {Failure::Kind::damaged, std::move(message)};
        return {Failure::Kind::error, std::move(message)};
    case dat::DatErrorKind::PathError: {
        const auto& failure = error.path_failure();
        // The path comes from the error itself here; the caller's filename serves only the Io
        // case.
        if (failure.source.kind() == platform::IoError::Kind::Os)
            return {Failure::Kind::os, std::move(message), failure.source.raw_os_error(),
                    failure.path.string()};
        return {Failure::Kind::error, std::move(message)};
    }
    case dat::DatErrorKind::NotFound:
        return {Failure::Kind::not_served, std::move(message)};
    case dat::DatErrorKind::Other:
    case dat::DatErrorKind::Refused:
        return {Failure::Kind::error, std::move(message)};
    // Any kind not named above is reported as damage, so a new kind that means something else
    // needs its own case.
    default:
        return {Failure::Kind::damaged, std::move(message)};
    }
}

const ExceptionTypes& exception_types() {
    return *types;
}

void register_failures(py::module_& module) {
    // Made once per process and kept: the module is never unloaded.
    types = new ExceptionTypes;
    // Error comes first because the other two types take it as a base.
    types->error = make_type(module, "Error", py::reinterpret_borrow<py::object>(PyExc_Exception),
                             "The base of the failures that quellmar raises itself.");
    types->damaged =
        make_type(module, "DamagedContent", types->error,
                  "An archive's bytes are damaged where the call had to read them: a header, "
                  "an index or a payload that cannot be decoded, or data of another size.");
    types->not_served =
        make_type(module, "KeyNotServed",
                  py::make_tuple(types->error, py::reinterpret_borrow<py::object>(PyExc_KeyError)),
                  "No mounted archive serves the key (a KeyError).");
    py::register_exception_translator([](std::exception_ptr pointer) {
        if (!pointer)
            return;
        try {
            // Rethrowing is how the type is found; anything but a Failure escapes the lambda, and
            // pybind11 offers it to the next translator.
            std::rethrow_exception(pointer);
        } catch (const Failure& failure) {
            raise(failure);
        }
    });
}

} // namespace quellmar::python
