// SPDX-License-Identifier: MIT
#pragma once

// The failures of the module's calls, as C++ values thrown inside the module only and turned
// into Python exceptions at the boundary of each call (register_failures): a failure may be
// made while the interpreter's lock is released, the Python exception only once it is held.

#include "quellmar/dat/error.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <pybind11/pybind11.h>
#include <string>

namespace quellmar::python {

struct Failure {
    enum class Kind {
        error,      // quellmar.Error
        damaged,    // quellmar.DamagedContent
        not_served, // quellmar.KeyNotServed (a KeyError)
        os,         // OSError with errno and filename
        no_memory,  // MemoryError
        value,      // ValueError
        type,       // TypeError
        closed,     // ValueError: the object was closed
    };
    Kind kind = Kind::error;
    std::string message;
    int errno_value = 0;
    std::string filename{};
};

// The chain's message and causes, as one line: "failed to read ...: cause: cause".
[[nodiscard]] std::string chain_text(const platform::ErrorChain& chain);

// A DatError met while doing `what` ("failed to read eor/portal:0x0E000007 from a.qra"): an
// OSError for a failed system call on `filename`, MemoryError for want of memory, KeyNotServed
// for a key not found, DamagedContent for every kind that the bytes of an archive caused.
[[nodiscard]] Failure dat_failure(const dat::DatError& error, const std::string& what,
                                  const std::string& filename);

// The exception types, made once by register_failures.
struct ExceptionTypes {
    pybind11::object error;
    pybind11::object damaged;
    pybind11::object not_served;
};
[[nodiscard]] const ExceptionTypes& exception_types();

// Makes quellmar.Error, quellmar.DamagedContent and quellmar.KeyNotServed in `module`, and
// registers the translator of Failure.
void register_failures(pybind11::module_& module);

} // namespace quellmar::python
