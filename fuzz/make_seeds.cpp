// SPDX-License-Identifier: MIT
// Writes the fuzzers' seed corpora, built with the tests' fixture builders:
//   make_seeds OUT_DIR
// fills one directory of OUT_DIR per target, named after it.
#include "archive_set.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/zstd_release_frames.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::string_view_literals::operator""sv;
using quellmar::test_support::Bytes;
using quellmar::test_support::bytes_of;
using quellmar::test_support::ChatPoseTableBuilder;
using quellmar::test_support::QraBuilder;
using quellmar::test_support::QraImage;
using quellmar::test_support::QraTestEntry;
using quellmar::test_support::QraTestNamespace;
using quellmar::test_support::utf16_with_bom;
using quellmar::test_support::utf8_with_bom;
using quellmar::test_support::ZstdReleaseFrame;

// Archive seeds store the chat pose table under this id in "eor/portal". layered_seeds writes the
// same id out as the literal 0x0E000007, and the middle run of "many_entries" reaches it by
// counting from 0x0E000000, so a change here has to be carried over to both.
constexpr std::uint32_t kChatPoseTableId = 0x0E000007;

// Stands for one target's directory. Seed names become file names as they are, so a name used
// twice for the same target leaves only the later bytes.
class SeedWriter {
public:
    SeedWriter(const fs::path& root, std::string_view target) : directory_(root / target) {
        // Creates the root too when it is missing, and accepts a directory that already exists.
        // Nothing is removed, so seeds of an earlier run stay beside the new ones unless their
        // names are written again.
        fs::create_directories(directory_);
    }

    void write(std::string_view name, const Bytes& bytes) const {
        // Binary mode keeps the platform from translating line ends inside the seed, and
        // truncation lets a shorter seed replace a longer one completely.
        std::ofstream out(directory_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // A stream that could not be opened is already in the failed state and ignores the write,
        // so this one test also catches a failed open. The exception ends the whole run through
        // the handler in main.
        if (!out)
            throw std::runtime_error("cannot write " + (directory_ / name).string());
    }

private:
    fs::path directory_;
};

// Links between tokens and poses are broken in both directions on purpose: "shrug" names a pose
// that has no entry, and no token leads to "Dance". "wave" and "Wave" differ only in case and lead
// to the same pose.
ChatPoseTableBuilder typical_table() {
    return {.tokens = {{"wave", "Wave"}, {"bow", "Bow"}, {"Wave", "Wave"}, {"shrug", "Shrug"}},
            .poses = {{"Wave", "You wave.", "waves."},
                      {"Bow", "You bow deeply.", "bows deeply."},
                      {"Dance", "You dance.", "dances."}}};
}

// Mixes the encodings a string may arrive in, valid and not. "\xFF\xFE" followed by "h" is a
// UTF-16 byte order mark with half a code unit, and "\xEF\xBB\xBF\xFF" is a UTF-8 mark followed by
// a byte that UTF-8 never uses. The bytes 81, 8D, 8F, 90 and 9D are the five that windows-1252
// leaves undefined. The quoted name is spelled with the same bytes in the token and in its pose,
// so that the two still match.
ChatPoseTableBuilder encoded_table() {
    return {.tokens = {{utf8_with_bom("caf\xC3\xA9"), "\x93quoted\x94"},
                       {utf16_with_bom(u"wave"), utf16_with_bom(u"Wave", true)},
                       {"\xFF\xFE"
                        "h",
                        "\xEF\xBB\xBF\xFF"},
                       {"", "Empty"}},
            .poses = {{"Wave", utf16_with_bom(u"You wave \u263A"), "waves \x81\x8D\x8F\x90\x9D."},
                      {"\x93quoted\x94", "", utf8_with_bom("")}},
            .fill = 0xAA,
            .ignored = 0xBEEF,
            .trailing = {1, 2, 3}};
}

// Repeats a key on each side with different values: "wave" leads first to "Wave" and then to
// "Bow", and "Bow" has two sets of texts. "nod" leads to a pose that the table does not hold.
ChatPoseTableBuilder duplicate_table() {
    return {.tokens = {{"wave", "Wave"}, {"wave", "Bow"}, {"nod", "Missing"}},
            .poses = {{"Bow", "first", "first"}, {"Bow", "You bow.", "bows."}}};
}

// Gives entry i the id first_id + step * i, and sets its marks by position rather than by id. With
// (10, 10, 7) the ids run from 10 to 70; positions 0, 3 and 6 (ids 10, 40, 70) are compressed, and
// positions 0 and 5 (ids 10, 60) are fallbacks. Both marks meet at every fifteenth position,
// starting with the first.
std::vector<QraTestEntry> numbered_entries(std::uint32_t first_id, std::uint32_t step,
                                           std::size_t count) {
    std::vector<QraTestEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // The cast keeps the low 32 bits, so a run that goes too far wraps to small ids. The run
        // from 0xFFFFFFF0 has 16 entries and ends exactly at 0xFFFFFFFF; a seventeenth would get
        // id 0.
        const auto id = static_cast<std::uint32_t>(first_id + step * i);
        entries.push_back({.file_id = id,
                           .data = bytes_of("entry " + std::to_string(id)),
                           .compressed = i % 3 == 0,
                           .fallback = i % 5 == 0});
    }
    return entries;
}

// Frames written by zstd 0.4 to 0.8, one compressed entry each, from the zstd source that the
// build compiles: their Huffman- and FSE-coded blocks start the fuzzer inside every legacy
// decoder. A build with the system libzstd has no such source and writes no such seed.
void add_release_frame_seed([[maybe_unused]] std::vector<std::pair<std::string, Bytes>>& seeds) {
#ifdef QUELLMAR_ZSTD_SOURCE_DIR
    const auto frames = quellmar::test_support::read_zstd_release_frames(QUELLMAR_ZSTD_SOURCE_DIR);
    // When the source directory is configured but its frames cannot be read, the run fails, rather
    // than leaving a corpus that silently lacks this seed.
    if (!frames)
        throw std::runtime_error(frames.error());
    std::vector<QraTestEntry> entries;
    // Ids count up from the table's id, so the first frame sits where a chat pose table is stored
    // in other seeds, and the ids stay in ascending order without repeats.
    std::uint32_t file_id = kChatPoseTableId;
    for (const ZstdReleaseFrame& frame : frames->frames) {
        // The frame goes in as the ready-made payload, while the data is the one text that all the
        // frames share.
        entries.push_back({.file_id = file_id++,
                           .data = bytes_of(frames->text),
                           .compressed = true,
                           .payload = frame.frame});
    }
    seeds.emplace_back(
        "zstd_release_frames",
        QraBuilder{.namespaces = {{.label = "eor/portal", .entries = entries}}}.build());
#endif
}

using NamedBytes = std::vector<std::pair<std::string, Bytes>>;

// One archive each: well-formed content, and each kind of damage that opening allows.
NamedBytes archive_seeds() {
    NamedBytes seeds;
    // Built once because two seeds below embed it: "content" as a compressed entry and
    // "stored_compressed_fallback" as a stored fallback.
    const Bytes table = typical_table().build();
    add_release_frame_seed(seeds);

    // Each of the two namespaces holds one stored and one compressed entry, so both ways of
    // reading a payload are met in both spans.
    seeds.emplace_back(
        "content",
        QraBuilder{
            .namespaces =
                {{.label = "eor/cell",
                  .entries = {{.file_id = 1, .data = bytes_of("cell one")},
                              {.file_id = 9, .data = bytes_of("cell nine"), .compressed = true}}},
                 {.label = "eor/portal",
                  .entries = {{.file_id = 0x06000001, .data = bytes_of("icon")},
                              {.file_id = kChatPoseTableId, .data = table, .compressed = true}}}}}
            .build());
    // Ids 2 to 4 are stored, stored fallback and compressed fallback; the remaining pairing,
    // compressed without the fallback mark, is in "content". Id 5 is given no data at all.
    seeds.emplace_back(
        "stored_compressed_fallback",
        QraBuilder{
            .namespaces =
                {{.label = "eor/portal",
                  .entries = {{.file_id = 2, .data = bytes_of("stored")},
                              {.file_id = 3, .data = bytes_of("stored fallback"), .fallback = true},
                              {.file_id = 4,
                               .data = bytes_of("compressed fallback"),
                               .compressed = true,
                               .fallback = true},
                              {.file_id = 5},
                              {.file_id = kChatPoseTableId, .data = table, .fallback = true}}}}}
            .build());
    // Three spans of 7, 40 and 16 entries. The middle one covers 0x0E000000 to 0x0E000027, so the
    // table's id holds the plain text "entry 234881031" here instead of a table. The last one ends
    // at the largest 32-bit id.
    seeds.emplace_back(
        "many_entries",
        QraBuilder{
            .namespaces = {{.label = "a", .entries = numbered_entries(10, 10, 7)},
                           {.label = "eor/portal", .entries = numbered_entries(0x0E000000, 1, 40)},
                           {.label = "z", .entries = numbered_entries(0xFFFFFFF0, 1, 16)}}}
            .build());
    // "eor" has a label and no entries, which puts an empty span in front of one that has an
    // entry. The second label is 32 characters long.
    seeds.emplace_back(
        "empty_span_and_long_label",
        QraBuilder{.namespaces = {{.label = "eor"},
                                  {.label = std::string(32, 'n'),
                                   .entries = {{.file_id = 7, .data = bytes_of("x")}}}}}
            .build());
    seeds.emplace_back("no_namespaces", QraBuilder{}.build());
    // Both entries with id 5 lie in the same span, and the second names "other" in its own
    // namespace field although its span is labelled "eor/portal". Id 6 sets the type, storage and
    // reserved fields explicitly.
    seeds.emplace_back(
        "duplicate_ids_and_foreign_field",
        QraBuilder{.namespaces = {{.label = "eor/portal",
                                   .entries = {{.file_id = 5, .data = bytes_of("first")},
                                               {.file_id = 5,
                                                .data = bytes_of("second"),
                                                .namespace_field = "other"},
                                               {.file_id = 6,
                                                .data = bytes_of("sixth"),
                                                .type_id = 0x11,
                                                .storage_id = 2,
                                                .reserved = 0xFFFF}}}}}
            .build());
    // Each entry overrides one field that would otherwise follow from its data. Id 1 claims 4
    // bytes for a text of 16, and id 2 claims 4096 for a text of 5. The offset of id 5 lies 16
    // bytes below the top of the 64-bit range, and id 6 claims 65536 stored bytes for a text of
    // 12.
    seeds.emplace_back(
        "sizes_that_disagree",
        QraBuilder{
            .namespaces =
                {{.label = "eor/portal",
                  .entries =
                      {{.file_id = 1,
                        .data = bytes_of("longer than said"),
                        .compressed = true,
                        .size = 4},
                       {.file_id = 2, .data = bytes_of("short"), .compressed = true, .size = 4096},
                       {.file_id = 3, .data = bytes_of("stored"), .size = 0xFFFFFFFF},
                       {.file_id = 4, .data = bytes_of("not zstd"), .flags = 0x01},
                       {.file_id = 5, .data = bytes_of("beyond"), .offset = 0xFFFFFFFFFFFFFFF0},
                       {.file_id = 6, .data = bytes_of("past the end"), .comp_size = 0x10000}}}}}
            .build());
    // The lambda is called on the spot, so that the finished image can be extended before it joins
    // the list.
    seeds.emplace_back("trailing_bytes", [] {
        Bytes bytes =
            QraBuilder{.namespaces = {{.label = "eor/portal",
                                       .entries = {{.file_id = 1, .data = bytes_of("one")}}}}}
                .build();
        // The 16 extra bytes come after a complete image, whose own fields were written without
        // counting them.
        bytes.insert(bytes.end(), 16, 0xEE);
        return bytes;
    }());
    return seeds;
}

// Damage that the reader opens but the checker reports: ids out of order and repeated in a
// span, payloads over the header, the metadata block and the index, and a payload that is no
// zstd frame.
NamedBytes checked_damage_seeds() {
    NamedBytes seeds;
    // The first span only breaks the order (5, 3, 9). The second repeats an id and then descends
    // (2, 2, 1), so the two kinds of damage can be met apart and together.
    seeds.emplace_back(
        "ids_out_of_order",
        QraBuilder{.namespaces = {{.label = "eor/cell",
                                   .entries = {{.file_id = 5, .data = bytes_of("five")},
                                               {.file_id = 3, .data = bytes_of("three")},
                                               {.file_id = 9, .data = bytes_of("nine")}}},
                                  {.label = "eor/portal",
                                   .entries = {{.file_id = 2, .data = bytes_of("two")},
                                               {.file_id = 2, .data = bytes_of("again")},
                                               {.file_id = 1, .data = bytes_of("one")}}}}}
            .build());
    // A first build, made only to learn where the metadata block and the index lie. The seed below
    // repeats its label, ids and texts, and the two lists have to be kept alike, or the positions
    // taken from this image may no longer fit the other one.
    const QraImage image =
        QraBuilder{.namespaces = {{.label = "eor/portal",
                                   .entries = {{.file_id = 1, .data = bytes_of("one")},
                                               {.file_id = 2, .data = bytes_of("two")},
                                               {.file_id = 3, .data = bytes_of("three")}}}}}
            .image();
    // Id 1 points at the first byte of the file. Ids 2 and 3 also claim more stored bytes than
    // their texts have, 40 for 3 and 60 for 5, so that their ranges reach further into the
    // structures they overlap.
    seeds.emplace_back(
        "payloads_over_the_structure",
        QraBuilder{.namespaces = {{.label = "eor/portal",
                                   .entries = {{.file_id = 1, .data = bytes_of("one"), .offset = 0},
                                               {.file_id = 2,
                                                .data = bytes_of("two"),
                                                .offset = image.metadata_offset,
                                                .comp_size = 40},
                                               {.file_id = 3,
                                                .data = bytes_of("three"),
                                                .offset = image.index_position,
                                                .comp_size = 60}}}}}
            .build());
    // Id 1 is marked as compressed but carries plain text as its payload. Id 2 leaves its payload
    // to the builder and claims a size of 3 for a text of 5 bytes, so here it is the size that is
    // wrong.
    seeds.emplace_back(
        "not_zstd_and_wrong_size",
        QraBuilder{.namespaces = {{.label = "eor/portal",
                                   .entries = {{.file_id = 1,
                                                .data = bytes_of("plain"),
                                                .compressed = true,
                                                .payload = bytes_of("not a zstd frame")},
                                               {.file_id = 2,
                                                .data = bytes_of("sized"),
                                                .compressed = true,
                                                .size = 3}}}}}
            .build());
    return seeds;
}

// Several archives in one input, as fuzz_merged_listing and fuzz_open_queue read them.
Bytes archive_set(std::initializer_list<Bytes> archives) {
    Bytes input;
    bool first = true;
    for (const Bytes& archive : archives) {
        // The separator stands only between archives: three archives take two separators, and a
        // single archive would come out unchanged. This is why "one_archive" can be the bare
        // image.
        if (!first)
            input.insert(input.end(), quellmar::fuzz::kArchiveSeparator.begin(),
                         quellmar::fuzz::kArchiveSeparator.end());
        first = false;
        input.insert(input.end(), archive.begin(), archive.end());
    }
    return input;
}

// The two marks are adjacent booleans, fallback first and compressed second, so `false, true`
// means compressed and not a fallback. Swapping them compiles and changes which copies are
// shadowed. The texts name their archive, which shows which layer a copy came from.
QraTestEntry copy_of(std::uint32_t id, std::string_view text, bool fallback = false,
                     bool compressed = false) {
    return {.file_id = id, .data = bytes_of(text), .compressed = compressed, .fallback = fallback};
}

// Layered content: keys that one archive holds and keys that several do, unmarked copies
// shadowing others, fallback copies used and unused, duplicates in a span, namespaces that
// only some archives hold; and the same with an archive that does not open, an empty one,
// and an archive whose span lies outside its index.
NamedBytes layered_seeds() {
    // The lowest layer in most of the sets. Its entry 0x0E000008 is a fallback that meets unmarked
    // copies in the patch, while its 0x0E000007 is unmarked and meets a fallback in the late
    // archive.
    const Bytes base =
        QraBuilder{.namespaces = {{.label = "eor/cell",
                                   .entries = {copy_of(1, "base cell 1"), copy_of(2, "base cell 2"),
                                               copy_of(7, "base cell 7", false, true)}},
                                  {.label = "eor/portal",
                                   .entries = {copy_of(0x06000001, "base icon"),
                                               copy_of(0x0E000007, "base table", false, true),
                                               copy_of(0x0E000008, "base fallback", true)}}}}
            .build();
    // Entry 0x0E000008 appears three times in one span, so a key can have several copies in one
    // archive and another in a different one. "eor/sound" exists in this archive only, and
    // "eor/cell" 3 is a fallback that no archive here backs with an unmarked copy.
    const Bytes patch =
        QraBuilder{
            .namespaces = {{.label = "eor/cell",
                            .entries = {copy_of(2, "patch cell 2"),
                                        copy_of(3, "patch cell 3", true)}},
                           {.label = "eor/portal",
                            .entries = {copy_of(0x06000001, "patch icon", true),
                                        copy_of(0x0E000008, "patch table"),
                                        copy_of(0x0E000008, "patch duplicate"),
                                        copy_of(0x0E000008, "patch third")}},
                           {.label = "eor/sound", .entries = {copy_of(4, "sound 4", false, true)}}}}
            .build();
    // Repeats "eor/cell" 3 as a fallback, so that in "three_layers" this key has two copies and
    // both are fallbacks. The id 0xFFFFFFFF puts a key at the very end of the id range.
    const Bytes late =
        QraBuilder{.namespaces = {{.label = "eor/cell",
                                   .entries = {copy_of(1, "late cell 1", true),
                                               copy_of(3, "late cell 3", true),
                                               copy_of(0xFFFFFFFF, "last id")}},
                                  {.label = "eor/portal",
                                   .entries = {copy_of(0x06000001, "late icon"),
                                               copy_of(0x0E000007, "late table", true)}}}}
            .build();
    // The span claims five entries while one is written, so it reaches four entries beyond the
    // index.
    const Bytes span_outside_index =
        QraBuilder{
            .namespaces = {{.label = "eor/cell", .entries = {copy_of(1, "one")}, .entry_count = 5}}}
            .build();
    NamedBytes seeds;
    seeds.emplace_back("one_archive", base);
    seeds.emplace_back("two_layers", archive_set({base, patch}));
    // write_layered_seeds picks this seed by its index, 2, for "ring_turns_over"; a seed inserted
    // above it would change that input.
    seeds.emplace_back("three_layers", archive_set({base, patch, late}));
    // The late archive stands at both ends, so each of its keys is held by at least two layers
    // with identical bytes.
    seeds.emplace_back("four_layers_reversed", archive_set({late, patch, base, late}));
    // The text that is no archive stands in the middle, with a well-formed layer on either side of
    // it.
    seeds.emplace_back("unopenable_layer", archive_set({base, bytes_of("not an archive"), patch}));
    seeds.emplace_back("empty_and_broken_layers",
                       archive_set({QraBuilder{}.build(), span_outside_index, late}));
    // The first archive holds ids 10 to 400 in steps of 10, the second 15 to 310 in steps of 5.
    // They share the 30 multiples of ten from 20 to 310, with equal texts but marks that follow
    // position: id 40 is compressed in the first (position 3) and a fallback in the second
    // (position 5).
    seeds.emplace_back(
        "many_entries_layered",
        archive_set(
            {QraBuilder{.namespaces = {{.label = "a", .entries = numbered_entries(10, 10, 40)}}}
                 .build(),
             QraBuilder{.namespaces = {{.label = "a", .entries = numbered_entries(15, 5, 60)}}}
                 .build()}));
    return seeds;
}

// Puts a target's selector bytes in front of a copy of the input. The original stays untouched, so
// one archive can be written under several selectors.
Bytes prefixed(std::initializer_list<std::uint8_t> prefix, const Bytes& rest) {
    Bytes input(prefix);
    input.insert(input.end(), rest.begin(), rest.end());
    return input;
}

void write_archive_seeds(const fs::path& root) {
    // Both lists end up in the same directories, so a seed name has to be unique across
    // archive_seeds and checked_damage_seeds together.
    NamedBytes archives = archive_seeds();
    for (auto& damaged : checked_damage_seeds())
        archives.push_back(std::move(damaged));
    const SeedWriter whole(root, "fuzz_archive");
    const SeedWriter checked(root, "fuzz_archive_check");
    const SeedWriter enumerated(root, "fuzz_span_entries");
    // Each archive becomes five files: one for each of the first two targets, byte for byte the
    // same, and three for the enumeration, which differ only in the leading byte. The suffixes
    // keep those three apart.
    for (const auto& [name, bytes] : archives) {
        whole.write(name, bytes);
        checked.write(name, bytes);
        // The enumeration's first byte chooses its block size: the default, one entry, and
        // two entries and a part of one.
        enumerated.write(name, prefixed({0x00}, bytes));
        enumerated.write(name + "_blocks_of_one", prefixed({0x01}, bytes));
        enumerated.write(name + "_blocks_of_two_and_a_part", prefixed({0x42}, bytes));
    }
}

void write_layered_seeds(const fs::path& root) {
    const SeedWriter listing(root, "fuzz_merged_listing");
    const SeedWriter queue(root, "fuzz_open_queue");
    for (const auto& [name, bytes] : layered_seeds()) {
        listing.write(name, bytes);
        // The queue's first byte chooses the list of paths and what is read ahead, the second
        // where the list starts among the files.
        queue.write(name, prefixed({0x03, 0}, bytes));
        queue.write(name + "_read_ahead", prefixed({0x67, 1}, bytes));
    }
    // The list that the loop walked is gone by now, so the seeds are built again. The temporary
    // lives until the end of this statement, and prefixed copies the bytes out of it.
    queue.write("ring_turns_over", prefixed({0xFF, 2}, layered_seeds()[2].second));
}

// The table fuzzer's first byte chooses the string prefix width (bits 0-1) and the table's
// start within the data (bits 2-3).
Bytes table_input(std::uint8_t selector, const Bytes& table, std::size_t lead = 0) {
    // The braces make a sequence of one byte that holds the selector; parentheses would ask a
    // vector for that many zero bytes instead.
    Bytes input{selector};
    // Padding between the selector and the table. The caller has to keep `lead` in step with bits
    // 2-3 of the selector, since nothing here derives one from the other.
    input.insert(input.end(), lead, 0x00);
    input.insert(input.end(), table.begin(), table.end());
    return input;
}

void write_table_seeds(const fs::path& root) {
    const SeedWriter seeds(root, "fuzz_chat_pose_table");
    seeds.write("typical", table_input(0x01, typical_table().build()));
    seeds.write("encodings", table_input(0x01, encoded_table().build()));
    seeds.write("duplicates", table_input(0x01, duplicate_table().build()));
    seeds.write("empty", table_input(0x01, ChatPoseTableBuilder{}.build()));
    // 0x0D is binary 1101: bits 0-1 hold 1, as in the seeds above, and bits 2-3 hold 3, which
    // matches the three padding bytes.
    seeds.write("offset_start", table_input(0x0D, typical_table().build(), 3));
    // Drops the last three bytes of an otherwise well-formed table, so that the damage is met only
    // at its very end.
    seeds.write("truncated", [] {
        Bytes table = typical_table().build();
        table.resize(table.size() - 3);
        return table_input(0x01, table);
    }());
    // A text that decodes to far more bytes than it stores (22000 windows-1252 bytes that
    // take three bytes each), so that the storage of converted texts grows in one step.
    seeds.write("text_tripled_by_decoding",
                table_input(0x01, ChatPoseTableBuilder{.tokens = {{"wave", "Wave"}},
                                                       .poses = {{"Wave", "You wave.",
                                                                  std::string(22000, '\x93')}}}
                                      .build()));
    // The pstring seeds hold one length-prefixed string instead of a table. Selectors 0x00, 0x02
    // and 0x03 go with prefixes of one, three and four bytes; here the single byte 05 counts the
    // letters of "hello".
    seeds.write("pstring_width_1", table_input(0x00, bytes_of("\x05hello")));
    // The literal is split because a, b and c are hexadecimal digits and would otherwise be read
    // as part of the last escape. The `sv` suffix keeps the zero bytes, at which a plain C string
    // would end.
    seeds.write("pstring_width_3", table_input(0x02, bytes_of("\x03\x00\x00"
                                                              "abc"sv)));
    // The length 6 counts bytes, not characters: two for the UTF-16 byte order mark and two for
    // each of the letters h and i.
    seeds.write("pstring_width_4",
                table_input(0x03, bytes_of("\x06\x00\x00\x00\xFF\xFEh\x00i\x00"sv)));
}

// Joins a command line with zero bytes, which no argument of a process can contain. An empty
// argument still counts: {"posecat", ""} ends in a zero byte, while {"posecat"} alone has none.
Bytes argument_vector(std::initializer_list<std::string_view> arguments) {
    Bytes input;
    bool first = true;
    for (const std::string_view argument : arguments) {
        // A flag decides this rather than a test for empty input, because an empty first argument
        // would leave the input empty and its separator would be lost.
        if (!first)
            input.push_back(0);
        first = false;
        input.insert(input.end(), argument.begin(), argument.end());
    }
    return input;
}

void write_cli_seeds(const fs::path& root) {
    const SeedWriter seeds(root, "fuzz_cli");
    // Each vector begins with the program's name. The numbers cover the edges of an unsigned
    // value: one leading "+", the largest 64-bit number, and digits followed by a letter. The
    // bytes C3 28 are a UTF-8 lead byte without its continuation, and F0 9F 98 is a four-byte
    // sequence cut short, placed in a value and in an option name, since the two may be reported
    // differently.
    const std::vector<std::pair<std::string_view, Bytes>> vectors{
        {"path", argument_vector({"posecat", "content"})},
        {"token", argument_vector({"/usr/bin/posecat", "--token", "wave", "content/a.qra"})},
        {"limit_attached", argument_vector({"posecat", "--limit=7", "content"})},
        {"limit_plus", argument_vector({"posecat", "content", "--limit", "+7"})},
        {"limit_largest", argument_vector({"posecat", "--limit", "18446744073709551615", "c"})},
        {"limit_invalid", argument_vector({"posecat", "--limit", "7x", "c"})},
        {"help", argument_vector({"posecat", "--help"})},
        {"short_cluster", argument_vector({"posecat", "-hV"})},
        {"version", argument_vector({"posecat", "-V"})},
        {"missing_value", argument_vector({"posecat", "c", "--token"})},
        {"twice", argument_vector({"posecat", "--limit", "1", "--limit", "2", "c"})},
        {"similar_name", argument_vector({"posecat", "--limt", "3", "c"})},
        {"double_dash", argument_vector({"posecat", "--", "-c"})},
        {"non_utf8_token", argument_vector({"posecat", "--token", "\xC3\x28", "c"})},
        {"non_utf8_path_and_name", argument_vector({"\xFF/pose\xFE", "\x80path"})},
        {"non_utf8_flag", argument_vector({"posecat", "--\xF0\x9F\x98", "-\xE9x"})},
        {"empty_path", argument_vector({"posecat", ""})},
    };
    for (const auto& [name, bytes] : vectors)
        seeds.write(name, bytes);
}

void write_qra_cli_seeds(const fs::path& root) {
    const SeedWriter seeds(root, "fuzz_qra_cli");
    // The verb follows the program's name. Several seeds sit next to a valid one and break a
    // single thing: the range 9..1 runs backwards, 0x1G has a digit that is not hexadecimal, the
    // long job count does not fit in 64 bits, "diff_one_path" lacks the second path of "diff", and
    // "lz" is one letter away from "ls". 4294967295 is the largest 32-bit id.
    const std::vector<std::pair<std::string_view, Bytes>> vectors{
        {"info", argument_vector({"qra", "info", "--json", "--human", "a.qra", "b.qra"})},
        {"ls", argument_vector({"qra", "ls", "content", "--all", "--namespace", "eor/portal",
                                "--namespace=eor/cell", "--id", "0x10..0x20", "--archive", "a.qra",
                                "--shadowed", "--long"})},
        {"ls_single_id", argument_vector({"qra", "ls", "--id=4294967295", "content"})},
        {"ls_bad_range", argument_vector({"qra", "ls", "--id", "9..1", "content"})},
        {"ls_bad_namespace", argument_vector({"qra", "ls", "--namespace", "", "content"})},
        {"which",
         argument_vector({"qra", "which", "content", "eor/portal:0x0E000007", "eor/cell:12"})},
        {"which_bad_key", argument_vector({"qra", "which", "content", "eor/portal:0x1G"})},
        {"cat", argument_vector({"qra", "cat", "--from", "a.qra", "--raw", "-o", "out", "--force",
                                 "content", "eor/portal:7"})},
        {"cat_json", argument_vector({"qra", "cat", "--json", "content", "eor/portal:7"})},
        {"verify", argument_vector({"qra", "verify", "--jobs", "4", "--fast", "--json", "a", "b"})},
        {"verify_jobs_too_many",
         argument_vector({"qra", "verify", "--jobs=99999999999999999999999", "a"})},
        {"verify_jobs_zero", argument_vector({"qra", "verify", "--jobs", "0", "a"})},
        {"conflicts",
         argument_vector({"qra", "conflicts", "--content", "--fail-on", "shadowed", "content"})},
        {"conflicts_differing",
         argument_vector({"qra", "conflicts", "--fail-on=differing", "content"})},
        {"diff", argument_vector({"qra", "diff", "--content", "--json", "old", "new"})},
        {"diff_one_path", argument_vector({"qra", "diff", "old"})},
        {"help", argument_vector({"qra", "--help"})},
        {"verb_help", argument_vector({"qra", "ls", "-h"})},
        {"version", argument_vector({"qra", "--version"})},
        {"no_verb", argument_vector({"qra"})},
        {"unknown_verb", argument_vector({"qra", "lz", "content"})},
        {"non_utf8", argument_vector({"\xFFqra", "which", "c\x80", "eor/\xC3\x28:1"})},
    };
    for (const auto& [name, bytes] : vectors)
        seeds.write(name, bytes);
}

} // namespace

// Exits with 2 for a wrong argument count, 1 when a seed could not be built or written, and 0 when
// all were, so a build step can tell a bad call from a failed run.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
        return 2;
    }
    try {
        const fs::path root(argv[1]);
        // The five writers share no directory, so their order does not matter. A failure in one
        // skips those after it and leaves the files already written in place.
        write_archive_seeds(root);
        write_layered_seeds(root);
        write_table_seeds(root);
        write_cli_seeds(root);
        write_qra_cli_seeds(root);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_seeds: %s\n", failure.what());
        return 1;
    }
    return 0;
}
