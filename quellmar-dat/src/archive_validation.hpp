// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"

namespace quellmar::dat {

// Reads and checks an archive's header and namespace metadata: every check that opening makes.
DatResult<ValidatedArchive> validate_archive(const FileExtPolyfill& source);

} // namespace quellmar::dat
