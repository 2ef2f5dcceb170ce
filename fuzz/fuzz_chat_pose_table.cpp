// SPDX-License-Identifier: MIT
// Decodes arbitrary bytes as a chat pose table and, when that succeeds, builds the soul emote
// catalog from it, resolves every token and writes posecat's listing and token reports of it;
// also reads one length-prefixed string.
//
// Input: byte 0 chooses the string's prefix width (bits 0-1: 1, 2, 3 or 4 bytes) and where the
// table starts within the rest (bits 2-3: 0 to 3 bytes in); the rest is the data.
#include "common/output_sink.hpp"
#include "fuzz_check.hpp"
#include "posecat/catalog_report.hpp"
#include "quellmar/content/soul_emote.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <span>
#include <string_view>

namespace {

using quellmar::content::SoulEmoteCatalog;
using quellmar::content::SoulEmotePose;
using quellmar::content::SoulEmoteToken;
using quellmar::dat::ChatPoseTable;
using quellmar::fuzz::require;
using quellmar::platform::BinaryReader;
using quellmar::platform::find_utf8_error;
using Bytes = std::span<const std::uint8_t>;

// Two selector bits index this array, so it must keep four elements for the mask 0x03 to stay in
// bounds. Index 2, for example, gives a three-byte prefix.
constexpr std::array<std::size_t, 4> kPrefixWidths{1, 2, 3, 4};

void fuzz_pstring(Bytes data, std::size_t width) {
    BinaryReader reader(data);
    const auto text = quellmar::dat::read_pstring(reader, width);
    if (!text) {
        require(!text.error().text().empty(), "a reader error has a text");
        return;
    }
    require(!find_utf8_error(*text), "a decoded string is UTF-8");
    require(reader.position() <= data.size(), "a string ends inside the data");
}

// Poses are checked in both maps because neither map vouches for the other: a token may name a
// pose that has no entry in chat_emote_hash.
bool all_utf8(const ChatPoseTable& table) {
    for (const auto& [token, pose] : table.chat_pose_hash) {
        if (find_utf8_error(token) || find_utf8_error(pose))
            return false;
    }
    for (const auto& [pose, emote] : table.chat_emote_hash) {
        if (find_utf8_error(pose) || find_utf8_error(emote.my_emote) ||
            find_utf8_error(emote.other_emote))
            return false;
    }
    return true;
}

// Searches for the first neighbouring pair that does not ascend. Equal keys count as such a pair,
// so success also proves that no key occurs twice: for a, b, b the pair (b, b) is found and the
// result is false. Empty and one-element maps pass.
template <typename Map, typename Key> bool strictly_ascending(const Map& map, Key key) {
    return std::adjacent_find(map.begin(), map.end(), [&](const auto& a, const auto& b) {
               return !(key(a) < key(b));
           }) == map.end();
}

// The catalog holds the table's entries in byte order, and every token resolves to the pose
// and texts that the table gives it.
SoulEmoteCatalog check_catalog(const ChatPoseTable& table) {
    // The table is passed as a const lvalue and stays intact, since the lookups below compare the
    // catalog with it.
    auto built = SoulEmoteCatalog::from_chat_pose_table(table);
    require(built.has_value(), "every decoded table makes a catalog");
    SoulEmoteCatalog catalog = std::move(*built);
    // Equal counts, strict order and the lookups in the loop work together: distinct tokens, each
    // found in the table and as many as it has, leave no table entry out.
    require(catalog.tokens.size() == table.chat_pose_hash.size(), "one catalog token per entry");
    require(catalog.poses.size() == table.chat_emote_hash.size(), "one catalog pose per entry");
    require(strictly_ascending(catalog.tokens, [](const SoulEmoteToken& t) { return t.token; }),
            "tokens in byte order");
    require(strictly_ascending(catalog.poses, [](const SoulEmotePose& p) { return p.pose; }),
            "poses in byte order");

    for (const auto& entry : catalog.tokens) {
        const auto resolved = catalog.resolve(entry.token);
        require(resolved.has_value(), "every token resolves");
        require(resolved->token == entry.token, "a token resolves to itself");
        const auto table_pose = table.chat_pose_hash.find(entry.token);
        require(table_pose && *table_pose == resolved->pose,
                "a token resolves to the table's pose");
        const auto emote = table.chat_emote_hash.find(resolved->pose);
        // A token whose pose has no texts still resolves, with its pose set and both texts absent.
        // The loop must go on here, because emote holds nothing to compare with.
        if (!emote) {
            require(!resolved->my_emote && !resolved->other_emote,
                    "a pose the table lacks has no texts");
            continue;
        }
        require(resolved->my_emote == emote->my_emote &&
                    resolved->other_emote == emote->other_emote,
                "a token resolves to the table's texts");
    }
    return catalog;
}

// posecat's two reports of the catalog, written where nobody reads them.
void write_reports(const SoulEmoteCatalog& catalog) {
    // Opened on the first call and kept for the whole process, so repeated inputs do not each use
    // up a descriptor.
    static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    require(null_fd >= 0, "/dev/null opens");
    quellmar::tools::OutputSink out(null_fd);
    quellmar::tools::write_catalog_listing(catalog, std::numeric_limits<std::uint64_t>::max(), out);
    quellmar::tools::write_catalog_listing(catalog, 1, out);
    // An empty catalog has no first token to dereference.
    if (!catalog.tokens.empty()) {
        require(quellmar::tools::write_token_resolution(catalog, catalog.tokens.begin()->token, out)
                    .has_value(),
                "a token of the catalog is reported");
    }
    // The byte FF never occurs in UTF-8, and fuzz_table has already required every text of the
    // table to be UTF-8, so this token cannot be in the catalog. The space after FF also ends the
    // hex escape.
    require(!quellmar::tools::write_token_resolution(catalog, "\xFF no such token", out),
            "a token that is not UTF-8 is unknown");
    require(out.flush().has_value(), "the reports are written");
}

// A catalog that takes over a table's texts instead of copying them holds the same records.
void check_taken_catalog(const Bytes& data, std::uint64_t start, const SoulEmoteCatalog& copied) {
    // The table is decoded a second time from the same start because the caller's is const and
    // handing it over needs one that may be emptied.
    BinaryReader reader(data);
    reader.set_position(start);
    auto table = ChatPoseTable::read(reader);
    require(table.has_value(), "a table decodes again");
    auto taken = SoulEmoteCatalog::from_chat_pose_table(std::move(*table));
    require(taken.has_value(), "a table handed over makes a catalog");
    // With both end iterators given, a difference in length fails the comparison instead of
    // running past the shorter sequence.
    require(std::equal(taken->tokens.begin(), taken->tokens.end(), copied.tokens.begin(),
                       copied.tokens.end()),
            "a table handed over gives the tokens that copying gives");
    require(std::equal(taken->poses.begin(), taken->poses.end(), copied.poses.begin(),
                       copied.poses.end()),
            "a table handed over gives the poses that copying gives");
}

// The start is not compared with the data's size. The one-byte input 0C leaves no data and a start
// of 3, and a failed read must still leave the position at 3.
void fuzz_table(Bytes data, std::uint64_t start) {
    BinaryReader reader(data);
    reader.set_position(start);
    const auto table = ChatPoseTable::read(reader);
    if (!table) {
        require(reader.position() == start, "a failed table read leaves the position");
        require(!table.error().text().empty(), "a reader error has a text");
        return;
    }
    // This has to come before write_reports, whose unknown-token check relies on it.
    require(all_utf8(*table), "every decoded text is UTF-8");
    const SoulEmoteCatalog catalog = check_catalog(*table);
    write_reports(catalog);
    check_taken_catalog(data, start, catalog);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no selector, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    const std::uint8_t selector = data[0];
    const Bytes rest(data + 1, size - 1);
    // A selector of 0B has low bits 3, so the prefix is four bytes wide, and bits 2-3 equal to 2,
    // so the table starts two bytes in. The upper four bits have no effect. Each function makes
    // its own reader over the same bytes, so reading the string does not move the table's start.
    fuzz_pstring(rest, kPrefixWidths[selector & 0x03]);
    fuzz_table(rest, (selector >> 2) & 0x03);
    return 0;
}
