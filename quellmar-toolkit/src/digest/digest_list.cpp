// SPDX-License-Identifier: MIT
// Reading a kept digest list back, a line at a time, refusing one that was cut short or edited.
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/toolkit/digest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quellmar::toolkit {

namespace {

using platform::ErrorChain;

// The name and version are also spelled out as a literal in digest_list_header, so a change here
// has to be made there too, or the reader refuses the lists that the toolkit writes.
constexpr std::string_view kFormatName = "qra-digest-list";
constexpr unsigned kFormatVersion = 1;
// No line of a list is longer: a digest, a size, a key and an archive's file name, encoded.
constexpr std::size_t kLongestLine = 4096;

// The value of a hexadecimal digit in the one case that the list writes, or -1.
int lower_hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Keys and escapes are written in upper case and digests in lower case, so each has its own
// decoder; accepting both cases in either would give one value two spellings.
int upper_hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field as digest_list_field wrote it, decoded into `text`; false when it is not one: a
// byte outside '!'..'~', or an escape that is not two upper-case digits of a byte that needs
// one (the list writes each byte one way only).
bool decode_field(std::string_view field, std::string& text) {
    text.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E)
            return false;
        if (c != '%') {
            text += c;
            continue;
        }
        // An escape needs two characters after the percent sign: in "%2", i is 0 and i + 2 equals
        // the size, 2, so the field is refused before anything past its end is read.
        if (i + 2 >= field.size())
            return false;
        const int high = upper_hex_value(field[i + 1]);
        const int low = upper_hex_value(field[i + 2]);
        if (high < 0 || low < 0)
            return false;
        const int value = high * 16 + low;
        // "%20" is a space and "%25" the percent sign itself, and both are accepted. "%41" is
        // refused, because 'A' is printable and the list writes it bare.
        if (value >= 0x21 && value <= 0x7E && value != '%')
            return false;
        text += static_cast<char>(value);
        i += 2;
    }
    return true;
}

// The fields of a line separated by single spaces; false when there are more than `fields`
// holds.
template <std::size_t N>
bool split_fields(std::string_view line, std::array<std::string_view, N>& fields,
                  std::size_t& count) {
    // Every space ends a field, so two spaces in a row give an empty field between them, and an
    // empty line gives one empty field. The views point into `line` and last only until its text
    // changes.
    count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t space = line.find(' ', start);
        // Tested before the store: with four slots, a fifth field finds count at 4 and stops here
        // instead of writing past the array.
        if (count == N)
            return false;
        fields[count++] = line.substr(start, space - start);
        if (space == std::string_view::npos)
            return true;
        start = space + 1;
    }
}

// Accepts just the text that append_decimal would write. A leading zero is refused ("0" passes,
// "012" does not), as is anything left over after the digits, and a value too large for Number
// fails in from_chars: 4294967296 is refused as a 32-bit size.
template <typename Number> std::optional<Number> parse_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The algorithm is the one named in the list's first line, so a digest tagged with another is
// refused even when it is well formed.
std::optional<Digest> parse_tagged(std::string_view text, DigestAlgorithm algorithm) {
    const std::string_view name = algorithm_name(algorithm);
    // The exact length is checked first, which keeps every index below within the text. For sha256
    // it is 6 + 1 + 64 = 71 characters, for xxh128 6 + 1 + 32 = 39.
    if (text.size() != name.size() + 1 + 2 * digest_size(algorithm) ||
        text.substr(0, name.size()) != name || text[name.size()] != ':')
        return std::nullopt;
    Digest digest{.algorithm = algorithm, .size = digest_size(algorithm)};
    const std::string_view hex = text.substr(name.size() + 1);
    for (std::size_t i = 0; i < digest.size; ++i) {
        const int high = lower_hex_value(hex[2 * i]);
        const int low = lower_hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

// May leave a new namespace in `key` even when it returns false; file_id is set only on success. A
// caller must not use the key after a refusal.
bool parse_key(std::string_view text, OwnedResourceKey& key) {
    // The last colon is the separator, since append_field leaves a colon in the namespace
    // unescaped and the id after it has none.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view id = text.substr(colon + 1);
    // The id is "0x" and exactly eight digits, which fill 32 bits and cannot overflow file_id:
    // 0x0E000007 becomes 234881031.
    if (id.size() != 10 || id[0] != '0' || id[1] != 'x')
        return false;
    std::uint32_t file_id = 0;
    for (const char c : id.substr(2)) {
        const int value = upper_hex_value(c);
        if (value < 0)
            return false;
        file_id = file_id * 16 + static_cast<std::uint32_t>(value);
    }
    // The length and the zero byte are checked on the decoded text, because an escape takes three
    // characters for one byte and "%00" shows its zero only once decoded. decode_field accepts an
    // empty field, so emptiness is tested here.
    if (!decode_field(text.substr(0, colon), key.namespace_) || key.namespace_.empty() ||
        key.namespace_.size() > dat::ResourceNamespace::kSize ||
        key.namespace_.find('\0') != std::string::npos)
        return false;
    key.file_id = file_id;
    return true;
}

// The order of a list's lines: namespaces by their bytes, then ids as numbers. It is strict, so
// two equal keys are not less either way, which is how next() catches a repeated line as well as a
// misplaced one.
bool key_less(const OwnedResourceKey& a, const OwnedResourceKey& b) {
    if (const int order = a.namespace_.compare(b.namespace_); order != 0)
        return order < 0;
    return a.file_id < b.file_id;
}

} // namespace

// What the reader carries from line to line. It owns the descriptor, so every early return from
// open() closes it through the unique_ptr, and copying is deleted because two owners would close
// it twice.
struct DigestListReader::State {
    std::string shown; // the list's path, display form
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(std::size_t{1} << 16);
    // buffer[begin, end) is what has been read from the file but not yet taken into a line.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool at_end_of_file = false;
    std::uint64_t line_number = 0;
    std::string line;
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    std::optional<DigestRoot> root;
    bool have_previous = false;
    // A copy of the last accepted key, kept apart because `listed` is overwritten while the next
    // line is parsed.
    OwnedResourceKey previous;
    ListedDigest listed;
    bool done = false;
    DigestListTotals totals;
    // The widest values are counted over decoded text, not over the escaped text in the file.
    std::size_t widest_key = 0;
    std::size_t widest_archive = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (fd >= 0)
            ::close(fd);
    }

    // Names the line most recently counted. Before the first line the count is 0 and the reason
    // stands alone, as for a path that is not a regular file.
    ErrorChain refused(std::string_view why) const {
        return ErrorChain::from_links(
            fmt::format("refusing the digest list {}", shown),
            {line_number > 0 ? fmt::format("line {}: {}", line_number, why) : std::string(why)});
    }

    // The next line, without its line feed; none at the end of the file. A last line without a
    // line feed is a line cut short.
    tl::expected<bool, ErrorChain> read_line() {
        // The line is gathered here across as many reads as it takes, so it may straddle the end
        // of the buffer. After a failure it still holds what was gathered, and open() looks at
        // that to choose its message.
        line.clear();
        for (;;) {
            const char* from = buffer.data() + begin;
            const char* newline = static_cast<const char*>(std::memchr(from, '\n', end - begin));
            const std::size_t take =
                newline != nullptr ? static_cast<std::size_t>(newline - from) : end - begin;
            line.append(from, take);
            // Checked before looking at whether a line feed was found, so that a file without line
            // feeds is refused after its first bufferful instead of being gathered whole into
            // memory. The count goes up first so that the message names this line.
            if (line.size() > kLongestLine) {
                ++line_number;
                return tl::unexpected(refused("the line is longer than any that qra writes"));
            }
            if (newline != nullptr) {
                begin += take + 1;
                ++line_number;
                return true;
            }
            // All the buffered bytes are now in `line`. Emptying the range before the read also
            // lets an interrupted read start the loop again without appending them twice.
            begin = end = 0;
            if (at_end_of_file) {
                if (line.empty())
                    return false;
                ++line_number;
                return tl::unexpected(
                    refused("the list ends in the middle of a line: it was cut short"));
            }
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return tl::unexpected(
                    ErrorChain::from_links(fmt::format("failed to read {}", shown),
                                           {platform::IoError::from_errno(errno).text()}));
            }
            // The end is acted on in the next turn of the loop, where an empty `line` means a
            // proper end and anything else a line cut short.
            if (got == 0)
                at_end_of_file = true;
            end = static_cast<std::size_t>(got);
        }
    }
};

// These members are defined here, where State is complete, because destroying a unique_ptr needs
// the whole type. A reader that has been moved from holds no state, and its methods must not be
// called.
DigestListReader::DigestListReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
DigestListReader::DigestListReader(DigestListReader&&) noexcept = default;
DigestListReader& DigestListReader::operator=(DigestListReader&&) noexcept = default;
DigestListReader::~DigestListReader() = default;

tl::expected<DigestListReader, ErrorChain>
DigestListReader::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->shown = platform::display_path(path);
    // A list is read twice, whole first: only a regular file reads the same the second time.
    // Looked at before it is opened, so that no FIFO or socket is opened; and again once open.
    const auto not_regular = [&] {
        return state->refused(
            "it is not a regular file, and a list is read whole before it is used");
    };
    // A failure of this stat is passed over: the open below then fails or succeeds on its own and
    // reports its own reason.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return tl::unexpected(not_regular());
    // Not blocking: a FIFO put in its place since is refused below, never waited on.
    state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (state->fd < 0)
        return tl::unexpected(
            ErrorChain::from_links(fmt::format("failed to open {}", state->shown),
                                   {platform::IoError::from_errno(errno).text()}));
    // Asks about the descriptor and not the path, so the answer is about the very file that will
    // be read.
    if (::fstat(state->fd, &status) != 0)
        return tl::unexpected(
            ErrorChain::from_links(fmt::format("failed to examine {}", state->shown),
                                   {platform::IoError::from_errno(errno).text()}));
    if (!S_ISREG(status.st_mode))
        return tl::unexpected(not_regular());
    auto read = state->read_line();
    const auto not_a_list = [&] {
        return state->refused(
            "not a digest list: its first line is not such as \"qra-digest-list 1 sha256\"");
    };
    // Whatever else a file holds, a first line that does not begin as a list's is the reason.
    if (!read && !state->line.starts_with(std::string(kFormatName) + ' '))
        return tl::unexpected(not_a_list());
    if (!read)
        return tl::unexpected(std::move(read.error()));
    if (!*read)
        return tl::unexpected(state->refused("the file is empty: a digest list begins with a line "
                                             "such as \"qra-digest-list 1 sha256\""));
    // The first line has three fields; the fourth slot lets a line with one too many be split and
    // then refused by its count.
    std::array<std::string_view, 4> fields;
    std::size_t count = 0;
    if (!split_fields(state->line, fields, count) || count != 3 || fields[0] != kFormatName)
        return tl::unexpected(not_a_list());
    const auto version = parse_decimal<unsigned>(fields[1]);
    if (!version)
        return tl::unexpected(state->refused("the format's version is not a number"));
    // Settled before the algorithm is looked at, so a list of another format is reported as that
    // and not as naming an unknown algorithm.
    if (*version != kFormatVersion)
        return tl::unexpected(state->refused(
            fmt::format("the list is of format {}, which this qra does not read (it reads "
                        "format {}): it was written by a later version",
                        *version, kFormatVersion)));
    const auto algorithm = parse_digest_algorithm(fields[2]);
    if (!algorithm)
        return tl::unexpected(state->refused(fmt::format(
            "unknown digest algorithm '{}': expected sha256, blake2b-256 or xxh128", fields[2])));
    state->algorithm = *algorithm;
    auto root = DigestRoot::make(*algorithm);
    if (!root)
        return tl::unexpected(std::move(root.error()));
    // The root starts with no keys. The first line is not added to it, only the key lines that
    // next() accepts.
    state->root.emplace(std::move(*root));
    return DigestListReader(std::move(state));
}

DigestAlgorithm DigestListReader::algorithm() const {
    return state_->algorithm;
}

// Holds default values until next() has returned an empty optional, which happens only after the
// root line was checked.
const DigestListTotals& DigestListReader::totals() const {
    return state_->totals;
}

// Gives one key for each call and checks the list as it goes: a key handed out has been checked by
// itself and against the one before it, but the list as a whole is confirmed only by the empty
// optional at the end. Further calls then return the same.
tl::expected<std::optional<ListedDigest>, ErrorChain> DigestListReader::next() {
    State& s = *state_;
    if (s.done)
        return std::nullopt;
    auto read = s.read_line();
    if (!read)
        return tl::unexpected(std::move(read.error()));
    // Built without refused(), which would blame the last line that was read, while the trouble is
    // the line that should follow it.
    if (!*read)
        return tl::unexpected(ErrorChain::from_links(
            fmt::format("refusing the digest list {}", s.shown),
            {fmt::format("it ends after line {} without its root line: it was cut short",
                         s.line_number)}));
    std::array<std::string_view, 4> fields;
    std::size_t count = 0;
    const bool split = split_fields(s.line, fields, count);
    // No key line can be taken for this one, since its first field begins with the algorithm's
    // name and a colon.
    if (split && count == 4 && fields[0] == "root") {
        const auto root = parse_tagged(fields[1], s.algorithm);
        const auto keys = parse_decimal<std::uint64_t>(fields[2]);
        const auto bytes = parse_decimal<std::uint64_t>(fields[3]);
        if (!root || !keys || !bytes)
            return tl::unexpected(s.refused(fmt::format("a root line is \"root {}:HEX KEYS BYTES\"",
                                                        algorithm_name(s.algorithm))));
        // The counts are compared before the digests, so missing lines are reported with numbers.
        // The comparison must come after every key line has been added.
        if (*keys != s.root->keys() || *bytes != s.root->bytes())
            return tl::unexpected(s.refused(
                fmt::format("the root line counts {} keys of {} bytes, and the lines above it "
                            "hold {} of {}: the list was cut short or edited",
                            *keys, *bytes, s.root->keys(), s.root->bytes())));
        const Digest computed = s.root->finish();
        if (computed != *root)
            return tl::unexpected(s.refused(fmt::format(
                "the root line says {}, and the lines above it give {}: the list was edited",
                root->tagged(), computed.tagged())));
        // Reading on replaces s.line, and with it the text that `fields` views, so everything
        // needed from the root line was parsed into values above.
        if (auto after = s.read_line(); !after)
            return tl::unexpected(std::move(after.error()));
        else if (*after)
            return tl::unexpected(s.refused("there is more after the root line"));
        s.totals = {.algorithm = s.algorithm,
                    .root = computed,
                    .keys = *keys,
                    .bytes = *bytes,
                    .widest_key = s.widest_key,
                    .widest_archive = s.widest_archive};
        // Set last, after every check, so that a refused list does not reach the plain end that
        // callers take as success.
        s.done = true;
        return std::nullopt;
    }
    if (!split || count != 4)
        return tl::unexpected(s.refused(fmt::format(
            "a key line is \"{}:HEX SIZE KEY ARCHIVE\", four fields separated by single spaces",
            algorithm_name(s.algorithm))));
    const auto digest = parse_tagged(fields[0], s.algorithm);
    if (!digest)
        return tl::unexpected(s.refused(
            fmt::format("expected a digest such as {}:{} ({} lower-case hexadecimal digits)",
                        algorithm_name(s.algorithm), std::string(2 * digest_size(s.algorithm), '0'),
                        2 * digest_size(s.algorithm))));
    const auto size = parse_decimal<std::uint32_t>(fields[1]);
    if (!size)
        return tl::unexpected(s.refused("expected the size in bytes, a decimal number"));
    ListedDigest& listed = s.listed;
    if (!parse_key(fields[2], listed.key) || !dat::ResourceNamespace::new_(listed.key.namespace_))
        return tl::unexpected(s.refused("expected a key such as eor/portal:0x0E000007"));
    if (!decode_field(fields[3], listed.archive))
        return tl::unexpected(s.refused("expected the archive's file name"));
    // The first key has nothing to be compared with. Afterwards 0x0E000007 may follow 0x0E000006
    // in the same namespace, but not itself.
    if (s.have_previous && !key_less(s.previous, listed.key))
        return tl::unexpected(
            s.refused("the key does not sort after the one before it: the lines were reordered "
                      "or repeated"));
    // Every field was found to be written as the list writes it, so the line without its
    // archive is the text that the root covers.
    s.root->add_covered(std::string_view(s.line).substr(0, s.line.rfind(' ')), *size);
    // The 11 is the ":0x" and eight digits after the namespace: eor/portal has 10 characters, so
    // its keys are 21 wide.
    s.widest_key = std::max(s.widest_key, listed.key.namespace_.size() + 11);
    s.widest_archive = std::max(s.widest_archive, listed.archive.size());
    s.previous.namespace_.assign(listed.key.namespace_);
    s.previous.file_id = listed.key.file_id;
    s.have_previous = true;
    listed.size = *size;
    listed.digest = *digest;
    return listed;
}

// Reads the list to its end only for the checks that next() makes on the way. The totals are
// copied out, since the reader that holds them ends with this function.
tl::expected<DigestListTotals, ErrorChain> check_digest_list(const std::filesystem::path& path) {
    auto reader = DigestListReader::open(path);
    if (!reader)
        return tl::unexpected(std::move(reader.error()));
    for (;;) {
        auto line = reader->next();
        if (!line)
            return tl::unexpected(std::move(line.error()));
        if (!*line)
            return reader->totals();
    }
}

// A look at the first 16 bytes only: a true result promises neither a version that can be read nor
// a sound list, which is for DigestListReader to find. A file that cannot be opened is simply not
// a list.
bool is_digest_list(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char start[kFormatName.size() + 1];
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so the loop goes on until the array is full,
    // the file ends or a read fails.
    while (got < sizeof start) {
        const ssize_t n = ::read(fd, start + got, sizeof start - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The count is tested first, because a shorter file leaves the rest of `start` unset.
    return got == sizeof start &&
           std::string_view(start, sizeof start) == std::string(kFormatName) + ' ';
}

} // namespace quellmar::toolkit
