// SPDX-License-Identifier: MIT
// Opens arbitrary bytes as a QRA archive and asks it everything a caller can ask: every
// namespace, the ids found in the index and the ids beside them, every payload found, and the
// same keys through a layered resolver over two copies of the archive.
#include "byte_source.hpp"
#include "fuzz_check.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quellmar::dat::ByteBuffer;
using quellmar::dat::DatError;
using quellmar::dat::DatResult;
using quellmar::dat::LayeredLookupMemo;
using quellmar::dat::LayeredResourceResolver;
using quellmar::dat::NamespaceSpan;
using quellmar::dat::QraEntry;
using quellmar::dat::QraReader;
using quellmar::dat::ResourceKey;
using quellmar::dat::ResourceMetadata;
using quellmar::fuzz::require;
using Bytes = std::span<const std::uint8_t>;

// Index positions decoded per span, half from its start and half from its end: enough to
// reach every branch of the lookup while an index of millions of entries stays cheap.
constexpr std::uint64_t kPositionsPerSpan = 8;
constexpr std::uint32_t kLastId = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] DatResult<QraReader> open(Bytes bytes) {
    return QraReader::from_source(std::make_unique<quellmar::fuzz::ByteSource>(bytes));
}

// Renders every text an error offers, as the failure report would.
void render(const DatError& error) {
    require(!error.text().empty(), "an error has a text");
    (void)error.cause_text();
    (void)error.debug_string();
}

bool same_bytes(const ByteBuffer& a, const ByteBuffer& b) {
    return std::equal(a.span().begin(), a.span().end(), b.span().begin(), b.span().end());
}

bool same_result(const DatResult<ByteBuffer>& a, const DatResult<ByteBuffer>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return a ? same_bytes(*a, *b) : a.error() == b.error();
}

// What any payload read may yield: the stored bytes, the decompressed bytes of exactly `size`,
// or an error.
void check_payload(const QraEntry& entry, const DatResult<ByteBuffer>& data) {
    if (!data) {
        render(data.error());
        return;
    }
    const std::size_t expected = entry.compressed() ? entry.size : entry.comp_size;
    require(data->size() == expected, "a payload has the length its entry promises");
}

void check_spans(const QraReader& reader) {
    std::uint64_t expected_start = 0;
    const NamespaceSpan* previous = nullptr;
    for (const NamespaceSpan& span : reader.namespace_spans()) {
        require(previous == nullptr || previous->namespace_ < span.namespace_,
                "spans are strictly ascending by namespace");
        require(span.start_index == expected_start, "spans tile the index without gaps");
        expected_start += span.entry_count;
        previous = &span;
    }
    require(expected_start == reader.header().entry_count, "spans cover the whole index");
}

// The index entry at `position`, decoded from the archive's own bytes: opening guarantees that
// the index lies inside them.
QraEntry entry_at(Bytes bytes, const QraReader& reader, std::uint64_t position) {
    const std::uint64_t offset = reader.header().index_offset + position * QraEntry::kSize;
    quellmar::platform::BinaryReader decoder(
        bytes.subspan(static_cast<std::size_t>(offset), QraEntry::kSize));
    auto entry = QraEntry::decode(decoder);
    require(entry.has_value(), "a whole index entry decodes");
    return *entry;
}

std::vector<std::uint64_t> positions_to_decode(const NamespaceSpan& span) {
    const std::uint64_t first = span.start_index;
    const std::uint64_t end = first + span.entry_count;
    std::vector<std::uint64_t> positions;
    for (std::uint64_t i = 0; i < kPositionsPerSpan / 2 && first + i < end; ++i)
        positions.push_back(first + i);
    for (std::uint64_t i = std::min<std::uint64_t>(kPositionsPerSpan / 2, span.entry_count); i > 0;
         --i) {
        if (end - i >= first + kPositionsPerSpan / 2)
            positions.push_back(end - i);
    }
    return positions;
}

// A whole reading holds what the frames give, up to the entry's `size` (4 GiB at most), and a
// few kilobytes of frames can give that much: the time goes into bytes that tell nothing new.
// Compressed payloads that promise more are therefore not read here: the code runs the same
// way for every size, only the output grows. Everything else is read through every operation.
constexpr std::uint32_t kLargestDecompressedRead = 16U << 20;

bool worth_reading(const QraEntry& entry) {
    return !entry.compressed() || entry.size <= kLargestDecompressedRead;
}

class ArchiveProbe {
public:
    ArchiveProbe(Bytes bytes, const QraReader& reader, const LayeredResourceResolver& layers)
        : bytes_(bytes), reader_(reader), layers_(layers) {}

    void probe_span(const NamespaceSpan& span) const {
        const std::string_view label = span.namespace_.as_str();
        probe_namespace_labels(label);

        std::vector<std::uint32_t> ids{0, kLastId};
        for (const std::uint64_t position : positions_to_decode(span)) {
            const QraEntry entry = entry_at(bytes_, reader_, position);
            if (worth_reading(entry))
                check_payload(entry, reader_.read_entry_data(entry));
            probe_layers({label, entry.file_id});
            // Unsigned wrap-around is intended: 0 - 1 probes the largest id.
            ids.insert(ids.end(), {entry.file_id - 1, entry.file_id, entry.file_id + 1});
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const std::uint32_t id : ids)
            probe_key({label, id});
    }

    // A lookup through the reader's own operations, each checked against the others.
    void probe_key(const ResourceKey& key) const {
        const auto found = reader_.find_entry_in_namespace(key.namespace_, key.file_id);
        const auto metadata = reader_.get_metadata_by_key(key);
        require(metadata.has_value() == found.has_value(),
                "metadata exactly when the entry is found");
        require(reader_.exists_by_key(key) == metadata.has_value(), "exists exactly with metadata");
        if (!found) {
            render(found.error());
            const auto file = reader_.get_file_by_key(key);
            require(!file && file.error() == found.error(),
                    "a failed lookup fails get_file_by_key with the same error");
            return;
        }
        require(found->file_id == key.file_id, "the entry found carries the id asked for");
        require(*metadata == ResourceMetadata{found->file_id, found->size, found->fallback()},
                "metadata describes the entry found");
        if (worth_reading(*found))
            check_payload(*found, reader_.get_file_by_key(key));
    }

    // Two copies of one archive resolve every key exactly as the archive itself does.
    void probe_layers(const ResourceKey& key) const {
        const auto metadata = layers_.get_metadata_by_key(key);
        require(metadata == reader_.get_metadata_by_key(key), "layered metadata is the archive's");
        LayeredLookupMemo memo;
        require(layers_.get_metadata_by_key(key, memo) == metadata,
                "a lookup that fills a memo answers as one that does not");
        if (!metadata) {
            for (const auto& file :
                 {layers_.get_file_by_key(key), layers_.get_file_by_key(key, memo)})
                require(!file && file.error() == DatError::not_found(key.file_id),
                        "a key that no layer holds is NotFound");
            return;
        }
        const auto found = reader_.find_entry_in_namespace(key.namespace_, key.file_id);
        require(found.has_value(), "an entry with metadata is found");
        if (worth_reading(*found)) {
            const auto data = reader_.read_entry_data(*found);
            require(same_result(layers_.get_file_by_key(key), data),
                    "layered data is the archive's");
            require(same_result(layers_.get_file_by_key(key, memo), data),
                    "layered data fetched with the presence check's memo is the archive's");
        }
    }

private:
    void probe_namespace_labels(std::string_view label) const {
        require(reader_.has_namespace(label), "every span's namespace is served");
        const std::string longer = std::string(label) + "/x";
        const std::string with_zero = std::string(label) + '\0';
        for (const std::string_view other : {std::string_view(longer), std::string_view(with_zero),
                                             label.substr(1), label.substr(0, label.size() - 1)}) {
            (void)reader_.has_namespace(other);
            probe_key({other, 0});
        }
    }

    Bytes bytes_;
    const QraReader& reader_;
    const LayeredResourceResolver& layers_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    auto reader = open(bytes);
    if (!reader) {
        render(reader.error());
        return 0;
    }
    auto first_copy = open(bytes);
    auto second_copy = open(bytes);
    require(first_copy && second_copy, "the same bytes open every time");
    const LayeredResourceResolver layers(
        {std::make_shared<const QraReader>(std::move(*first_copy)),
         std::make_shared<const QraReader>(std::move(*second_copy))});

    check_spans(*reader);
    ArchiveProbe probe(bytes, *reader, layers);
    for (const NamespaceSpan& span : reader->namespace_spans())
        probe.probe_span(span);
    // A namespace that the archive may lack, and a label that no archive can hold.
    probe.probe_key({"eor/portal", 0x0E000007});
    probe.probe_layers({"eor/portal", 0x0E000007});
    probe.probe_layers({"", 0});
    return 0;
}
