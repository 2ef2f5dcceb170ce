// SPDX-License-Identifier: MIT
// qra verify on a payload that entries of two namespaces share, damaged in each way a payload
// is: one finding for all of them, with zstd's reason and the payload's place, in text and in
// JSON; the same payload whole gives none.
#include "qra_in_folder.hpp"
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

using nlohmann::json;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::QraBuilder;
using test_support::QraImage;
using test_support::QraTestEntry;

// A few kilobytes of text, which zstd stores as one compressed block.
std::string shared_text() {
    std::string text;
    for (int line = 0; text.size() < 4096; ++line)
        text += fmt::format("line {} of the text that the entries share\n", line * 7 % 13);
    return text;
}

// The length of the header of the zstd frame that `frame` starts with: the magic number, the
// frame header descriptor, the window descriptor unless the frame is a single segment, then
// the dictionary id and the content size, whose lengths the descriptor gives.
std::size_t frame_header_size(const Bytes& frame) {
    const std::uint8_t descriptor = frame.at(4);
    const bool single_segment = (descriptor >> 5 & 1) != 0;
    const std::size_t dictionary[] = {0, 1, 2, 4};
    const std::size_t content_size[] = {single_segment ? 1U : 0U, 2, 4, 8};
    return 5 + (single_segment ? 0 : 1) + dictionary[descriptor & 3] +
           content_size[descriptor >> 6];
}

// "1,234": as qra groups digits.
std::string grouped(std::uint64_t count) {
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

struct DamageCase {
    const char* name;
    std::function<Bytes(Bytes frame)> damage; // the shared payload, from a whole frame
    std::string reason;                       // zstd's, or ours; none when it is whole
};

void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

const DamageCase kCases[] = {
    {"whole", [](Bytes frame) { return frame; }, ""},
    {"bad_frame_header",
     [](Bytes frame) {
         frame[0] ^= 0xFF; // the magic number
         return frame;
     },
     "Unknown frame descriptor"},
    {"corrupt_block",
     [](Bytes frame) {
         // The first block's type, made the one that zstd reserves.
         frame[frame_header_size(frame)] |= 0x06;
         return frame;
     },
     "Data corruption detected"},
    {"truncated",
     [](Bytes frame) {
         frame.resize(frame.size() - 3);
         return frame;
     },
     "the payload ends inside a frame"},
};

// groups/g.qra, index positions in brackets:
//   eor/cell:1 [0]    a whole payload W of its own
//   eor/cell:2 [1]    the payload S, which eor/cell:4 and 5 [3, 4] and eor/portal:1 and 3
//                     [5, 7] name too
//   eor/cell:3 [2]    a payload of its own that is no zstd frame
//   eor/portal:2 [6]  W, shared and whole
QraBuilder shared_archive(const Bytes& shared) {
    const std::string text = shared_text();
    const auto naming = [&](std::uint32_t id, const Bytes& payload) {
        return QraTestEntry{.file_id = id,
                            .compressed = true,
                            .payload = payload,
                            .size = static_cast<std::uint32_t>(text.size()),
                            .comp_size = static_cast<std::uint32_t>(shared.size())};
    };
    QraTestEntry whole{.file_id = 1, .data = bytes_of("whole data"), .compressed = true};
    QraTestEntry whole_again = whole;
    whole_again.file_id = 2;
    whole_again.payload = Bytes{};
    whole_again.comp_size =
        static_cast<std::uint32_t>(test_support::zstd_compress(whole.data).size());
    QraBuilder archive{.namespaces = {{.label = "eor/cell",
                                       .entries = {whole,
                                                   naming(2, shared),
                                                   {.file_id = 3,
                                                    .data = bytes_of("x"),
                                                    .compressed = true,
                                                    .payload = bytes_of("garbage!")},
                                                   naming(4, {}),
                                                   naming(5, {})}},
                                      {.label = "eor/portal",
                                       .entries = {naming(1, {}), whole_again, naming(3, {})}}}};
    const QraImage image = archive.image();
    for (auto [ns, i] : {std::pair<std::size_t, std::size_t>{0, 3}, {0, 4}, {1, 0}, {1, 2}})
        archive.namespaces[ns].entries[i].offset = image.entries[1].offset;
    archive.namespaces[1].entries[1].offset = image.entries[0].offset;
    return archive;
}

class QraVerifySharedPayload : public QraInFolder, public testing::WithParamInterface<DamageCase> {
protected:
    static std::vector<json> json_lines(const std::string& text) {
        std::vector<json> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::parse(line));
        return lines;
    }
};

TEST_P(QraVerifySharedPayload, IsOneFindingWithTheReasonThePlaceAndEveryEntry) {
    const DamageCase& c = GetParam();
    const std::string text = shared_text();
    const Bytes shared = c.damage(test_support::zstd_compress(bytes_of(text)));
    const QraImage image = shared_archive(shared).image();
    dir_.write("groups/g.qra", image.bytes);
    const std::uint64_t whole_stored = image.entries[0].comp_size;
    const std::uint64_t at = image.entries[1].offset;
    const std::uint64_t garbage_at = image.entries[2].offset;
    const std::uint64_t checked = 2 * whole_stored + 5 * shared.size() + 8;
    const std::uint64_t read = whole_stored + shared.size() + 8;
    const std::uint64_t decompressed = 10 + (c.reason.empty() ? text.size() : 0);

    std::string expected;
    if (!c.reason.empty())
        expected += fmt::format(
            "{{dir}}/groups/g.qra: error: eor/cell:0x00000002 (index position 1): Failed to "
            "recover compressed file 00000002: {} (payload at offset {}, {} bytes stored, shared "
            "by 5 entries: eor/cell:0x00000002, eor/cell:0x00000004, eor/cell:0x00000005 and 2 "
            "more)\n",
            c.reason, at, shared.size());
    expected += fmt::format(
        "{{dir}}/groups/g.qra: error: eor/cell:0x00000003 (index position 2): Failed to recover "
        "compressed file 00000003: Unknown frame descriptor (payload at offset {}, 8 bytes "
        "stored)\n"
        "checked 1 archive (0 failed to open), 8 entries: {}, 0 warnings; {} bytes "
        "checked, {} bytes read, {} bytes decompressed\n",
        garbage_at, c.reason.empty() ? "1 error" : "6 errors", grouped(checked), grouped(read),
        grouped(decompressed));
    const test_support::ProcessResult run = qra({"verify", "{dir}/groups"});
    EXPECT_EQ(run.out, in_dir(expected));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 3);

    const std::string archive = in_dir("{dir}/groups/g.qra");
    const auto finding = [&](std::uint32_t id, std::uint32_t position, const std::string& reason,
                             std::uint64_t offset, std::uint64_t stored,
                             std::vector<std::string> keys) {
        return json{
            {"schema", 1},
            {"type", "finding"},
            {"archive", archive},
            {"archive_name", "g.qra"},
            {"archive_path", archive},
            {"severity", "error"},
            {"key", fmt::format("eor/cell:0x{:08X}", id)},
            {"namespace", "eor/cell"},
            {"id", id},
            {"id_hex", fmt::format("0x{:08X}", id)},
            {"index_position", position},
            {"text", fmt::format("Failed to recover compressed file {:08X}: {}", id, reason)},
            {"payload",
             {{"offset", offset},
              {"stored_size", stored},
              {"reason", reason},
              {"entries", keys.size()},
              {"keys", keys}}}};
    };
    std::vector<json> expected_json;
    if (!c.reason.empty())
        expected_json.push_back(
            finding(2, 1, c.reason, at, shared.size(),
                    {"eor/cell:0x00000002", "eor/cell:0x00000004", "eor/cell:0x00000005",
                     "eor/portal:0x00000001", "eor/portal:0x00000003"}));
    expected_json.push_back(
        finding(3, 2, "Unknown frame descriptor", garbage_at, 8, {"eor/cell:0x00000003"}));
    expected_json.push_back(json{{"schema", 1},
                                 {"type", "summary"},
                                 {"archives", 1},
                                 {"failed_to_open", 0},
                                 {"entries", 8},
                                 {"errors", c.reason.empty() ? 1 : 6},
                                 {"warnings", 0},
                                 {"bytes_read", checked},
                                 {"bytes_decompressed", decompressed},
                                 {"bytes_checked", checked},
                                 {"payload_bytes_read", read}});
    const test_support::ProcessResult json_run = qra({"verify", "--json", "{dir}/groups"});
    EXPECT_EQ(json_lines(json_run.out), expected_json);
    EXPECT_EQ(json_run.exit_status, 3);
}

INSTANTIATE_TEST_SUITE_P(Damage, QraVerifySharedPayload, testing::ValuesIn(kCases),
                         test_support::CaseName());

} // namespace
} // namespace quellmar::tools
