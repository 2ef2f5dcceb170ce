// SPDX-License-Identifier: MIT
#pragma once

#include <pybind11/pybind11.h>

namespace quellmar::python {

// ChatPoseTable, TableFinding, SoulEmoteCatalog, ResolvedEmote and Content.soul_emote_catalog.
void register_table(pybind11::module_& module);

} // namespace quellmar::python
