// Builds the sample content directory from examples/emotes.tsv:
//
//   legacy.qra  four namespaces: mounted first; an older, smaller chat pose table marked
//               as a fallback copy
//   core.qra    three namespaces: the current chat pose table, zstd-compressed
//   sounds.qra  one namespace, no table
//
// Mounted as a directory, the catalog comes from core.qra: an unmarked copy beats a fallback
// copy even in an archive of higher priority. Mounted alone, legacy.qra serves its old table.
//
//   make_sample_content EMOTES_TSV OUTPUT_DIR

#include "quellmar/platform/text_encoding.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quellmar::test_support::Bytes;
using quellmar::test_support::ChatPoseTableBuilder;
using quellmar::test_support::QraBuilder;
using quellmar::test_support::QraTestEntry;
using quellmar::test_support::QraTestNamespace;

constexpr std::uint32_t kChatPoseTableId = 0x0E000007;
constexpr std::size_t kLegacyRows = 12;

// One line of the TSV. The encoding applies to all texts of the row, and empty means they are
// stored as the UTF-8 they were read as.
struct EmoteRow {
    std::string token, pose, my_emote, other_emote, encoding;
    bool defines_pose = true;
};

// Two tabs in a row give an empty field, but an empty field at the very end is lost: "a", tab,
// "b", tab yields two fields, not three.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

std::vector<EmoteRow> read_rows(const fs::path& tsv) {
    std::ifstream in(tsv);
    std::vector<EmoteRow> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto f = split_tabs(line);
        // Two fields name a token and a pose whose texts are not given on this line. Four or five
        // define the pose as well, the fifth being the encoding. Any other count stops the run.
        if (f.size() == 2) {
            rows.push_back({f[0], f[1], "", "", "", false});
        } else if (f.size() >= 4) {
            rows.push_back({f[0], f[1], f[2], f[3], f.size() > 4 ? f[4] : "", true});
        } else {
            throw std::runtime_error("malformed line: " + line);
        }
    }
    return rows;
}

// Expects well-formed UTF-8, since the lead byte alone decides how many bytes are read. For C3 A9
// the length is 2 and the mask 0x7F >> 2 = 0x1F, so C3 leaves 3; shifted by six and joined with
// 0x29 from A9, that makes 0xE9, "é".
std::vector<char32_t> code_points(const std::string& utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            cp = (cp << 6) |
                 (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

// The windows-1252 bytes of `utf8`, found by asking the decoder which byte yields each
// character.
std::string to_windows1252(const std::string& utf8) {
    std::map<char32_t, char> byte_of;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        const auto decoded = quellmar::platform::decode_text(
            quellmar::platform::TextEncoding::Windows1252, std::span(&byte, 1));
        // Inverts the decoder, one entry per character. If two bytes decoded to the same
        // character, the higher one would be kept.
        byte_of[code_points(decoded).front()] = static_cast<char>(b);
    }
    std::string out;
    // A character with no windows-1252 byte makes at() throw, which ends the run through the
    // handler in main.
    for (char32_t cp : code_points(utf8))
        out += byte_of.at(cp);
    return out;
}

std::u16string to_utf16(const std::string& utf8) {
    std::u16string out;
    for (char32_t cp : code_points(utf8)) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Characters above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600 here; its upper
            // bits give 0xD800 + 0x3D = 0xD83D and its lower ten bits 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return out;
}

std::string encode(const std::string& text, const std::string& encoding) {
    using namespace quellmar::test_support;
    if (encoding.empty())
        return text;
    if (encoding == "cp1252")
        return to_windows1252(text);
    if (encoding == "utf16le")
        return utf16_with_bom(to_utf16(text));
    if (encoding == "utf16be")
        return utf16_with_bom(to_utf16(text), true);
    if (encoding == "utf8bom")
        return utf8_with_bom(text);
    throw std::runtime_error("unknown encoding: " + encoding);
}

Bytes chat_pose_table(const std::vector<EmoteRow>& rows) {
    ChatPoseTableBuilder table;
    for (const auto& row : rows) {
        // The pose name is encoded the same way here and in the pose list below, so a defining
        // row's token refers to exactly the bytes its pose is stored under. A two-field row has no
        // encoding, so its reference is plain UTF-8.
        table.tokens.emplace_back(encode(row.token, row.encoding), encode(row.pose, row.encoding));
        if (row.defines_pose)
            table.poses.push_back({encode(row.pose, row.encoding),
                                   encode(row.my_emote, row.encoding),
                                   encode(row.other_emote, row.encoding)});
    }
    return table.build();
}

// A few resources of other kinds, so that lookups bisect real spans.
std::vector<QraTestEntry> filler(std::uint32_t first_id, int count) {
    std::vector<QraTestEntry> entries;
    for (int i = 0; i < count; ++i) {
        const auto id = first_id + static_cast<std::uint32_t>(i);
        // Ids count up from first_id. Entries at even positions are compressed and the others
        // stored as they are, so both forms occur once count is 2 or more.
        entries.push_back(
            {.file_id = id,
             .data = quellmar::test_support::bytes_of("sample resource " + std::to_string(id)),
             .compressed = i % 2 == 0});
    }
    return entries;
}

QraTestNamespace portal_with_table(Bytes table, bool fallback) {
    // Six fillers take ids 0x0E000001 to 0x0E000006, the table follows as 0x0E000007, and four
    // more start at 0x0E000010. The ids therefore ascend without a repeat; a seventh filler here
    // would collide with the table.
    QraTestNamespace portal{.label = "eor/portal", .entries = filler(0x0E000001, 6)};
    QraTestEntry entry{.file_id = kChatPoseTableId,
                       .data = std::move(table),
                       .compressed = true,
                       .fallback = fallback};
    portal.entries.push_back(std::move(entry));
    for (auto& extra : filler(0x0E000010, 4))
        portal.entries.push_back(std::move(extra));
    return portal;
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_sample_content EMOTES_TSV OUTPUT_DIR\n");
        return 2;
    }
    // Malformed rows, unknown encodings and failed writes all arrive as exceptions and exit with
    // 1, while wrong usage exits with 2. Archives written before a failure stay on disk.
    try {
        const auto rows = read_rows(argv[1]);
        const fs::path out = argv[2];
        fs::create_directories(out);

        // The old table takes the first 12 rows, or all of them when the TSV has fewer, so the end
        // iterator never passes the last row.
        const std::vector<EmoteRow> legacy_rows(
            rows.begin(), rows.begin() + static_cast<long>(std::min(kLegacyRows, rows.size())));
        write_file(
            out / "legacy.qra",
            QraBuilder{.namespaces = {{.label = "eor/cell", .entries = filler(0x0D000001, 3)},
                                      portal_with_table(chat_pose_table(legacy_rows), true),
                                      {.label = "eor/sound", .entries = filler(0x0A000001, 2)},
                                      {.label = "eor/text", .entries = filler(0x23000001, 2)}}}
                .build());
        // Fillers start at the same ids as in legacy.qra, so some keys exist in both archives:
        // eor/cell 0x0D000001 to 0x0D000003 are in each, and the next five only here.
        write_file(
            out / "core.qra",
            QraBuilder{.namespaces = {{.label = "eor/cell", .entries = filler(0x0D000001, 8)},
                                      portal_with_table(chat_pose_table(rows), false),
                                      {.label = "eor/text", .entries = filler(0x23000001, 5)}}}
                .build());
        // Shares its first two eor/sound ids with legacy.qra and adds seven of its own.
        write_file(
            out / "sounds.qra",
            QraBuilder{.namespaces = {{.label = "eor/sound", .entries = filler(0x0A000001, 9)}}}
                .build());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_sample_content: %s\n", error.what());
        return 1;
    }
    return 0;
}
