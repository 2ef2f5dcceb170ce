// SPDX-License-Identifier: MIT
#include "largest_chat_pose_table.hpp"

#include "quellmar/dat/utils.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/text_encoding.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"

#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quellmar::bench {

namespace {

// Generates the table from one random generator with a fixed seed, so every run of the same build
// measures the same bytes. Pose texts are drawn first, then the tokens that refer to them, then
// the two further texts of each pose. All draws come from that one sequence, so adding, removing
// or reordering a draw changes everything generated after it. The result is kept in a
// function-local static and handed out by reference.
constexpr std::size_t kEntries = 65535;

class TextGenerator {
public:
    // Stored bytes of a text of 3 to 80 bytes.
    std::string next() {
        // The lower bound of 3 matters to special(), which subtracts 3 for the UTF-8 mark or 2 for
        // the UTF-16 one; a shorter length would wrap around.
        const std::size_t length = pick(3, 80);
        if (pick(0, 99) == 0)
            return special(length);
        return ascii(length);
    }

    // Both bounds are inclusive, which is why callers pass size - 1 for an index.
    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
    }

private:
    std::string ascii(std::size_t length) {
        // The space stands here six times among 62 characters, so about one character in ten is a
        // space and the texts look like phrases.
        static constexpr std::string_view kAlphabet =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ      .,'!";
        std::string out;
        for (std::size_t i = 0; i < length; ++i)
            out += kAlphabet[pick(0, kAlphabet.size() - 1)];
        return out;
    }

    std::string special(std::size_t length) {
        // Values 2 and 3 both reach the default, so half of the special texts are UTF-16 and a
        // quarter falls to each other kind.
        switch (pick(0, 3)) {
        case 0: { // windows-1252 with curly quotes and accents
            std::string out = ascii(length);
            out.front() = '\x93';
            out.back() = '\x94';
            // Even at the shortest length, 3, the three replaced positions 0, 1 and 2 are
            // distinct.
            out[length / 2] = '\xE9';
            return out;
        }
        case 1: // UTF-8 behind its mark
            return "\xEF\xBB\xBF" + ascii(length - 3);
        default: { // UTF-16, either byte order, behind its mark
            const bool big_endian = pick(0, 1) == 1;
            std::u16string text;
            // Two bytes go to the mark and two to each unit: length 80 gives 39 units, length 7
            // gives 2 units and 6 bytes, and length 3 gives the mark alone.
            for (std::size_t i = 0; i < (length - 2) / 2; ++i)
                text += static_cast<char16_t>(u'a' + pick(0, 25));
            if (!text.empty())
                text.back() = u'\u263A';
            return test_support::utf16_with_bom(text, big_endian);
        }
        }
    }

    std::mt19937_64 rng_{20240611};
};

// A stored text as the table's reader decodes it: behind its 2-byte length.
std::string decoded(const std::string& stored) {
    // The length goes low byte first: 80 bytes are announced as 0x50 0x00.
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(stored.size()),
                                    static_cast<std::uint8_t>(stored.size() >> 8)};
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    platform::BinaryReader reader(bytes);
    return dat::read_pstring(reader, 2).value();
}

// Texts that stay distinct once decoded (UTF-16 in either byte order can decode alike).
std::vector<std::string> distinct_texts(TextGenerator& generator, std::size_t count) {
    // Holds the decoded forms, while the result keeps the stored ones. Repeats do occur: a UTF-8
    // text of length 3 is the same bare mark each time. They are dropped and drawn again until the
    // count is reached.
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        std::string text = generator.next();
        if (seen.insert(decoded(text)).second)
            out.push_back(std::move(text));
    }
    return out;
}

} // namespace

const std::vector<std::uint8_t>& largest_chat_pose_table() {
    static const std::vector<std::uint8_t> bytes = [] {
        TextGenerator generator;
        test_support::ChatPoseTableBuilder builder;
        const std::vector<std::string> poses = distinct_texts(generator, kEntries);
        // Each token refers to a pose picked from the list, so no reference dangles; several
        // tokens may share a pose, and a pose may have no token.
        for (std::string& token : distinct_texts(generator, kEntries))
            builder.tokens.emplace_back(std::move(token), poses[generator.pick(0, kEntries - 1)]);
        // Only the pose name has to be distinct; the other two texts may repeat. Braces evaluate
        // their elements left to right, which keeps the order of the two draws fixed.
        for (const std::string& pose : poses)
            builder.poses.push_back({pose, generator.next(), generator.next()});
        return builder.build();
    }();
    return bytes;
}

} // namespace quellmar::bench
