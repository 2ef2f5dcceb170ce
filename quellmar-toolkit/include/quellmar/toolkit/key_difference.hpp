// SPDX-License-Identifier: MIT
#pragma once

// What a comparison of two mounts tells its observer: the keys that differ, each with its two
// copies, and the summary: for a program that receives the differences of diff_content
// (quellmar/toolkit/content_diff.hpp), or writes a patch from them.

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_namespace.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quellmar::toolkit {

// The copy that the client reads for a key on one side of a comparison.
struct ServedCopy {
    std::size_t archive = 0; // in that side's mount order
    std::uint32_t index_position = 0;
    dat::QraEntry entry;
};

// A copy whose data a comparison had to read and could not: the reader's error.
struct DataReadError {
    bool old_side = false; // the old content's copy; otherwise the new content's
    dat::DatError error;
};

// A key that the client resolves differently on the two sides. Every field of an index entry
// that the archive writers carry is compared: the size, the whole flags byte (the compressed
// bit, the fallback mark and any other bit), type_id and storage_id, and with the data compared
// the data. The namespace field and the reserved field are not: the span decides the
// namespace, and the writers always write the reserved field as 0.
struct KeyDifference {
    dat::ResourceNamespace namespace_;
    std::uint32_t file_id = 0;
    std::optional<ServedCopy> old_copy{}; // empty: added
    std::optional<ServedCopy> new_copy{}; // empty: removed
    bool size_changed = false;
    bool flags_changed = false; // any bit of the flags byte
    bool type_id_changed = false;
    bool storage_id_changed = false;
    bool data_changed = false;                 // compared only when asked, and sizes are equal
    bool data_compared = false;                // both copies' data were read and compared
    bool archive_changed = false;              // served by an archive of another name
    std::optional<DataReadError> read_error{}; // the data could not be compared

    // Whether a field or the data differ (not only the archive).
    [[nodiscard]] bool changed() const {
        return size_changed || flags_changed || type_id_changed || storage_id_changed ||
               data_changed;
    }
    // Whether the flags differ in a bit other than the compressed bit and the fallback mark.
    [[nodiscard]] bool other_flags_changed() const;
    // The change in one word, as diff shows it: "added", "removed", "unreadable", "changed" or
    // "moved".
    [[nodiscard]] std::string_view change() const;
};

struct ContentDiffSummary {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t changed = 0; // size, flags, type_id, storage_id or (when compared) data
    std::uint64_t moved = 0;   // served by an archive of another name, nothing else changed
    std::uint64_t unchanged = 0;
    std::uint64_t unreadable = 0; // keys whose data could not be read, so not compared

    [[nodiscard]] bool any() const { return added + removed + changed + moved + unreadable > 0; }
    // Whether the client could read anything differently. With the data compared, a key that
    // only moved to an archive of another name reads the same bytes; without, its data was
    // never looked at, so the move may hide a change.
    [[nodiscard]] bool client_may_see_a_difference(bool data_compared) const {
        return added + removed + changed + unreadable > 0 || (moved > 0 && !data_compared);
    }
    friend bool operator==(const ContentDiffSummary&, const ContentDiffSummary&) = default;
};

// What a comparison tells its caller. Reports of the two listings (spans out of order, index
// blocks that cannot be read) come after the differences, with the side they belong to.
class ContentDiffObserver {
public:
    enum class Side { old_content, new_content };

    virtual ~ContentDiffObserver() = default;
    virtual void difference(const KeyDifference& difference) = 0;
    virtual void span_out_of_order(Side side, std::size_t archive,
                                   const dat::ResourceNamespace& namespace_,
                                   std::uint32_t index_position) = 0;
    virtual void index_read_failed(Side side, std::size_t archive,
                                   const dat::ResourceNamespace& namespace_,
                                   const dat::DatError& error) = 0;

protected:
    ContentDiffObserver() = default;
    ContentDiffObserver(const ContentDiffObserver&) = default;
    ContentDiffObserver& operator=(const ContentDiffObserver&) = default;
};

} // namespace quellmar::toolkit
