// SPDX-License-Identifier: MIT
// The digest of every served key's data, through the merged listing, on worker threads.
#include "compare/entry_data.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/parallel_for.hpp"
#include "quellmar/toolkit/digest.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quellmar::toolkit {

namespace {

// Keys gathered before their payloads are digested together: enough that the workers share
// out many payloads, few enough that a stretch's keys take a few MiB.
constexpr std::size_t kStretchKeys = std::size_t{1} << 14;
// Digests of recent payloads kept, twice: a payload that many keys far apart share is read
// again only once it has gone unused for that many others.
constexpr std::size_t kRecentPayloads = std::size_t{1} << 16;

// What makes two copies' data the same bytes to read: the same payload, read the same way.
struct PayloadIdentity {
    std::size_t archive = 0;
    std::uint64_t offset = 0;
    std::uint32_t comp_size = 0;
    std::uint32_t size = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const PayloadIdentity&, const PayloadIdentity&) = default;
};

struct IdentityHash {
    static std::uint64_t mix(std::uint64_t x) noexcept {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBULL;
        return x ^ (x >> 31);
    }
    std::size_t operator()(const PayloadIdentity& p) const noexcept {
        std::uint64_t h = mix(p.offset + 0x9E3779B97F4A7C15ULL * (p.archive + 1));
        h = mix(h ^ (std::uint64_t{p.comp_size} << 32 | p.size));
        return static_cast<std::size_t>(mix(h ^ p.flags));
    }
};

PayloadIdentity identity_of(std::size_t archive, const dat::QraEntry& entry) {
    return {.archive = archive,
            .offset = entry.offset,
            .comp_size = entry.comp_size,
            .size = entry.size,
            .flags = entry.flags};
}

using PayloadResult = std::variant<Digest, dat::DatError>;

// Two generations of recent digests, the bytes alone (the run has one algorithm): a look-up
// that misses the newer finds the older, whose entry moves up; once the newer is full, it
// becomes the older.
class RecentDigests {
public:
    explicit RecentDigests(DigestAlgorithm algorithm) : algorithm_(algorithm) {}

    std::optional<Digest> find(const PayloadIdentity& identity) {
        if (auto found = newer_.find(identity); found != newer_.end())
            return digest_of(found->second);
        if (auto found = older_.find(identity); found != older_.end()) {
            const Bytes bytes = found->second;
            add(identity, bytes);
            return digest_of(bytes);
        }
        return std::nullopt;
    }

    void add(const PayloadIdentity& identity, const Digest& digest) { add(identity, digest.bytes); }

private:
    using Bytes = std::array<std::uint8_t, 32>;

    void add(const PayloadIdentity& identity, const Bytes& bytes) {
        if (newer_.size() >= kRecentPayloads) {
            older_ = std::move(newer_);
            newer_.clear();
        }
        newer_.insert_or_assign(identity, bytes);
    }

    Digest digest_of(const Bytes& bytes) const {
        return {.algorithm = algorithm_, .bytes = bytes, .size = digest_size(algorithm_)};
    }

    DigestAlgorithm algorithm_;
    std::unordered_map<PayloadIdentity, Bytes, IdentityHash> newer_;
    std::unordered_map<PayloadIdentity, Bytes, IdentityHash> older_;
};

// What each worker keeps from one payload to the next.
struct WorkerState {
    dat::EntryReader reader;
    Hasher hasher;
};

class Digester final : public content::ListingObserver {
public:
    Digester(std::span<const MountedArchive> archives, const DigestOptions& options,
             DigestObserver& observer, std::vector<Hasher> hashers, DigestRoot root)
        : archives_(archives), options_(options), observer_(observer), root_(std::move(root)),
          recent_(options.algorithm) {
        for (Hasher& hasher : hashers)
            free_.push_back(std::make_unique<WorkerState>(
                WorkerState{.reader = dat::EntryReader(), .hasher = std::move(hasher)}));
        keys_.reserve(kStretchKeys);
    }

    void key(const content::ListedKey& listed) override {
        const content::ArchiveCopy& copy = listed.copies[listed.winner];
        DigestedKey& key = keys_.emplace_back(DigestedKey{.namespace_ = *listed.namespace_,
                                                          .file_id = listed.file_id,
                                                          .archive = copy.archive,
                                                          .index_position = copy.index_position,
                                                          .entry = copy.entry});
        (void)key;
        if (keys_.size() >= kStretchKeys)
            digest_stretch();
    }

    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           std::uint32_t index_position) override {
        observer_.span_out_of_order(archive, namespace_, index_position);
    }

    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        observer_.index_read_failed(archive, namespace_, error);
    }

    // The observer digests on the calling thread while the merge goes on ahead.
    [[nodiscard]] bool overlaps_merge() const override { return true; }

    // The keys gathered since the last stretch: their payloads digested, each told.
    void digest_stretch() {
        // The payloads of the stretch that no recent digest covers, each once.
        std::vector<std::size_t> job_of(keys_.size(), kCached);
        std::unordered_map<PayloadIdentity, std::size_t, IdentityHash> jobs_by_identity;
        std::vector<std::size_t> job_keys; // for each job, the first key that needs it
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const PayloadIdentity identity = identity_of(keys_[i].archive, keys_[i].entry);
            if (auto digest = recent_.find(identity)) {
                keys_[i].digest = *digest;
                continue;
            }
            const auto [place, added] = jobs_by_identity.try_emplace(identity, job_keys.size());
            if (added)
                job_keys.push_back(i);
            job_of[i] = place->second;
        }
        std::vector<std::optional<PayloadResult>> results(job_keys.size());
        run_jobs(job_keys, results);
        for (std::size_t job = 0; job < job_keys.size(); ++job) {
            const DigestedKey& key = keys_[job_keys[job]];
            if (const Digest* digest = std::get_if<Digest>(&*results[job]))
                recent_.add(identity_of(key.archive, key.entry), *digest);
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            DigestedKey& key = keys_[i];
            if (job_of[i] != kCached) {
                const PayloadResult& result = *results[job_of[i]];
                if (const Digest* digest = std::get_if<Digest>(&result))
                    key.digest = *digest;
                else
                    key.read_error = std::get<dat::DatError>(result);
            }
            ++summary_.keys;
            if (key.digest) {
                summary_.bytes += key.entry.size;
                root_.add(*key.digest, key.entry.size, key.namespace_.as_str(), key.file_id);
            } else {
                ++summary_.unreadable;
            }
            observer_.key(key);
        }
        keys_.clear();
    }

    DigestSummary finish() {
        if (summary_.unreadable == 0)
            summary_.root = root_.finish();
        return summary_;
    }

private:
    static constexpr std::size_t kCached = static_cast<std::size_t>(-1);
    static constexpr std::size_t kPayloadsPerThread = 64;

    // Digests the payload of each job's key on the workers, each taking a state of its own
    // for a run of jobs. Throws std::bad_alloc when memory ran out on any thread.
    void run_jobs(const std::vector<std::size_t>& job_keys,
                  std::vector<std::optional<PayloadResult>>& results) {
        if (job_keys.empty())
            return;
        // A few payloads go to a few threads: starting threads for them, and waiting for the
        // slowest, would cost more than it wins.
        const auto jobs = static_cast<unsigned>(std::max<std::size_t>(
            1, std::min({std::size_t{options_.jobs}, free_.size(),
                         (job_keys.size() + kPayloadsPerThread - 1) / kPayloadsPerThread})));
        // Runs of jobs, several per worker, so that one large payload holds up little.
        const std::size_t runs = std::min<std::size_t>(job_keys.size(), std::size_t{jobs} * 8);
        std::atomic<bool> out_of_memory{false};
        std::atomic<std::uint64_t> digested{0};
        std::atomic<std::uint64_t> digested_bytes{0};
        const bool ran = platform::parallel_for(runs, jobs, [&](std::size_t run) {
            if (out_of_memory)
                return;
            std::unique_ptr<WorkerState> state = take_state();
            try {
                for (std::size_t job = run; job < job_keys.size(); job += runs) {
                    const DigestedKey& key = keys_[job_keys[job]];
                    results[job] = digest_payload(*state, key);
                    if (std::holds_alternative<Digest>(*results[job])) {
                        digested += 1;
                        digested_bytes += key.entry.size;
                        if (options_.progress != nullptr)
                            options_.progress->add_bytes(key.entry.size);
                    }
                }
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
            give_back(std::move(state));
        });
        if (!ran || out_of_memory)
            throw std::bad_alloc();
        summary_.payloads_digested += digested;
        summary_.bytes_digested += digested_bytes;
    }

    PayloadResult digest_payload(WorkerState& state, const DigestedKey& key) {
        state.reader.start(*archives_[key.archive].reader, key.entry);
        for (;;) {
            auto piece = next_piece_or_throw(state.reader);
            if (!piece) {
                (void)state.hasher.finish(); // starts it again for the next payload
                return std::move(piece.error());
            }
            if (piece->empty())
                return state.hasher.finish();
            state.hasher.update(*piece);
        }
    }

    std::unique_ptr<WorkerState> take_state() {
        const std::lock_guard lock(mutex_);
        std::unique_ptr<WorkerState> state = std::move(free_.back());
        free_.pop_back();
        return state;
    }

    void give_back(std::unique_ptr<WorkerState> state) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(state));
    }

    std::span<const MountedArchive> archives_;
    const DigestOptions& options_;
    DigestObserver& observer_;
    DigestRoot root_;
    std::vector<DigestedKey> keys_;
    RecentDigests recent_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<WorkerState>> free_; // one per worker
    DigestSummary summary_;
};

} // namespace

tl::expected<DigestSummary, platform::ErrorChain>
digest_content(std::span<const MountedArchive> archives, const DigestOptions& options,
               DigestObserver& observer) {
    return platform::out_of_memory_as_error(
        [&]() -> tl::expected<DigestSummary, platform::ErrorChain> {
            std::vector<Hasher> hashers;
            for (unsigned i = 0; i < std::max(1U, options.jobs); ++i) {
                auto hasher = Hasher::make(options.algorithm);
                if (!hasher)
                    return tl::unexpected(std::move(hasher.error()));
                hashers.push_back(std::move(*hasher));
            }
            auto root = DigestRoot::make(options.algorithm);
            if (!root)
                return tl::unexpected(std::move(root.error()));
            Digester digester(archives, options, observer, std::move(hashers), std::move(*root));
            if (auto listed =
                    content::list_merged(archives, options.filter, digester, options.progress);
                !listed)
                return tl::unexpected(std::move(listed.error()));
            digester.digest_stretch();
            return digester.finish();
        },
        [] { return platform::out_of_memory_error("failed to digest the content"); });
}

} // namespace quellmar::toolkit
