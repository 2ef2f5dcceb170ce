// SPDX-License-Identifier: MIT
#include "quellmar/platform/utf8.hpp"

#include "utf8_encoder.hpp"

#include <fmt/format.h>

namespace quellmar::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of the WHATWG UTF-8 decoder. Feed bytes; it reports each scalar value or error.
class Utf8Decoder {
public:
    // Error means the byte itself is bad and is used up. ErrorReprocess means it broke off an
    // unfinished sequence without being used: it may start a valid one, so it has to be fed again.
    enum class Step { NeedMore, Emit, Error, ErrorReprocess };

    [[nodiscard]] Step feed(std::uint8_t byte) {
        // needed_ is the number of continuation bytes the current sequence takes, and zero between
        // sequences.
        if (needed_ == 0) {
            if (byte <= 0x7F) {
                code_point_ = byte;
                return Step::Emit;
            }
            // C0 and C1 could only begin overlong forms of ASCII, so they fall through to Error,
            // as do stray continuation bytes and F5 to FF.
            if (byte >= 0xC2 && byte <= 0xDF) {
                start(1, byte & 0x1Fu);
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // The second byte gets a narrower range: below A0 after E0 would be an overlong
                // form of something under U+0800, and above 9F after ED would be a surrogate.
                if (byte == 0xE0)
                    lower_ = 0xA0;
                if (byte == 0xED)
                    upper_ = 0x9F;
                start(2, byte & 0x0Fu);
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                // Likewise, below 90 after F0 would be overlong, and above 8F after F4 would
                // exceed U+10FFFF.
                if (byte == 0xF0)
                    lower_ = 0x90;
                if (byte == 0xF4)
                    upper_ = 0x8F;
                start(3, byte & 0x07u);
            } else {
                return Step::Error;
            }
            return Step::NeedMore;
        }
        if (byte < lower_ || byte > upper_) {
            reset();
            return Step::ErrorReprocess;
        }
        // The narrowed range holds for the second byte alone; later ones may be anything from 80
        // to BF.
        lower_ = 0x80;
        upper_ = 0xBF;
        code_point_ = (code_point_ << 6) | (byte & 0x3Fu);
        if (++seen_ < needed_)
            return Step::NeedMore;
        // reset() leaves code_point_ untouched, so the caller can still read it after Emit, until
        // the next feed().
        reset();
        return Step::Emit;
    }

    bool in_sequence() const { return needed_ != 0; }
    std::size_t seen() const { return seen_; }
    char32_t code_point() const { return code_point_; }

private:
    void start(unsigned needed, unsigned bits) {
        needed_ = needed;
        seen_ = 0;
        code_point_ = bits;
    }
    void reset() {
        needed_ = 0;
        seen_ = 0;
        lower_ = 0x80;
        upper_ = 0xBF;
    }

    unsigned needed_ = 0;
    std::size_t seen_ = 0;
    std::uint8_t lower_ = 0x80;
    std::uint8_t upper_ = 0xBF;
    char32_t code_point_ = 0;
};

} // namespace

// A known length means that a byte broke the sequence; without one, the input ended in the middle
// of it.
std::string Utf8Error::text() const {
    if (invalid_length)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *invalid_length,
                           valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

void append_utf8(std::string& out, char32_t code_point) {
    char bytes[kMaxUtf8Length];
    out.append(bytes, encode_utf8(code_point, bytes));
}

// Stops at the first error. For E2 82 41 the 41 breaks the sequence: it starts at index 0 and its
// invalid length is 2, the lead and one continuation byte.
std::optional<Utf8Error> find_utf8_error(std::span<const std::uint8_t> bytes) {
    Utf8Decoder decoder;
    std::size_t sequence_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!decoder.in_sequence())
            sequence_start = i;
        // feed() clears the count when it reports an error, so it has to be read beforehand.
        const std::size_t seen_before = decoder.seen();
        switch (decoder.feed(bytes[i])) {
        case Utf8Decoder::Step::NeedMore:
        case Utf8Decoder::Step::Emit:
            break;
        case Utf8Decoder::Step::Error:
            return Utf8Error{sequence_start, 1};
        case Utf8Decoder::Step::ErrorReprocess:
            return Utf8Error{sequence_start, seen_before + 1};
        }
    }
    // Input that ends inside a sequence is an error with no length, which is how callers can tell
    // truncation from bad bytes.
    if (decoder.in_sequence())
        return Utf8Error{sequence_start, std::nullopt};
    return std::nullopt;
}

// Each invalid stretch, not each byte, gives one U+FFFD: E2 82 41 becomes U+FFFD and "A". Stepping
// back cannot underflow, since ErrorReprocess needs at least one byte before it.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    Utf8Decoder decoder;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        switch (decoder.feed(bytes[i])) {
        case Utf8Decoder::Step::NeedMore:
            break;
        case Utf8Decoder::Step::Emit:
            append_utf8(out, decoder.code_point());
            break;
        case Utf8Decoder::Step::Error:
            append_utf8(out, kReplacement);
            break;
        case Utf8Decoder::Step::ErrorReprocess:
            append_utf8(out, kReplacement);
            --i; // the offending byte starts afresh
            break;
        }
    }
    // A sequence cut off by the end of the input counts as one error, however many of its bytes
    // were there.
    if (decoder.in_sequence())
        append_utf8(out, kReplacement);
    return out;
}

void append_code_point_escape(std::string& out, char32_t code_point) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:04X}}}",
                   static_cast<std::uint32_t>(code_point));
}

void append_escaped_controls(std::string& out, std::string_view text) {
    const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    // Runs without a control character, nearly always the whole text, are appended at once:
    // conflicts escapes a label on every row.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::optional<char32_t> c1 = is_control(c) ? std::nullopt : c1_control_at(text, i);
        if (!is_control(c) && !c1)
            continue;
        out.append(text.substr(run, i - run));
        if (c1) {
            append_code_point_escape(out, *c1);
            // A C1 control takes two bytes in UTF-8, C2 and then 80 to 9F; this skips the second
            // so that the next run starts after it.
            ++i;
        } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
        }
        run = i + 1;
    }
    out.append(text.substr(run));
}

namespace {

// How many bytes of `text` from `at`, where a byte of 0x80 or more stands, form one valid UTF-8
// sequence; or, as a negative number, how long the maximal invalid subpart there is.
std::ptrdiff_t utf8_sequence_at(std::string_view text, std::size_t at) {
    Utf8Decoder decoder;
    for (std::size_t i = at; i < text.size(); ++i) {
        switch (decoder.feed(static_cast<std::uint8_t>(text[i]))) {
        case Utf8Decoder::Step::NeedMore:
            break;
        case Utf8Decoder::Step::Emit:
            return static_cast<std::ptrdiff_t>(i + 1 - at);
        case Utf8Decoder::Step::Error:
            return -1;
        case Utf8Decoder::Step::ErrorReprocess:
            // The byte at `i` is not part of the bad stretch. At least one byte came before it, so
            // the result is never zero and the caller moves forward.
            return -static_cast<std::ptrdiff_t>(i - at);
        }
    }
    return -static_cast<std::ptrdiff_t>(text.size() - at);
}

} // namespace

// Valid UTF-8 beyond ASCII is kept unescaped, and each invalid stretch becomes U+FFFD, so the
// output is valid UTF-8 for any input. `run` marks the first byte not yet written.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Runs that need no escape, nearly always the whole text, are appended at once: ls --json
    // writes three strings on every row.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::ptrdiff_t length = utf8_sequence_at(text, i);
            if (length > 0) {
                // Only `i` moves, so a valid sequence stays part of the pending run.
                i += static_cast<std::size_t>(length);
                continue;
            }
            out.append(text.substr(run, i - run));
            append_utf8(out, kReplacement);
            i += static_cast<std::size_t>(-length);
            run = i;
            continue;
        }
        out.append(text.substr(run, i - run));
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        }
        run = ++i;
    }
    out.append(text.substr(run));
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

} // namespace quellmar::platform
