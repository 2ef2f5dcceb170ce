// SPDX-License-Identifier: MIT
#pragma once

#include <pybind11/pybind11.h>

namespace quellmar::python {

// ArchiveWriter, WriteTotals, PatchResult, and pack, extract, repack and patch.
void register_writing(pybind11::module_& module);

} // namespace quellmar::python
