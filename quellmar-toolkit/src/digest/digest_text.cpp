// SPDX-License-Identifier: MIT
// The digest algorithms and the text of a digest list's lines.
#include "quellmar/toolkit/digest.hpp"

#include <blake2.h>
#include <charconv>
#include <fmt/format.h>
#include <new>
#include <openssl/evp.h>
#include <xxhash.h>

namespace quellmar::toolkit {

namespace {

// Lower case is for digests, upper case for key ids and escapes. The reader accepts no other case,
// so the two tables must not be swapped or merged.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

} // namespace

// These names are part of the list's text, in its first line and before each digest, so changing
// one makes existing lists unreadable.
std::string_view algorithm_name(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::sha256:
        return "sha256";
    case DigestAlgorithm::blake2b_256:
        return "blake2b-256";
    case DigestAlgorithm::xxh128:
        return "xxh128";
    }
    return "sha256";
}

// Matches the exact names that algorithm_name gives, case included. A new algorithm has to be
// added to this list as well as to the switch above.
std::optional<DigestAlgorithm> parse_digest_algorithm(std::string_view name) {
    for (const DigestAlgorithm algorithm :
         {DigestAlgorithm::sha256, DigestAlgorithm::blake2b_256, DigestAlgorithm::xxh128})
        if (algorithm_name(algorithm) == name)
            return algorithm;
    return std::nullopt;
}

// The size in bytes, not in hexadecimal digits. Anything but xxh128 gets 32, so an algorithm of
// another length needs its own case here.
std::size_t digest_size(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::xxh128 ? 16 : 32;
}

namespace {

// Grows the string once and fills the new part in place, keeping what is already there. The byte
// 0x0E becomes "0e", so each byte has two digits.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    char* to = out.data() + at;
    for (const std::uint8_t byte : bytes) {
        *to++ = kHexDigits[byte >> 4];
        *to++ = kHexDigits[byte & 0x0F];
    }
}

void append_tagged(std::string& out, const Digest& digest) {
    out += algorithm_name(digest.algorithm);
    out += ':';
    append_hex(out, digest.view());
}

// The result holds no space or line feed, which is what lets the reader split a line at its
// spaces. "a b" becomes "a%20b", and a percent sign becomes "%25" so that it cannot be taken for
// an escape.
void append_field(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Unsigned, so that a byte from 0x80 up compares as a large value and shifts to an index
        // of at most 15; a negative char would index outside the table.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '%') {
            out += '%';
            out += kUpperHexDigits[byte >> 4];
            out += kUpperHexDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

void append_decimal(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
    (void)error; // 20 digits hold any 64-bit value
    out.append(digits, end);
}

void append_key(std::string& out, std::string_view namespace_, std::uint32_t file_id) {
    append_field(out, namespace_);
    out += ":0x";
    // Takes four bits at a time from the top and keeps leading zeros, so the id has eight digits
    // whatever its value: 7 becomes 00000007.
    for (int shift = 28; shift >= 0; shift -= 4)
        out += kUpperHexDigits[(file_id >> shift) & 0x0F];
}

} // namespace

std::string Digest::hex() const {
    std::string text;
    append_hex(text, view());
    return text;
}

std::string Digest::tagged() const {
    std::string text;
    append_tagged(text, *this);
    return text;
}

// The part of a line that the root digest covers, without a space or line feed at its end. Both
// append_digest_list_line and DigestRoot::add build on it, which keeps the text in the file and
// the text in the root the same.
void append_digest_list_covered(std::string& out, const Digest& digest, std::uint64_t size,
                                std::string_view namespace_, std::uint32_t file_id) {
    append_tagged(out, digest);
    out += ' ';
    append_decimal(out, size);
    out += ' ';
    append_key(out, namespace_, file_id);
}

void append_digest_list_line(std::string& out, const Digest& digest, std::uint64_t size,
                             std::string_view namespace_, std::uint32_t file_id,
                             std::string_view archive_name) {
    append_digest_list_covered(out, digest, size, namespace_, file_id);
    // The archive's name comes last, after the covered part, so moving a key to another archive
    // changes its line but not the root.
    out += ' ';
    append_field(out, archive_name);
    out += '\n';
}

// SHA-256 through libcrypto's EVP interface, the implementation fetched once per hasher;
// BLAKE2b-256 through libb2, since libcrypto 3.0 offers BLAKE2b with a 512-bit output only
// (and BLAKE2b-256 is not a truncation of it: the length is a parameter of the hash); XXH3's
// 128-bit hash through libxxhash, its output in the canonical (big-endian) order that
// xxh128sum writes.
struct Hasher::State {
    // Only the handles of the chosen algorithm are filled in; the others stay null, and freeing a
    // null handle does nothing. The BLAKE2b state is held by value and needs no freeing.
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    EVP_MD* md = nullptr;
    EVP_MD_CTX* context = nullptr;
    blake2b_state blake{};
    XXH3_state_t* xxh = nullptr;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        EVP_MD_CTX_free(context);
        EVP_MD_free(md);
        XXH3_freeState(xxh);
    }

    // Used both by make() for the first start and by finish() for the next one. The libraries
    // report success differently, as 1, 0 and XXH_OK, and this turns them into one bool.
    bool start() {
        switch (algorithm) {
        case DigestAlgorithm::sha256:
            return EVP_DigestInit_ex2(context, md, nullptr) == 1;
        case DigestAlgorithm::blake2b_256:
            return blake2b_init(&blake, 32) == 0;
        case DigestAlgorithm::xxh128:
            return XXH3_128bits_reset(xxh) == XXH_OK;
        }
        return false;
    }
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

tl::expected<Hasher, platform::ErrorChain> Hasher::make(DigestAlgorithm algorithm) {
    auto state = std::make_unique<State>();
    state->algorithm = algorithm;
    bool made = true;
    if (algorithm == DigestAlgorithm::sha256) {
        state->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        state->context = EVP_MD_CTX_new();
        // Checked after both calls; if one of them failed, the destructor of State releases what
        // the other obtained.
        made = state->md != nullptr && state->context != nullptr;
    } else if (algorithm == DigestAlgorithm::xxh128) {
        state->xxh = XXH3_createState();
        made = state->xxh != nullptr;
    }
    // The order matters: start() is not reached with a handle that could not be allocated.
    if (!made || !state->start())
        return tl::unexpected(platform::ErrorChain::msg(
            fmt::format("failed to start a {} digest", algorithm_name(algorithm))));
    return Hasher(std::move(state));
}

DigestAlgorithm Hasher::algorithm() const {
    return state_->algorithm;
}

// Splitting the input over several calls gives the same digest as one call with all of it.
// DigestRoot::add_covered relies on that.
void Hasher::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    switch (state_->algorithm) {
    case DigestAlgorithm::sha256:
        (void)EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
        break;
    case DigestAlgorithm::blake2b_256:
        (void)blake2b_update(&state_->blake, bytes.data(), bytes.size());
        break;
    case DigestAlgorithm::xxh128:
        (void)XXH3_128bits_update(state_->xxh, bytes.data(), bytes.size());
        break;
    }
}

void Hasher::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Returns the digest of everything since the last start and then starts again, so the next
// update() begins a new message. A second call straight after the first gives the digest of empty
// input.
Digest Hasher::finish() {
    Digest digest{.algorithm = state_->algorithm, .size = digest_size(state_->algorithm)};
    switch (state_->algorithm) {
    case DigestAlgorithm::sha256: {
        unsigned int length = 0;
        (void)EVP_DigestFinal_ex(state_->context, digest.bytes.data(), &length);
        break;
    }
    case DigestAlgorithm::blake2b_256:
        (void)blake2b_final(&state_->blake, digest.bytes.data(), 32);
        break;
    case DigestAlgorithm::xxh128: {
        // The hash is returned as two 64-bit integers whose bytes in memory depend on the machine;
        // this form has one byte order everywhere. It fills the first 16 bytes of the digest.
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh));
        std::copy(std::begin(canonical.digest), std::end(canonical.digest), digest.bytes.begin());
        break;
    }
    }
    // Starting again cannot fail once the state was made: it allocates nothing.
    (void)state_->start();
    return digest;
}

// Must agree with kFormatName and kFormatVersion in digest_list.cpp, which the reader compares
// this line with.
std::string digest_list_header(DigestAlgorithm algorithm) {
    return fmt::format("qra-digest-list 1 {}\n", algorithm_name(algorithm));
}

std::string digest_list_field(std::string_view text) {
    std::string field;
    // A lower bound, exact when nothing is escaped; each escape adds two more characters.
    field.reserve(text.size());
    append_field(field, text);
    return field;
}

std::string digest_list_key(std::string_view namespace_, std::uint32_t file_id) {
    std::string key;
    append_key(key, namespace_, file_id);
    return key;
}

std::string digest_list_covered(const Digest& digest, std::uint64_t size,
                                std::string_view namespace_, std::uint32_t file_id) {
    std::string line;
    append_digest_list_covered(line, digest, size, namespace_, file_id);
    return line;
}

std::string digest_list_line(const Digest& digest, std::uint64_t size, std::string_view namespace_,
                             std::uint32_t file_id, std::string_view archive_name) {
    std::string line;
    append_digest_list_line(line, digest, size, namespace_, file_id, archive_name);
    return line;
}

std::string digest_list_root_line(const Digest& root, std::uint64_t keys, std::uint64_t bytes) {
    return fmt::format("root {} {} {}\n", root.tagged(), keys, bytes);
}

tl::expected<DigestRoot, platform::ErrorChain> DigestRoot::make(DigestAlgorithm algorithm) {
    auto hasher = Hasher::make(algorithm);
    if (!hasher)
        return tl::unexpected(std::move(hasher.error()));
    return DigestRoot(std::move(*hasher));
}

// For a writer that has the values and not yet the text. It must hash the same bytes as
// add_covered, line feed included, or a list's root would not match when it is read back.
void DigestRoot::add(const Digest& digest, std::uint64_t size, std::string_view namespace_,
                     std::uint32_t file_id) {
    // line_ is kept between calls so that its storage is used again for the next key.
    line_.clear();
    append_digest_list_covered(line_, digest, size, namespace_, file_id);
    line_ += '\n';
    hasher_.update(line_);
    ++keys_;
    bytes_ += size;
}

// For a reader that already has the text. `covered` must be just what append_digest_list_covered
// would write, which is not checked here, and `size` must be the number in that text, as it only
// feeds the sum of bytes.
void DigestRoot::add_covered(std::string_view covered, std::uint64_t size) {
    hasher_.update(covered);
    hasher_.update(std::string_view("\n"));
    ++keys_;
    bytes_ += size;
}

// The hasher starts again, but the counts of keys and bytes stay as they are, so one DigestRoot
// serves one list.
Digest DigestRoot::finish() {
    return hasher_.finish();
}

} // namespace quellmar::toolkit
