// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace quellmar::dat {

// What opening checked: the header, the file's length and the namespace spans.
struct ValidatedArchive {
    std::vector<NamespaceSpan> spans;
    QraHeader header;
    std::uint64_t file_len = 0;
};

// Reads and checks an archive's header and namespace metadata: every check that opening makes.
DatResult<ValidatedArchive> validate_archive(const FileExtPolyfill& source);

// The reader of `source` once validate_archive passed it, or the failure. Either way the
// source is taken: a half-opened archive keeps nothing, not even its file.
DatResult<QraReader> reader_of_validated(DatResult<ValidatedArchive> archive,
                                         std::unique_ptr<FileExtPolyfill> source);

} // namespace quellmar::dat
