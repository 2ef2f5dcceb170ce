// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <filesystem>
#include <optional>
#include <tl/expected.hpp>

namespace quellmar::content {

struct PackOptions {
    std::optional<int> zstd_level = 3; // none: every payload stored as it is
    unsigned jobs = 1;
    platform::ProgressCounters* progress = nullptr;
};

// Writes the archive `out` from an extracted tree: every regular file under `dir` becomes the
// entry whose entry_path it lies at, with the fallback mark, type_id and storage_id that the
// manifest at the root records for its key, when it does, and stored compressed (at the
// level, even when that does not make it smaller) or plain as the record says; a file without
// a record is compressed when that makes it smaller. A level of none stores every file that is
// not raw as it is, whatever its record says. A file that the manifest records as
// raw holds the stored payload, which is stored as it is; a compressed one that does not
// decompress to its recorded size fails the run naming it. The namespaces that the manifest
// declares are declared in the archive, entries or not. A file whose path is not an entry
// path, and anything that is neither a folder nor a regular file (a symbolic link among them),
// fail the run naming it, before anything is written.
//
// `out` is written as every archive is (dat::archive_output_options). A target that cannot take
// an archive (a FIFO, a device), that the caller may not write, or that is the manifest is
// refused before anything is read; one that is a packed file, through any link, as the writer
// opens that file: "refusing to write {out}: it is {path}, an input of this run". After any
// failure `out` is as it was.
[[nodiscard]] tl::expected<dat::QraWriteTotals, platform::ErrorChain>
pack_tree(const std::filesystem::path& dir, const std::filesystem::path& out,
          const PackOptions& options);

// The same from the entries of a manifest alone, whose files lie anywhere: a relative "file"
// is taken from the manifest's folder.
[[nodiscard]] tl::expected<dat::QraWriteTotals, platform::ErrorChain>
pack_manifest(const std::filesystem::path& manifest, const std::filesystem::path& out,
              const PackOptions& options);

} // namespace quellmar::content
