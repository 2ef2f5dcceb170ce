// Writes the fuzzers' seed corpora, built with the tests' fixture builders:
//   make_seeds OUT_DIR
// fills OUT_DIR/fuzz_archive, OUT_DIR/fuzz_chat_pose_table and OUT_DIR/fuzz_cli.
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
using quellmar::test_support::QraTestEntry;
using quellmar::test_support::QraTestNamespace;
using quellmar::test_support::utf16_with_bom;
using quellmar::test_support::utf8_with_bom;
using quellmar::test_support::ZstdReleaseFrame;

constexpr std::uint32_t kChatPoseTableId = 0x0E000007;

class SeedWriter {
public:
    SeedWriter(const fs::path& root, std::string_view target) : directory_(root / target) {
        fs::create_directories(directory_);
    }

    void write(std::string_view name, const Bytes& bytes) const {
        std::ofstream out(directory_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + (directory_ / name).string());
    }

private:
    fs::path directory_;
};

ChatPoseTableBuilder typical_table() {
    return {.tokens = {{"wave", "Wave"}, {"bow", "Bow"}, {"Wave", "Wave"}, {"shrug", "Shrug"}},
            .poses = {{"Wave", "You wave.", "waves."},
                      {"Bow", "You bow deeply.", "bows deeply."},
                      {"Dance", "You dance.", "dances."}}};
}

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

ChatPoseTableBuilder duplicate_table() {
    return {.tokens = {{"wave", "Wave"}, {"wave", "Bow"}, {"nod", "Missing"}},
            .poses = {{"Bow", "first", "first"}, {"Bow", "You bow.", "bows."}}};
}

std::vector<QraTestEntry> numbered_entries(std::uint32_t first_id, std::uint32_t step,
                                           std::size_t count) {
    std::vector<QraTestEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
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
void write_release_frame_seed([[maybe_unused]] const SeedWriter& seeds) {
#ifdef QUELLMAR_ZSTD_SOURCE_DIR
    const auto frames = quellmar::test_support::read_zstd_release_frames(QUELLMAR_ZSTD_SOURCE_DIR);
    if (!frames)
        throw std::runtime_error(frames.error());
    std::vector<QraTestEntry> entries;
    std::uint32_t file_id = kChatPoseTableId;
    for (const ZstdReleaseFrame& frame : frames->frames) {
        entries.push_back({.file_id = file_id++,
                           .data = bytes_of(frames->text),
                           .compressed = true,
                           .payload = frame.frame});
    }
    seeds.write("zstd_release_frames",
                QraBuilder{.namespaces = {{.label = "eor/portal", .entries = entries}}}.build());
#endif
}

void write_archive_seeds(const fs::path& root) {
    const SeedWriter seeds(root, "fuzz_archive");
    const Bytes table = typical_table().build();
    write_release_frame_seed(seeds);

    seeds.write(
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
    seeds.write(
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
    seeds.write(
        "many_entries",
        QraBuilder{
            .namespaces = {{.label = "a", .entries = numbered_entries(10, 10, 7)},
                           {.label = "eor/portal", .entries = numbered_entries(0x0E000000, 1, 40)},
                           {.label = "z", .entries = numbered_entries(0xFFFFFFF0, 1, 16)}}}
            .build());
    seeds.write("empty_span_and_long_label",
                QraBuilder{.namespaces = {{.label = "eor"},
                                          {.label = std::string(32, 'n'),
                                           .entries = {{.file_id = 7, .data = bytes_of("x")}}}}}
                    .build());
    seeds.write("no_namespaces", QraBuilder{}.build());
    seeds.write("duplicate_ids_and_foreign_field",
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
    seeds.write(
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
    seeds.write("trailing_bytes", [] {
        Bytes bytes =
            QraBuilder{.namespaces = {{.label = "eor/portal",
                                       .entries = {{.file_id = 1, .data = bytes_of("one")}}}}}
                .build();
        bytes.insert(bytes.end(), 16, 0xEE);
        return bytes;
    }());
}

// The table fuzzer's first byte chooses the string prefix width (bits 0-1) and the table's
// start within the data (bits 2-3).
Bytes table_input(std::uint8_t selector, const Bytes& table, std::size_t lead = 0) {
    Bytes input{selector};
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
    seeds.write("offset_start", table_input(0x0D, typical_table().build(), 3));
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
    seeds.write("pstring_width_1", table_input(0x00, bytes_of("\x05hello")));
    seeds.write("pstring_width_3", table_input(0x02, bytes_of("\x03\x00\x00"
                                                              "abc"sv)));
    seeds.write("pstring_width_4",
                table_input(0x03, bytes_of("\x06\x00\x00\x00\xFF\xFEh\x00i\x00"sv)));
}

Bytes argument_vector(std::initializer_list<std::string_view> arguments) {
    Bytes input;
    bool first = true;
    for (const std::string_view argument : arguments) {
        if (!first)
            input.push_back(0);
        first = false;
        input.insert(input.end(), argument.begin(), argument.end());
    }
    return input;
}

void write_cli_seeds(const fs::path& root) {
    const SeedWriter seeds(root, "fuzz_cli");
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
        return 2;
    }
    try {
        const fs::path root(argv[1]);
        write_archive_seeds(root);
        write_table_seeds(root);
        write_cli_seeds(root);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_seeds: %s\n", failure.what());
        return 1;
    }
    return 0;
}
