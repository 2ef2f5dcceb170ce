// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/resource_key_text.hpp"

#include <cstdint>
#include <pybind11/pybind11.h>
#include <string>

namespace quellmar::python {

// quellmar.Key: a namespace label and a file id, written and parsed as qra writes keys.
struct Key {
    std::string label;
    std::uint32_t id = 0;
};

// A key as a call takes it: a Key, a text "eor/portal:0x0E000007" or a tuple (label, id).
// ValueError for a malformed text, label or id (with the reason), TypeError for anything else.
[[nodiscard]] content::OwnedResourceKey key_argument(pybind11::handle value);

// A namespace label as a call takes it: ValueError when no namespace can have it.
[[nodiscard]] std::string label_argument(pybind11::handle value);

void register_keys(pybind11::module_& module);

} // namespace quellmar::python
