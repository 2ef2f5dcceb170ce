// SPDX-License-Identifier: MIT
#include "quellmar/dat/archive_check.hpp"

#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/dat/index_records.hpp"
#include "quellmar/dat/span_order.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "read/decompress_zstd.hpp"
#include "read/payload_window.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quellmar::dat {

namespace {

// Index entries read at once: 1 MiB.
constexpr std::size_t kBlockEntries = (std::size_t{1} << 20) / QraEntry::kSize;

// A namespace field as text: its bytes up to the first zero byte, with anything but printable
// ASCII written as \xNN, since the field is never validated.
std::string field_text(const ResourceNamespace::Bytes& field) {
    std::string text;
    for (const std::uint8_t byte : field) {
        if (byte == 0)
            break;
        if (byte >= 0x20 && byte < 0x7F && byte != '\\')
            text += static_cast<char>(byte);
        else
            text += fmt::format("\\x{:02X}", byte);
    }
    return text;
}

struct Region {
    const char* name;
    std::uint64_t begin;
    std::uint64_t end;
};

// What makes two entries' payload checks the same check.
struct PayloadKey {
    std::uint64_t offset = 0;
    std::uint32_t comp_size = 0;
    std::uint32_t size = 0;
    std::uint8_t flags = 0;

    friend bool operator==(const PayloadKey&, const PayloadKey&) = default;
};

struct PayloadKeyHash {
    std::size_t operator()(const PayloadKey& key) const {
        std::uint64_t h = key.offset * 0x9E3779B97F4A7C15;
        h ^= (std::uint64_t{key.comp_size} << 32 | key.size) * 0xC2B2AE3D27D4EB4F;
        h ^= key.flags;
        h ^= h >> 29;
        return static_cast<std::size_t>(h);
    }
};

// A payload that failed its check, and the entries of the range that share it so far.
struct FailedPayload {
    PayloadVerdict verdict;
    std::vector<FindingEntry> entries;
    bool reported = false; // its finding has been handed over
};

// The verdicts of payloads checked, for the entries that share them. Whole payloads go into a
// table of a fixed size, where each payload may lie in one of four places and a new one takes
// the place of the smallest there, so that the payloads whose checks cost the most stay the
// longest. Failed payloads are kept whole, with the entries that share them, for their one
// finding. Verdicts on payloads that could not be read carry a text, and are not kept: they
// are read again.
class KeptVerdicts {
public:
    // Forgets every verdict: those of an older generation count as none.
    void clear() {
        failed_.clear();
        if (++generation_ == 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            generation_ = 1;
        }
    }

    [[nodiscard]] std::optional<PayloadVerdict> find(const PayloadKey& key) const {
        if (slots_.empty())
            return std::nullopt;
        const std::size_t set = set_of(key);
        for (std::size_t way = 0; way < kWays; ++way)
            if (const Slot& slot = slots_[set + way];
                slot.generation == generation_ && slot.key == key)
                return PayloadVerdict{.outcome = slot.outcome, .produced = slot.produced};
        return std::nullopt;
    }

    // The payload's verdict and sharers when it failed; null when it did not, or is not known.
    [[nodiscard]] FailedPayload* failed(const PayloadKey& key) {
        if (failed_.empty())
            return nullptr;
        const auto found = failed_.find(key);
        return found == failed_.end() ? nullptr : &found->second;
    }

    // A whole verdict that cannot be kept for want of memory is left out; a failed one is kept
    // or the memory error thrown.
    void keep(const PayloadKey& key, PayloadVerdict verdict, const FindingEntry& entry) {
        if (verdict.outcome == EntryReader::Outcome::unreadable)
            return;
        if (verdict.outcome != EntryReader::Outcome::whole) {
            FailedPayload& kept = failed_.try_emplace(key).first->second;
            kept.verdict = std::move(verdict);
            kept.entries.push_back(entry);
            return;
        }
        if (slots_.empty()) {
            try {
                slots_.resize(kSets * kWays);
            } catch (const std::bad_alloc&) {
                return;
            }
        }
        const std::size_t set = set_of(key);
        Slot* smallest = &slots_[set];
        for (std::size_t way = 0; way < kWays; ++way) {
            Slot& slot = slots_[set + way];
            if (slot.generation != generation_) {
                smallest = &slot;
                break;
            }
            if (slot.key.size < smallest->key.size)
                smallest = &slot;
        }
        *smallest = Slot{.key = key,
                         .produced = verdict.produced,
                         .outcome = verdict.outcome,
                         .generation = generation_};
    }

private:
    static constexpr std::size_t kSets = 2048;
    static constexpr std::size_t kWays = 4;

    struct Slot {
        PayloadKey key{};
        std::uint64_t produced = 0;
        EntryReader::Outcome outcome = EntryReader::Outcome::whole;
        std::uint32_t generation = 0; // none is 0
    };

    static std::size_t set_of(const PayloadKey& key) {
        return PayloadKeyHash{}(key) % kSets * kWays;
    }

    std::vector<Slot> slots_; // kSets sets of kWays slots, made on first use
    std::uint32_t generation_ = 1;
    std::unordered_map<PayloadKey, FailedPayload, PayloadKeyHash> failed_;
};

// Index records read into memory, and which: a walk that wants the block that the walk before
// it read last takes it as it is.
struct IndexBlock {
    ByteBuffer bytes;
    std::uint32_t start = 0;
    std::size_t count = 0; // none held when 0
};

DatError no_memory() {
    return DatError(platform::IoError::out_of_memory());
}

} // namespace

std::optional<std::string> PayloadVerdict::text_for(const QraEntry& entry) const {
    switch (outcome) {
    case EntryReader::Outcome::whole:
    case EntryReader::Outcome::reading:
    case EntryReader::Outcome::no_memory:
        return std::nullopt;
    case EntryReader::Outcome::unreadable:
        return unreadable_text;
    case EntryReader::Outcome::damaged:
        if (reason.empty())
            return decompression_error(entry, ZstdError::damaged("")).text();
        return fmt::format("{}: {}", decompression_error(entry, ZstdError::damaged("")).text(),
                           reason);
    case EntryReader::Outcome::other_size:
        return check_decompressed_size(entry, static_cast<std::size_t>(produced)).error().text();
    }
    return std::nullopt;
}

PayloadChecker::PayloadChecker() = default;
PayloadChecker::PayloadChecker(PayloadChecker&&) noexcept = default;
PayloadChecker& PayloadChecker::operator=(PayloadChecker&&) noexcept = default;
PayloadChecker::~PayloadChecker() = default;

DatResult<PayloadVerdict> PayloadChecker::verdict(const QraReader& archive, const QraEntry& entry) {
    reader_.start(archive, entry);
    return read_through();
}

DatResult<PayloadVerdict> PayloadChecker::verdict(std::span<const std::uint8_t> stored,
                                                  const QraEntry& entry) {
    reader_.start(stored, entry);
    return read_through();
}

DatResult<PayloadVerdict> PayloadChecker::read_through() {
    last_decompressed_ = 0;
    for (;;) {
        auto piece = reader_.next();
        if (!piece || piece->empty()) {
            last_decompressed_ = reader_.decompressed();
            reader_.finish();
            if (reader_.outcome() == EntryReader::Outcome::no_memory)
                return tl::unexpected(no_memory());
            PayloadVerdict verdict{.outcome = reader_.outcome(), .produced = reader_.produced()};
            if (verdict.outcome == EntryReader::Outcome::unreadable)
                verdict.unreadable_text = piece.error().text();
            if (verdict.outcome == EntryReader::Outcome::damaged &&
                piece.error().kind() == DatErrorKind::DecompressionFailed)
                verdict.reason = piece.error().reason();
            return verdict;
        }
    }
}

DatResult<std::string> PayloadChecker::fresh_reason(const QraReader& archive,
                                                    const QraEntry& entry) {
    EntryReader fresh;
    fresh.start(archive, entry);
    for (;;) {
        auto piece = fresh.next();
        if (piece && !piece->empty())
            continue;
        fresh.finish();
        if (fresh.outcome() == EntryReader::Outcome::no_memory)
            return tl::unexpected(no_memory());
        if (!piece && fresh.outcome() == EntryReader::Outcome::damaged &&
            piece.error().kind() == DatErrorKind::DecompressionFailed)
            return piece.error().reason();
        return std::string{};
    }
}

DatResult<std::optional<std::string>> PayloadChecker::check(const QraReader& archive,
                                                            const QraEntry& entry) {
    return verdict(archive, entry).map([&](const PayloadVerdict& v) { return v.text_for(entry); });
}

DatResult<std::optional<std::string>> PayloadChecker::check(std::span<const std::uint8_t> stored,
                                                            const QraEntry& entry) {
    return verdict(stored, entry).map([&](const PayloadVerdict& v) { return v.text_for(entry); });
}

ArchiveCheckTotals& ArchiveCheckTotals::operator+=(const ArchiveCheckTotals& other) {
    entries += other.entries;
    errors += other.errors;
    warnings += other.warnings;
    bytes_read += other.bytes_read;
    payload_bytes_read += other.payload_bytes_read;
    bytes_decompressed += other.bytes_decompressed;
    return *this;
}

struct ArchiveChecker::State {
    IndexBlock index_block;
    PayloadChecker payloads;
    PayloadWindow window;
    KeptVerdicts verdicts;
};

namespace {

// An index block that could not be read: the entries from there on are not checked.
struct UnreadIndex {
    const NamespaceSpan* span = nullptr;
    std::uint32_t position = 0;
    DatError error;
};

// The id of the entry at `position`, read alone; empty when it cannot be read.
DatResult<std::optional<std::uint32_t>> id_at(const QraReader& archive, std::uint32_t position) {
    std::array<std::uint8_t, QraEntry::kSize> record{};
    if (auto read = archive.read_index_entries(position, record); !read) {
        if (read.error().is_out_of_memory())
            return tl::unexpected(std::move(read.error()));
        return std::nullopt;
    }
    return QraIndexRecords(record).file_id(0);
}

// Reads the index entries at positions [first, end) of `archive` a block at a time into
// `block`, and hands each to visit(span, position, entry, previous id in its span, the whole
// records that follow it in the block). Stops at a block that cannot be read, which it
// returns; fails when memory cannot be had, or when `visit` fails.
template <typename Visit>
DatResult<std::optional<UnreadIndex>> walk_index(const QraReader& archive, std::uint32_t first,
                                                 std::uint32_t end, IndexBlock& block,
                                                 const Visit& visit) {
    end = std::min(end, archive.header().entry_count);
    for (const NamespaceSpan& span : archive.namespace_spans()) {
        const std::uint32_t span_end = span.start_index + span.entry_count;
        const std::uint32_t from = std::max(first, span.start_index);
        const std::uint32_t to = std::min(end, span_end);
        if (from >= to)
            continue;
        std::optional<std::uint32_t> previous_id;
        if (from > span.start_index) {
            auto id = id_at(archive, from - 1);
            if (!id)
                return tl::unexpected(std::move(id.error()));
            previous_id = *id;
        }
        for (std::uint32_t block_start = from; block_start < to;) {
            const std::size_t count = std::min<std::size_t>(to - block_start, kBlockEntries);
            const std::size_t bytes = count * QraEntry::kSize;
            if (block.bytes.size() < bytes) {
                auto made = ByteBuffer::try_uninitialized(kBlockEntries * QraEntry::kSize);
                if (!made)
                    return tl::unexpected(no_memory());
                block.bytes = std::move(*made);
                block.count = 0;
            }
            const auto records = block.bytes.span().first(bytes);
            if (block.start != block_start || block.count != count) {
                block.count = 0;
                if (auto read = archive.read_index_entries(block_start, records); !read) {
                    if (read.error().is_out_of_memory())
                        return tl::unexpected(std::move(read.error()));
                    return UnreadIndex{&span, block_start, std::move(read.error())};
                }
                block.start = block_start;
                block.count = count;
            }
            const QraIndexRecords block_records(records);
            for (std::size_t i = 0; i < count; ++i) {
                const QraEntry entry = block_records.entry(i);
                if (auto visited = visit(span, block_start + static_cast<std::uint32_t>(i), entry,
                                         previous_id, records.subspan((i + 1) * QraEntry::kSize));
                    !visited)
                    return tl::unexpected(std::move(visited.error()));
                previous_id = entry.file_id;
            }
            block_start += static_cast<std::uint32_t>(count);
        }
    }
    return std::nullopt;
}

// Checks one range of one archive; lives for one check_entries call. The payloads first, so
// that the finding on a payload that entries share can name them all where the first lies;
// then every entry in index order, with its findings.
class RangeCheck {
public:
    RangeCheck(const QraReader& archive, const ArchiveChecker::Report& report, bool read_payloads,
               PayloadChecker& payloads, PayloadWindow& window, KeptVerdicts& verdicts)
        : archive_(archive), report_(report), read_payloads_(read_payloads), payloads_(payloads),
          window_(window), verdicts_(verdicts) {
        window_.reset();
        // Kept only for one range of one archive: the next call may read another archive.
        verdicts_.clear();
        const QraHeader& header = archive.header();
        const std::uint64_t index_end =
            header.index_offset + std::uint64_t{header.entry_count} * QraEntry::kSize;
        regions_ = {Region{"header", 0, QraHeader::kSize},
                    Region{"namespace metadata block", header.index_offset - header.metadata_size,
                           header.index_offset},
                    Region{"index", header.index_offset, index_end}};
    }
    RangeCheck(const RangeCheck&) = delete;
    RangeCheck& operator=(const RangeCheck&) = delete;
    ~RangeCheck() { verdicts_.clear(); }

    ArchiveCheckTotals totals;

    [[nodiscard]] DatResult<void> run(std::uint32_t first, std::uint32_t end, IndexBlock& block) {
        // Read anew in each call: the file may be another, or have changed.
        block.count = 0;
        std::optional<UnreadIndex> unread;
        if (read_payloads_) {
            auto checked = walk_index(archive_, first, end, block,
                                      [&](const NamespaceSpan& span, std::uint32_t position,
                                          const QraEntry& entry, std::optional<std::uint32_t>,
                                          std::span<const std::uint8_t> following) {
                                          return check_payload(span, position, entry, following);
                                      });
            if (!checked)
                return tl::unexpected(std::move(checked.error()));
            unread = std::move(*checked);
        }
        // The findings of the entries whose payloads were checked; then the index that could
        // not be read, as the second walk finds it, or else as the first did.
        auto walked = walk_index(
            archive_, first, unread ? unread->position : end, block,
            [&](const NamespaceSpan& span, std::uint32_t position, const QraEntry& entry,
                std::optional<std::uint32_t> previous_id, std::span<const std::uint8_t>) {
                return this->entry(span, position, entry, previous_id);
            });
        if (!walked)
            return tl::unexpected(std::move(walked.error()));
        if (*walked)
            unread = std::move(*walked);
        if (unread)
            unreadable_index(*unread->span, unread->position, end, unread->error);
        return {};
    }

private:
    // Reads, decompresses and measures the payload of `entry`, which `following` (whole index
    // records) follows in the index, unless its verdict is kept; fails only when the memory to
    // read it cannot be had, which says nothing about the archive.
    DatResult<void> check_payload(const NamespaceSpan& span, std::uint32_t position,
                                  const QraEntry& entry, std::span<const std::uint8_t> following) {
        if (!archive_.check_entry_range(entry))
            return {};
        const PayloadKey key{entry.offset, entry.comp_size, entry.size, entry.flags};
        const FindingEntry place{span.namespace_, entry.file_id, position};
        if (FailedPayload* failed = verdicts_.failed(key)) {
            totals.bytes_read += entry.comp_size;
            failed->entries.push_back(place);
            return {};
        }
        if (verdicts_.find(key)) {
            totals.bytes_read += entry.comp_size;
            return {};
        }
        auto verdict = [&] {
            if (auto held = window_.payload(archive_, entry, following))
                return payloads_.verdict(*held, entry);
            return payloads_.verdict(archive_, entry);
        }();
        if (!verdict)
            return tl::unexpected(std::move(verdict.error()));
        totals.bytes_decompressed += payloads_.last_decompressed();
        if (verdict->outcome == EntryReader::Outcome::damaged) {
            auto reason = payloads_.fresh_reason(archive_, entry);
            if (!reason)
                return tl::unexpected(std::move(reason.error()));
            if (!reason->empty())
                verdict->reason = std::move(*reason);
        }
        if (verdict->outcome == EntryReader::Outcome::unreadable) {
            unreadable_.push_back({position, std::move(verdict->unreadable_text)});
            return {};
        }
        totals.payload_bytes_read += entry.comp_size;
        totals.bytes_read += entry.comp_size;
        verdicts_.keep(key, std::move(*verdict), place);
        return {};
    }

    // Checks one entry, and reports what its payload's check found; fails only when the memory
    // to check it cannot be had.
    [[nodiscard]] DatResult<void> entry(const NamespaceSpan& span, std::uint32_t position,
                                        const QraEntry& entry,
                                        std::optional<std::uint32_t> previous_id) {
        ++totals.entries;
        const auto finding = [&](FindingSeverity severity, std::string text,
                                 std::optional<FindingPayload> payload = std::nullopt) {
            ++(severity == FindingSeverity::error ? totals.errors : totals.warnings);
            report_(ArchiveFinding{severity, span.namespace_, entry.file_id, position,
                                   std::move(text), std::move(payload)});
        };
        const IdStep step = previous_id ? id_step(*previous_id, entry.file_id) : IdStep::ascends;
        if (step == IdStep::descends)
            finding(FindingSeverity::error,
                    fmt::format("id 0x{:08X} follows 0x{:08X}: the span's ids must ascend, and "
                                "lookups may miss this entry and others",
                                entry.file_id, *previous_id));
        else if (step == IdStep::repeats)
            finding(FindingSeverity::error,
                    fmt::format("id 0x{:08X} repeats the entry before it: only one of the copies "
                                "is reachable",
                                entry.file_id));
        if (entry.namespace_ != span.namespace_.bytes())
            finding(FindingSeverity::warning,
                    fmt::format("the entry's namespace field \"{}\" differs from its span's "
                                "label",
                                field_text(entry.namespace_)));
        if (!entry.compressed() && entry.size != entry.comp_size)
            finding(FindingSeverity::warning,
                    fmt::format("stored entry's size {} differs from its comp_size {}", entry.size,
                                entry.comp_size));
        if (auto in_file = archive_.check_entry_range(entry); !in_file) {
            finding(FindingSeverity::error, in_file.error().text());
            return {};
        }
        const std::uint64_t end = entry.offset + entry.comp_size;
        for (const Region& region : regions_)
            if (entry.comp_size > 0 && region.begin < region.end && entry.offset < region.end &&
                region.begin < end)
                finding(FindingSeverity::warning,
                        fmt::format("payload {}..{} overlaps the {} ({}..{})", entry.offset, end,
                                    region.name, region.begin, region.end));
        if (!read_payloads_)
            return {};
        const auto payload_of = [&](std::string reason, std::vector<FindingEntry> entries) {
            return FindingPayload{.offset = entry.offset,
                                  .stored_size = entry.comp_size,
                                  .reason = std::move(reason),
                                  .entries = std::move(entries)};
        };
        const PayloadKey key{entry.offset, entry.comp_size, entry.size, entry.flags};
        if (FailedPayload* failed = verdicts_.failed(key)) {
            // One finding for every entry that shares the payload, where the first lies; each
            // of the others counts as an error of its own.
            if (failed->reported) {
                ++totals.errors;
                return {};
            }
            failed->reported = true;
            auto text = failed->verdict.text_for(entry);
            finding(FindingSeverity::error, text.value_or(std::string{}),
                    payload_of(failed->verdict.reason, std::move(failed->entries)));
            return {};
        }
        while (next_unreadable_ < unreadable_.size() &&
               unreadable_[next_unreadable_].position < position)
            ++next_unreadable_;
        if (next_unreadable_ < unreadable_.size() &&
            unreadable_[next_unreadable_].position == position)
            finding(FindingSeverity::error, std::move(unreadable_[next_unreadable_].text),
                    payload_of({}, {FindingEntry{span.namespace_, entry.file_id, position}}));
        return {};
    }

    // A failure to read the index at `position`; the rest of the range is not checked.
    void unreadable_index(const NamespaceSpan& span, std::uint32_t position, std::uint32_t end,
                          const DatError& error) {
        ++totals.errors;
        report_(ArchiveFinding{
            FindingSeverity::error, span.namespace_, std::nullopt, position,
            fmt::format("index entries {}..{} cannot be read, and are not checked: {}", position,
                        end, error.text())});
    }

    // A payload that could not be read, and why; read again for each entry that names it.
    struct Unreadable {
        std::uint32_t position = 0;
        std::string text;
    };

    const QraReader& archive_;
    const ArchiveChecker::Report& report_;
    bool read_payloads_;
    PayloadChecker& payloads_;
    PayloadWindow& window_;
    KeptVerdicts& verdicts_;
    std::array<Region, 3> regions_{};
    std::vector<Unreadable> unreadable_; // in index order
    std::size_t next_unreadable_ = 0;
};

} // namespace

ArchiveChecker::ArchiveChecker(bool read_payloads) noexcept : read_payloads_(read_payloads) {}
ArchiveChecker::ArchiveChecker(ArchiveChecker&&) noexcept = default;
ArchiveChecker& ArchiveChecker::operator=(ArchiveChecker&&) noexcept = default;
ArchiveChecker::~ArchiveChecker() = default;

DatResult<ArchiveCheckTotals> ArchiveChecker::check(const QraReader& archive,
                                                    const Report& report) {
    return check_entries(archive, 0, archive.header().entry_count, report);
}

DatResult<ArchiveCheckTotals> ArchiveChecker::check_entries(const QraReader& archive,
                                                            std::uint32_t first, std::uint32_t end,
                                                            const Report& report) {
    return platform::out_of_memory_as_error(
        [&] { return check_range(archive, first, end, report); },
        [] { return DatError(platform::IoError::out_of_memory()); });
}

DatResult<ArchiveCheckTotals> ArchiveChecker::check_range(const QraReader& archive,
                                                          std::uint32_t first, std::uint32_t end,
                                                          const Report& report) {
    // Made on first use, where want of memory can be reported.
    if (!state_)
        state_ = std::make_unique<State>();
    State& state = *state_;
    RangeCheck range(archive, report, read_payloads_, state.payloads, state.window, state.verdicts);
    if (auto checked =
            range.run(first, std::min(end, archive.header().entry_count), state.index_block);
        !checked)
        return tl::unexpected(std::move(checked.error()));
    return range.totals;
}

} // namespace quellmar::dat
