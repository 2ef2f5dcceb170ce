// SPDX-License-Identifier: MIT
#pragma once

#include <pybind11/pybind11.h>

namespace quellmar::python {

// Finding, Conflict, Difference, and verify, conflicts and diff.
void register_checks(pybind11::module_& module);

} // namespace quellmar::python
