// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/chat_pose_table_text.hpp"

#include "quellmar/dat/file_type/chat_pose_table_writer.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/utf8.hpp"

#include <array>
#include <fmt/format.h>
#include <iterator>
#include <optional>
#include <utility>

namespace quellmar::toolkit {

namespace {

using dat::StoredChatText;
using platform::ErrorChain;
using platform::TextEncoding;

// The mark of an absent column: no token on a line that defines a pose alone, no texts on a
// line that adds a token alone.
constexpr std::string_view kAbsent = "-";

// The encodings that encoding_named looks through; a value that is not listed here cannot be
// chosen by name in the encoding column.
constexpr std::array<TextEncoding, 4> kEncodings = {TextEncoding::Windows1252, TextEncoding::Utf8,
                                                    TextEncoding::Utf16Le, TextEncoding::Utf16Be};

// ---- writing ----

void append_escaped(std::string& out, std::string_view text, bool first_column) {
    // Only a text that is exactly "-" needs this escape, as add_line compares the whole raw field
    // with kAbsent. A text such as "-a" goes out as it is.
    if (text == kAbsent) {
        out += "\\-";
        return;
    }
    // The reader skips a line that starts with '#' as a comment, so a token such as "#wave" is
    // written "\#wave". In later columns the character cannot start a line and needs no escape.
    if (first_column && text.starts_with('#')) {
        out += "\\#";
        text.remove_prefix(1);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // C1 controls, as qra shows them elsewhere.
        if (const auto c1 = platform::c1_control_at(text, i)) {
            platform::append_code_point_escape(out, *c1);
            // A C1 control (U+0080 to U+009F) takes two bytes in UTF-8. This step passes the first
            // and the loop's own step the second, which would otherwise be copied out alone.
            ++i;
            continue;
        }
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // The cast keeps bytes from 0x80 up, which belong to longer UTF-8 sequences, from
            // comparing as negative where char is signed; they are copied unchanged. The byte 0x1B
            // becomes "\x1B".
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
}

// The encoding column: nothing when every string is plain, one name when they agree, else
// one name per string.
void append_encodings(std::string& out, std::initializer_list<const StoredChatText*> texts,
                      std::size_t absent_columns) {
    // The list must hold at least one text, as its first encoding is what the others are compared
    // with.
    const TextEncoding first = (*texts.begin())->encoding;
    bool same = true;
    for (const StoredChatText* text : texts)
        same = same && text->encoding == first;
    // The line ends here without the column, and the "-" fillers are left out too, so a plain
    // token line has just two columns.
    if (same && first == TextEncoding::Windows1252) {
        out += '\n';
        return;
    }
    // The encoding is the fifth column, so a token line fills my_emote and other_emote first. A
    // utf8bom token with a cp1252 pose ends in "\t-\t-\tutf8bom,cp1252".
    for (std::size_t i = 0; i < absent_columns; ++i)
        fmt::format_to(std::back_inserter(out), "\t{}", kAbsent);
    out += '\t';
    if (same) {
        out += chat_text_encoding_name(first);
    } else {
        bool comma = false;
        for (const StoredChatText* text : texts) {
            if (comma)
                out += ',';
            out += chat_text_encoding_name(text->encoding);
            comma = true;
        }
    }
    out += '\n';
}

// Writes a comment line before an entry that another entry of the same map overrides, such as "#
// chat_pose_hash[3] at 0x1A is replaced by chat_pose_hash[7] at 0x40". The reader skips it, so it
// carries no data. The winner is an index into the same entries and must lie within them.
template <typename Entries>
void append_replaced(std::string& out, std::string_view map, const Entries& entries,
                     std::size_t i) {
    if (const auto winner = entries[i].replaced_by)
        fmt::format_to(std::back_inserter(out),
                       "# {0}[{1}] at 0x{2:X} is replaced by {0}[{3}] at 0x{4:X}\n", map, i,
                       entries[i].offset, *winner, entries[*winner].offset);
}

// ---- reading ----

std::vector<std::string_view> split(std::string_view line, char separator) {
    // There is always at least one field: an empty line gives one empty field, and two separators
    // in a row give an empty field between them. The fields are views into the line's text, which
    // must outlive them.
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t end = line.find(separator);
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos)
            return fields;
        line.remove_prefix(end + 1);
    }
}

// Takes digits of either case and gives -1 for any other character, which callers must check
// before they use the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes append_escaped for one field, and fails on an escape it does not know rather than keeping
// it as text.
tl::expected<std::string, std::string> unescaped(std::string_view field) {
    if (field.find('\\') == std::string_view::npos)
        return std::string(field);
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        // A backslash at the very end gives '\0' here and so falls to the default case. There i
        // equals the field's size, which substr accepts, and the message ends in a bare backslash.
        const char next = i + 1 < field.size() ? field[i + 1] : '\0';
        ++i;
        switch (next) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case '-':
            out += '-';
            break;
        case '#':
            out += '#';
            break;
        case 'x': {
            const int high = i + 1 < field.size() ? hex_digit(field[i + 1]) : -1;
            const int low = i + 2 < field.size() ? hex_digit(field[i + 2]) : -1;
            if (high < 0 || low < 0 || high > 7)
                return tl::unexpected(std::string("\\x needs two hexadecimal digits below 80"));
            out += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        case 'u': {
            const std::size_t close = field.find('}', i);
            char32_t code_point = 0;
            bool valid = i + 1 < field.size() && field[i + 1] == '{' &&
                         close != std::string_view::npos && close > i + 2 && close - i <= 8;
            for (std::size_t k = i + 2; valid && k < close; ++k) {
                const int digit = hex_digit(field[k]);
                // A bad digit is still added below as a converted -1, but valid is then false,
                // which ends the loop and discards the sum.
                valid = digit >= 0;
                code_point = code_point * 16 + static_cast<char32_t>(digit);
            }
            if (!valid || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
                return tl::unexpected(std::string("\\u needs {HEX} of a Unicode scalar value"));
            platform::append_utf8(out, code_point);
            // Leaves i on the closing brace, so that the loop's own step moves on to the character
            // after it.
            i = close;
            break;
        }
        default:
            return tl::unexpected(fmt::format("unknown escape \\{}", field.substr(i, 1)));
        }
    }
    return out;
}

// There are three outcomes: an error for an unknown name, an empty optional when no name is given,
// and otherwise the encoding. Names must match chat_text_encoding_name exactly, upper and lower
// case included.
tl::expected<std::optional<TextEncoding>, std::string> encoding_named(std::string_view name) {
    if (name.empty())
        return std::nullopt;
    for (const TextEncoding encoding : kEncodings) {
        if (chat_text_encoding_name(encoding) == name)
            return encoding;
    }
    // The message spells the names out by hand, so it has to be kept in step with
    // chat_text_encoding_name and kEncodings.
    return tl::unexpected(
        fmt::format("unknown encoding '{}' (expected cp1252, utf8bom, utf16le or utf16be)", name));
}

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The header line that keeps the two bytes after each map's count, which the client ignores,
// so that a table dumped and built again is the same table byte for byte.
constexpr std::string_view kCountTailsPrefix = "# bytes after the counts:";

// The layout must match what count_tails_of accepts, character for character, including the single
// spaces and the comma. Bytes 0A 00 and 00 FF give " chat_pose_hash 0A 00, chat_emote_hash 00 FF"
// after the prefix.
void append_count_tails(std::string& out, const dat::ChatMapCountTail& pose_hash,
                        const dat::ChatMapCountTail& emote_hash) {
    fmt::format_to(std::back_inserter(out),
                   "{} chat_pose_hash {:02X} {:02X}, chat_emote_hash {:02X} {:02X}\n",
                   kCountTailsPrefix, pose_hash[0], pose_hash[1], emote_hash[0], emote_hash[1]);
}

// "HH HH", two bytes in hexadecimal, at the start of `text`, which moves past them.
std::optional<dat::ChatMapCountTail> read_tail(std::string_view& text) {
    if (text.size() < 5 || text[2] != ' ')
        return std::nullopt;
    dat::ChatMapCountTail tail{};
    // Each byte takes three characters with its space, so the digits lie at 0 and 1, then at 3 and
    // 4. "0A FF" gives 10 and 255. The view is moved only once both bytes are read.
    for (std::size_t i = 0; i < 2; ++i) {
        const int high = hex_digit(text[i * 3]);
        const int low = hex_digit(text[i * 3 + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        tail[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    text.remove_prefix(5);
    return tail;
}

// The two tails that a line beginning with kCountTailsPrefix gives.
tl::expected<std::pair<dat::ChatMapCountTail, dat::ChatMapCountTail>, std::string>
count_tails_of(std::string_view line) {
    const auto refused = [] {
        return tl::unexpected(fmt::format("expected \"{} chat_pose_hash HH HH, chat_emote_hash "
                                          "HH HH\", the two bytes after each map's count in "
                                          "hexadecimal",
                                          kCountTailsPrefix));
    };
    // The caller must have checked that the line starts with the prefix, as it is cut off here
    // without a test.
    line.remove_prefix(kCountTailsPrefix.size());
    constexpr std::string_view kPoseHash = " chat_pose_hash ";
    constexpr std::string_view kEmoteHash = ", chat_emote_hash ";
    if (!line.starts_with(kPoseHash))
        return refused();
    line.remove_prefix(kPoseHash.size());
    const auto pose_hash = read_tail(line);
    if (!pose_hash || !line.starts_with(kEmoteHash))
        return refused();
    line.remove_prefix(kEmoteHash.size());
    const auto emote_hash = read_tail(line);
    // Anything left after the second pair is refused, even a trailing space.
    if (!emote_hash || !line.empty())
        return refused();
    return std::pair{*pose_hash, *emote_hash};
}

// Reads the lines into the writer.
class TextReader {
public:
    explicit TextReader(std::uint32_t id) : writer_(id) {}

    // Adds the lines to the writer in order and stops at the first bad one, whose number, counted
    // from 1, leads the message. Lines before it are already in the writer, so its contents should
    // be used only when this succeeds.
    tl::expected<void, ErrorChain> read(std::string_view text) {
        // An editor's UTF-8 byte-order mark is no part of the first line's token.
        if (text.starts_with(kUtf8ByteOrderMark))
            text.remove_prefix(kUtf8ByteOrderMark.size());
        std::size_t number = 0;
        for (std::string_view line : split(text, '\n')) {
            ++number;
            // Lets files with CRLF line ends through; otherwise the carriage return would become
            // part of the last column.
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            // Has to come before the test for comments, since this prefix starts with '#' too and
            // the bytes would be skipped without a word.
            if (line.starts_with(kCountTailsPrefix)) {
                if (auto read = read_count_tails(line, number); !read)
                    return tl::unexpected(
                        ErrorChain::msg(fmt::format("line {}: {}", number, read.error())));
                continue;
            }
            // The line break that ends the text leaves one empty line after the split, which is
            // passed over here as well.
            if (line.empty() || line.starts_with('#'))
                continue;
            if (auto added = add_line(line); !added)
                return tl::unexpected(
                    ErrorChain::msg(fmt::format("line {}: {}", number, added.error())));
        }
        return {};
    }

    const dat::ChatPoseTableWriter& writer() const { return writer_; }

private:
    tl::expected<void, std::string> read_count_tails(std::string_view line, std::size_t number) {
        // Lines count from 1, so 0 means that no such line has been read. A second one is refused
        // even if it gives the same bytes.
        if (count_tails_line_ != 0)
            return tl::unexpected(fmt::format(
                "the bytes after the counts are given again, after line {}", count_tails_line_));
        auto tails = count_tails_of(line);
        if (!tails)
            return tl::unexpected(std::move(tails.error()));
        writer_.set_count_tails(tails->first, tails->second);
        count_tails_line_ = number;
        return {};
    }

    // A string of the line: its column's name and the text as written.
    struct Column {
        std::string_view name;
        std::string_view field;
    };

    tl::expected<void, std::string> add_line(std::string_view line) {
        // Checked on the raw line. Unescaping keeps the text valid, as its escapes yield only
        // ASCII characters or whole code points.
        if (platform::find_utf8_error(line))
            return tl::unexpected(std::string("not valid UTF-8"));
        const std::vector<std::string_view> fields = split(line, '\t');
        // Two columns are a token and its pose, four add the two emote texts, and the fifth is the
        // encoding. Three would give one emote text without the other.
        if (fields.size() != 2 && fields.size() != 4 && fields.size() != 5)
            return tl::unexpected(
                fmt::format("expected 2, 4 or 5 tab-separated columns, found {}", fields.size()));
        // The raw field is compared, before unescaping, so "-" means no token while "\-" is a
        // token whose text is a dash.
        const bool has_token = fields[0] != kAbsent;
        bool has_texts = fields.size() > 2;
        if (has_texts && (fields[2] == kAbsent) != (fields[3] == kAbsent))
            return tl::unexpected(std::string("my_emote and other_emote are both - or neither"));
        // A token line with an encoding has five columns with "-" in both text columns; it counts
        // as having no texts.
        if (has_texts && fields[2] == kAbsent)
            has_texts = false;
        if (!has_token && !has_texts)
            return tl::unexpected(std::string("a line with no token defines a pose"));

        // This order is shared by three places: the names in the encoding column, the strings that
        // stored_strings returns, and the indexes below. It matches the order in which
        // write_text_or_throw passes its texts to append_encodings.
        std::vector<Column> columns;
        if (has_token)
            columns.push_back({"token", fields[0]});
        columns.push_back({"pose", fields[1]});
        if (has_texts) {
            columns.push_back({"my_emote", fields[2]});
            columns.push_back({"other_emote", fields[3]});
        }
        auto stored = stored_strings(columns, fields.size() == 5 ? fields[4] : "");
        if (!stored)
            return tl::unexpected(std::move(stored.error()));
        // Walks the strings in column order. With a token, the token is 0, the pose 1 and the
        // texts 2 and 3; without one, the pose is 0 and the texts 1 and 2.
        std::size_t next = 0;
        const std::string* token = has_token ? &(*stored)[next++] : nullptr;
        const std::string& pose = (*stored)[next++];
        // One line may do both: it adds the token here and then defines the pose below under the
        // same stored name.
        if (token != nullptr && !writer_.add_token(*token, pose))
            return tl::unexpected(std::string("more than 65,535 tokens"));
        if (has_texts && !writer_.add_pose(pose, (*stored)[next], (*stored)[next + 1]))
            return tl::unexpected(std::string("more than 65,535 poses"));
        return {};
    }

    // The stored bytes of each column's text, in the encoding that the column names.
    static tl::expected<std::vector<std::string>, std::string>
    stored_strings(const std::vector<Column>& columns, std::string_view encoding_column) {
        // An empty column splits into one empty name, so it passes the count check and leaves
        // every string without a named encoding.
        const std::vector<std::string_view> names = split(encoding_column, ',');
        if (names.size() != 1 && names.size() != columns.size())
            return tl::unexpected(
                fmt::format("the encoding column names {} encodings for {} strings", names.size(),
                            columns.size()));
        std::vector<std::string> stored;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // A single name serves every string; otherwise the names pair with the columns by
            // position.
            auto encoding = encoding_named(names[names.size() == 1 ? 0 : i]);
            if (!encoding)
                return tl::unexpected(std::move(encoding.error()));
            auto text = unescaped(columns[i].field);
            if (!text)
                return tl::unexpected(fmt::format("{} in the {}", text.error(), columns[i].name));
            auto bytes = dat::encode_chat_text(*text, *encoding);
            // The encoding is mentioned only when the line names one, as *encoding is empty
            // otherwise.
            if (!bytes)
                return tl::unexpected(fmt::format(
                    "the {} cannot be stored{}: {}", columns[i].name,
                    *encoding ? fmt::format(" as {}", chat_text_encoding_name(**encoding)) : "",
                    dat::chat_text_problem_text(bytes.error())));
            stored.push_back(std::move(*bytes));
        }
        return stored;
    }

    dat::ChatPoseTableWriter writer_;
    std::size_t count_tails_line_ = 0; // the line that gave them, if any
};

} // namespace

// These names are part of the text format: append_encodings writes them and encoding_named finds
// an encoding by comparing with them, so changing one makes tables already written with it
// unreadable.
std::string_view chat_text_encoding_name(TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::Utf8:
        return "utf8bom";
    case TextEncoding::Utf16Le:
        return "utf16le";
    case TextEncoding::Utf16Be:
        return "utf16be";
    case TextEncoding::Windows1252:
        break;
    }
    return "cp1252";
}

namespace {

// Throws std::bad_alloc when memory runs out.
void write_text_or_throw(const dat::StoredChatPoseTable& table,
                         const std::function<void(std::string_view)>& write) {
    // A threshold, not a limit: out is handed over after the entry that brings it to this size, so
    // a piece ends at a line's end and may be somewhat longer.
    constexpr std::size_t kPiece = 64 * 1024;
    std::string out = fmt::format("# chat pose table 0x{:08X}: {} tokens, {} poses\n", table.id,
                                  table.chat_pose_hash.size(), table.chat_emote_hash.size());
    constexpr dat::ChatMapCountTail kZero{};
    // With all four bytes zero the line is left out, and a reader of the text then never calls
    // set_count_tails.
    if (table.chat_pose_hash_tail != kZero || table.chat_emote_hash_tail != kZero)
        append_count_tails(out, table.chat_pose_hash_tail, table.chat_emote_hash_tail);
    out += "# token\tpose\tmy_emote\tother_emote\tencoding\n";
    const auto written = [&] {
        if (out.size() >= kPiece) {
            // The view points into out, which is cleared right after, so the callback must use or
            // copy the bytes before it returns.
            write(out);
            out.clear();
        }
    };
    for (std::size_t i = 0; i < table.chat_pose_hash.size(); ++i) {
        const dat::StoredTokenEntry& entry = table.chat_pose_hash[i];
        // Replaced entries are written as ordinary lines too, in their stored order; the comment
        // line only explains them.
        append_replaced(out, "chat_pose_hash", table.chat_pose_hash, i);
        append_escaped(out, entry.token.text, true);
        out += '\t';
        append_escaped(out, entry.pose.text, false);
        // The 2 stands for the my_emote and other_emote columns, which a token line lacks.
        append_encodings(out, {&entry.token, &entry.pose}, 2);
        written();
    }
    for (std::size_t i = 0; i < table.chat_emote_hash.size(); ++i) {
        const dat::StoredPoseEntry& entry = table.chat_emote_hash[i];
        append_replaced(out, "chat_emote_hash", table.chat_emote_hash, i);
        // The "-" is added directly, as append_escaped would turn it into the escaped form and the
        // reader would take it for a token.
        out += kAbsent;
        for (const StoredChatText* text : {&entry.pose, &entry.my_emote, &entry.other_emote}) {
            out += '\t';
            append_escaped(out, text->text, false);
        }
        // All four columns are filled already, so no fillers are needed before the encoding.
        append_encodings(out, {&entry.pose, &entry.my_emote, &entry.other_emote}, 0);
        written();
    }
    if (!out.empty())
        write(out);
}

constexpr std::string_view kWritingText = "failed to write the chat pose table as text";

} // namespace

// The text goes out in pieces while it is made, so when memory runs out partway the callback may
// already have received the beginning.
tl::expected<void, ErrorChain>
write_chat_pose_table_text(const dat::StoredChatPoseTable& table,
                           const std::function<void(std::string_view)>& write) {
    return platform::reporting_out_of_memory(kWritingText, [&]() -> tl::expected<void, ErrorChain> {
        write_text_or_throw(table, write);
        return {};
    });
}

// Gathers the same pieces into one string, so the whole text is held in memory; on failure no
// partial text is returned.
tl::expected<std::string, ErrorChain> chat_pose_table_text(const dat::StoredChatPoseTable& table) {
    return platform::reporting_out_of_memory(
        kWritingText, [&]() -> tl::expected<std::string, ErrorChain> {
            std::string text;
            write_text_or_throw(table, [&](std::string_view piece) { text += piece; });
            return text;
        });
}

// The table's id comes from the caller: the id in the text's first line is only a comment to the
// reader. The bytes are built only after every line has been accepted.
tl::expected<std::vector<std::uint8_t>, ErrorChain> chat_pose_table_from_text(std::string_view text,
                                                                              std::uint32_t id) {
    return platform::reporting_out_of_memory(
        "failed to build the chat pose table",
        [&]() -> tl::expected<std::vector<std::uint8_t>, ErrorChain> {
            TextReader reader(id);
            if (auto read = reader.read(text); !read)
                return tl::unexpected(std::move(read.error()));
            return reader.writer().bytes();
        });
}

} // namespace quellmar::toolkit
