// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/listing_observer.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/progress.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

// Digests of the data that the client reads for every served key, and the digest list that
// keeps them: a text file that later runs check content against and compare with each other.
//
// The list, format 1. Lines end with a line feed; fields are separated by one space.
//   qra-digest-list 1 ALGORITHM
//   ALGORITHM:HEX SIZE KEY ARCHIVE          one line per served key, in listing order
//   root ALGORITHM:HEX KEYS BYTES           the last line
// ALGORITHM is sha256, blake2b-256 or xxh128, and HEX the digest of the key's data (as the
// client reads it, decompressed) in lower-case hexadecimal: 64, 64 and 32 digits, as sha256sum,
// `b2sum -l 256` and xxh128sum write them. SIZE is the data's length in bytes, in decimal.
// KEY is the namespace label, a colon, 0x and the id as 8 upper-case hexadecimal digits
// ("eor/portal:0x0E000007"); ARCHIVE is the file name of the archive that serves the key. In
// both, every byte outside '!'..'~' (a space, a control character, any byte of a non-ASCII
// character) and every '%' is written as '%' and two upper-case hexadecimal digits, so that a
// field never holds a space. Listing order is by namespace label (its bytes, unsigned), then
// by id: every key line sorts after the one before it.
//
// The root is the digest, with the list's algorithm, of the key lines without their last
// field: for each key in order, "ALGORITHM:HEX SIZE KEY" and a line feed. It covers the keys,
// their sizes and their digests, and nothing else: not the archive names, so content repacked
// into other archives has the same root, nor the index fields (flags, type_id, storage_id)
// that the data does not show. KEYS counts the key lines and BYTES adds up their sizes.
namespace quellmar::toolkit {

using content::ListingFilter;
using content::MountedArchive;
using content::OwnedResourceKey;

enum class DigestAlgorithm {
    sha256,      // SHA-256, through OpenSSL's libcrypto
    blake2b_256, // BLAKE2b with a 256-bit output, unkeyed (b2sum -l 256)
    xxh128,      // XXH3's 128-bit hash: fast, and no defence against data made to collide
};

// "sha256", "blake2b-256", "xxh128": the names that the list and the command line use.
[[nodiscard]] std::string_view algorithm_name(DigestAlgorithm algorithm);
[[nodiscard]] std::optional<DigestAlgorithm> parse_digest_algorithm(std::string_view name);
// The digest's length in bytes: 32, 32 and 16.
[[nodiscard]] std::size_t digest_size(DigestAlgorithm algorithm);

// A digest with its algorithm.
struct Digest {
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    std::array<std::uint8_t, 32> bytes{}; // the first digest_size(algorithm) of them
    std::size_t size = 32;

    [[nodiscard]] std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
    // Lower-case hexadecimal, as sha256sum writes it.
    [[nodiscard]] std::string hex() const;
    // "sha256:" and the hexadecimal digits.
    [[nodiscard]] std::string tagged() const;
    friend bool operator==(const Digest&, const Digest&) = default;
};

// A digest computed a piece at a time. Memory for the algorithm's state is reported as a
// failure by make().
class Hasher {
public:
    [[nodiscard]] static tl::expected<Hasher, platform::ErrorChain> make(DigestAlgorithm algorithm);
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();

    [[nodiscard]] DigestAlgorithm algorithm() const;
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest of everything since the last finish() (or make()); the hasher starts again.
    [[nodiscard]] Digest finish();

private:
    struct State;
    explicit Hasher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The text of the list's pieces, as digest lists write them.
[[nodiscard]] std::string digest_list_header(DigestAlgorithm algorithm);
// "eor/portal:0x0E000007", with the list's encoding of the label.
[[nodiscard]] std::string digest_list_key(std::string_view namespace_, std::uint32_t file_id);
// '%' and two digits for each byte outside '!'..'~' and each '%'.
[[nodiscard]] std::string digest_list_field(std::string_view text);
// "ALGORITHM:HEX SIZE KEY": a key line without its archive, which the root covers.
[[nodiscard]] std::string digest_list_covered(const Digest& digest, std::uint64_t size,
                                              std::string_view namespace_, std::uint32_t file_id);
// A whole key line, its line feed included.
[[nodiscard]] std::string digest_list_line(const Digest& digest, std::uint64_t size,
                                           std::string_view namespace_, std::uint32_t file_id,
                                           std::string_view archive_name);

// The same, appended to `out`: for a writer of millions of lines.
void append_digest_list_covered(std::string& out, const Digest& digest, std::uint64_t size,
                                std::string_view namespace_, std::uint32_t file_id);
void append_digest_list_line(std::string& out, const Digest& digest, std::uint64_t size,
                             std::string_view namespace_, std::uint32_t file_id,
                             std::string_view archive_name);

// The root of a list, added up a key at a time.
class DigestRoot {
public:
    [[nodiscard]] static tl::expected<DigestRoot, platform::ErrorChain>
    make(DigestAlgorithm algorithm);

    void add(const Digest& digest, std::uint64_t size, std::string_view namespace_,
             std::uint32_t file_id);
    // The same, from the text that digest_list_covered gives for the key.
    void add_covered(std::string_view covered, std::uint64_t size);
    [[nodiscard]] std::uint64_t keys() const { return keys_; }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
    // The root of the keys added; call once.
    [[nodiscard]] Digest finish();

private:
    explicit DigestRoot(Hasher hasher) : hasher_(std::move(hasher)) {}
    Hasher hasher_;
    std::string line_;
    std::uint64_t keys_ = 0;
    std::uint64_t bytes_ = 0;
};

// The list's last line, its line feed included: "root ALGORITHM:HEX KEYS BYTES".
[[nodiscard]] std::string digest_list_root_line(const Digest& root, std::uint64_t keys,
                                                std::uint64_t bytes);

// A served key with the digest of its data, or the reader's error when the data could not be
// read whole.
struct DigestedKey {
    dat::ResourceNamespace namespace_;
    std::uint32_t file_id = 0;
    std::size_t archive = 0; // the winning copy's, in mount order
    std::uint32_t index_position = 0;
    dat::QraEntry entry;
    std::optional<Digest> digest{}; // empty when the data could not be read
    std::optional<dat::DatError> read_error{};
};

// What a digest run tells its caller, in listing order whatever the number of workers.
class DigestObserver {
public:
    virtual ~DigestObserver() = default;
    virtual void key(const DigestedKey& key) = 0;
    // As content::ListingObserver's.
    virtual void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                                   std::uint32_t index_position) = 0;
    virtual void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                                   const dat::DatError& error) = 0;

protected:
    DigestObserver() = default;
    DigestObserver(const DigestObserver&) = default;
    DigestObserver& operator=(const DigestObserver&) = default;
};

struct DigestOptions {
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    unsigned jobs = 1; // worker threads, the calling one included
    ListingFilter filter{};
    // The listing's entries (as list_merged counts them) and the bytes digested.
    platform::ProgressCounters* progress = nullptr;
};

struct DigestSummary {
    std::uint64_t keys = 0;              // served keys told, digested or not
    std::uint64_t bytes = 0;             // the data of the keys digested
    std::uint64_t unreadable = 0;        // keys whose data could not be read: no digest
    std::uint64_t payloads_digested = 0; // payloads read and digested; a shared one once
    std::uint64_t bytes_digested = 0;    // the bytes that those payloads' data holds
    // The list's root, when every key was digested.
    std::optional<Digest> root{};
};

// The digest of every served key's data, through the merged listing (content::list_merged), in its
// order. Each distinct stored payload (archive, offset, stored size, size, flags) is read,
// decompressed and digested once however many keys of a stretch of the listing serve it, on
// up to `jobs` threads; a payload met again after that stretch is found among the digests of
// recent payloads or read again. Memory is bounded whatever the number of keys. Fails only
// for want of memory or of the digest's state; damage is told per key (DigestedKey::read_error)
// and counted.
[[nodiscard]] tl::expected<DigestSummary, platform::ErrorChain>
digest_content(std::span<const MountedArchive> archives, const DigestOptions& options,
               DigestObserver& observer);

// One key line of a kept list.
struct ListedDigest {
    OwnedResourceKey key;
    std::uint32_t size = 0;
    Digest digest;
    std::string archive; // decoded
};

// What a list's last line says, once it has been checked against the lines above it.
struct DigestListTotals {
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    Digest root;
    std::uint64_t keys = 0;
    std::uint64_t bytes = 0;
    // The longest key and archive name of the list's lines, decoded, in bytes: for a caller
    // that lines its rows up.
    std::size_t widest_key = 0;
    std::size_t widest_archive = 0;
};

// Whether the file at `path` begins as a digest list does: its first line names the format.
[[nodiscard]] bool is_digest_list(const std::filesystem::path& path);

// Reads a kept list a line at a time, checking each: its form, its order, and at the end the
// root line against the root of the lines read. Every refusal names the list and the line.
class DigestListReader {
public:
    // Opens the list and reads its first line.
    [[nodiscard]] static tl::expected<DigestListReader, platform::ErrorChain>
    open(const std::filesystem::path& path);
    DigestListReader(DigestListReader&&) noexcept;
    DigestListReader& operator=(DigestListReader&&) noexcept;
    ~DigestListReader();

    [[nodiscard]] DigestAlgorithm algorithm() const;
    // The next key line; none once the root line has been read and found to match, with
    // nothing after it (then totals() holds what it says).
    [[nodiscard]] tl::expected<std::optional<ListedDigest>, platform::ErrorChain> next();
    [[nodiscard]] const DigestListTotals& totals() const;

private:
    struct State;
    explicit DigestListReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Reads the whole list and checks it as DigestListReader does.
[[nodiscard]] tl::expected<DigestListTotals, platform::ErrorChain>
check_digest_list(const std::filesystem::path& path);

// One side of a key in a comparison of digests.
struct DigestRecord {
    std::uint32_t size = 0;
    Digest digest;
    std::string archive; // the archive's file name
};

// A key whose digests differ between two sides, or that one side lacks.
struct DigestDifference {
    OwnedResourceKey key;
    std::optional<DigestRecord> old_record{}; // empty: added
    std::optional<DigestRecord> new_record{}; // empty: removed
    bool size_changed = false;
    bool digest_changed = false;
    bool archive_changed = false; // served by an archive of another name

    [[nodiscard]] bool changed() const { return size_changed || digest_changed; }
};

struct DigestComparisonSummary {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t changed = 0;
    std::uint64_t moved = 0; // only the archive's name differs
    std::uint64_t unchanged = 0;
    std::uint64_t unreadable = 0; // content keys whose data could not be read, so not compared
    // What each side's root line says, or would say: empty for content whose data could not
    // all be read.
    std::optional<DigestListTotals> old_totals{};
    std::optional<DigestListTotals> new_totals{};

    // Whether the data that the client reads differs: a key only served by another archive
    // reads the same bytes.
    [[nodiscard]] bool any_difference() const { return added + removed + changed > 0; }
};

// One side of a comparison: a kept list, or mounted content digested with the other side's
// algorithm.
struct DigestSide {
    std::optional<std::filesystem::path> list{};
    std::span<const MountedArchive> archives{};
};

// What a comparison of digests tells its caller.
struct DigestComparisonReport {
    // Once the lists have been checked, before anything else is told: what they hold.
    std::function<void(const std::optional<DigestListTotals>& old_list,
                       const std::optional<DigestListTotals>& new_list)>
        on_lists_checked = {};
    std::function<void(const DigestDifference&)> on_difference = {};
    // A content side's key whose data could not be read, and that side's listing reports.
    std::function<void(bool old_side, const DigestedKey&)> on_unreadable = {};
    std::function<void(bool old_side, std::size_t archive, const dat::ResourceNamespace&,
                       std::uint32_t)>
        on_span_out_of_order = {};
    std::function<void(bool old_side, std::size_t archive, const dat::ResourceNamespace&,
                       const dat::DatError&)>
        on_index_read_failed = {};
};

// Compares two sides key by key in listing order, at least one of them a kept list, which is
// checked whole before the comparison starts (a truncated or edited list is refused before
// anything is told). Content is digested with the list's algorithm, on `jobs` threads; two
// lists must hold digests of one algorithm. Differences are told in listing order.
[[nodiscard]] tl::expected<DigestComparisonSummary, platform::ErrorChain>
compare_digests(const DigestSide& old_side, const DigestSide& new_side, unsigned jobs,
                const DigestComparisonReport& report,
                platform::ProgressCounters* progress = nullptr);

} // namespace quellmar::toolkit
