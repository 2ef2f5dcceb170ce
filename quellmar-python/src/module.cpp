// SPDX-License-Identifier: MIT
// The extension module quellmar._quellmar, which the package quellmar re-exports.
#include "checks.hpp"
#include "content.hpp"
#include "failure.hpp"
#include "keys.hpp"
#include "table.hpp"
#include "writing.hpp"

#include <pybind11/pybind11.h>

// Fills the module part by part: the exception types come first, and the table part comes after
// the content part because it looks up the class Content in the module to add a method to it.
PYBIND11_MODULE(_quellmar, module) {
    module.doc() = "The quellmar libraries: layered content of QRA archives (see quellmar).";
    quellmar::python::register_failures(module);
    quellmar::python::register_keys(module);
    quellmar::python::register_content(module);
    quellmar::python::register_writing(module);
    quellmar::python::register_checks(module);
    quellmar::python::register_table(module);
}
