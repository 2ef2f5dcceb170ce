// SPDX-License-Identifier: MIT
#include "quellmar/test_support/case_name.hpp"
#include "quellmar/toolkit/extracted_tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <variant>

namespace quellmar::toolkit {

// The mounts, listings and fixtures that these operations run on.
using namespace content;
namespace {

// Pins down the text forms that describe an extracted tree: the path that stands for a key, and
// the lines of the manifest beside it. Paths go from entry_path to key_of_entry_path and back to
// the label and id; lines go from manifest_line, declared_namespace_line and partial_tree_line to
// parse_manifest_line, whose result is either an error or a variant that tells the kinds of line
// apart. Cases that vary only in their input sit in tables, each with a struct, a printer, a
// fixture and one test body. Written lines and error texts are compared whole, so a change of
// wording, field order or spacing fails here. The tests share no state and may run in any order.
struct LabelCase {
    const char* name;
    std::string label;
    std::string path; // of the label's id 0x0E000007
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LabelCase. Without it, a failing case would be shown as the raw bytes of the struct instead of
// its name.
void PrintTo(const LabelCase& c, std::ostream* out) {
    *out << c.name;
}

class EntryPath : public testing::TestWithParam<LabelCase> {};

// Every label gives a path inside the tree, made of names that are neither empty nor "." nor
// "..", that reads back as the same key.
TEST_P(EntryPath, StaysInsideTheTreeAndReadsBackAsTheSameKey) {
    const std::string path = entry_path(GetParam().label, 0x0E000007);
    EXPECT_EQ(path, GetParam().path);
    EXPECT_NE(path.front(), '/');
    // Walks the path part by part: for "eor/0E000007" the first round takes "eor" from 0 to the
    // slash at 3, the second takes "0E000007" from 4 to the end. The condition is <= and not <, so
    // that a path ending in a slash still gets a last round, whose empty part fails the check.
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); start <= path.size();
         start = slash + 1, slash = path.find('/', start)) {
        // For the last part slash is npos, and the huge count that results is cut by substr to
        // what is left of the path.
        const std::string part = path.substr(start, slash - start);
        EXPECT_FALSE(part.empty() || part == "." || part == "..") << part;
        // Only printable ASCII without the space passes. A byte from 0x80 up fails whether char is
        // signed or not: it is then either negative or above 0x7F.
        for (const char c : part)
            EXPECT_TRUE(c > 0x20 && c < 0x7F) << path;
        // Leaving here is necessary: npos + 1 wraps to 0, and the loop would start over at the
        // first part without end.
        if (slash == std::string::npos)
            break;
    }
    // The way back takes nothing but the path, so whatever entry_path escapes must be recoverable
    // from the text alone. The ASSERT ends the test on an error, before key is dereferenced.
    auto key = key_of_entry_path(path);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->namespace_, GetParam().label);
    EXPECT_EQ(key->file_id, 0x0E000007u);
}

// The expected paths show the escaping rule. Only the first dot of a part is escaped, which is
// enough to stop ".." from being a parent folder and ".git" from being hidden. An empty part
// becomes a lone "%", which cannot be mistaken for an escape, since those have two hex digits
// after the "%". A part of 8 upper-case hex digits gets its first digit escaped ("0E000007" to
// "%30E000007"), so that no folder looks like an entry's file; lower-case digits are no id and
// stay.
INSTANTIATE_TEST_SUITE_P(
    Labels, EntryPath,
    testing::Values(LabelCase{"Ordinary", "eor/portal", "eor/portal/0E000007"},
                    LabelCase{"OnePart", "eor", "eor/0E000007"},
                    LabelCase{"Parent", "..", "%2E./0E000007"},
                    LabelCase{"ParentInside", "a/../b", "a/%2E./b/0E000007"},
                    LabelCase{"Current", ".", "%2E/0E000007"},
                    LabelCase{"Hidden", ".git/x", "%2Egit/x/0E000007"},
                    LabelCase{"LeadingSlash", "/etc", "%/etc/0E000007"},
                    LabelCase{"EmptyParts", "a//", "a/%/%/0E000007"},
                    LabelCase{"ControlAndSpace", "a\x01 b\x7F", "a%01%20b%7F/0E000007"},
                    LabelCase{"Percent", "100%", "100%25/0E000007"},
                    LabelCase{"NotAscii", "\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9/0E000007"},
                    LabelCase{"PartThatReadsAsAnId", "eor/0E000007", "eor/%30E000007/0E000007"},
                    LabelCase{"LowerCaseHexIsNoId", "eor/0e000007", "eor/0e000007/0E000007"},
                    LabelCase{"Backslash", "a\\b", "a%5Cb/0E000007"}),
    test_support::CaseName{});

struct RejectedCase {
    const char* name;
    std::string path;
    // The complete error text, not an excerpt of it.
    std::string reason;
};

void PrintTo(const RejectedCase& c, std::ostream* out) {
    *out << c.name;
}

class NotAnEntryPath : public testing::TestWithParam<RejectedCase> {};

TEST_P(NotAnEntryPath, SaysWhy) {
    auto key = key_of_entry_path(GetParam().path);
    // The message after << is evaluated only when the assertion fails, that is when key does hold
    // a value, so reading namespace_ there is valid.
    ASSERT_FALSE(key) << key->namespace_;
    EXPECT_EQ(key.error(), GetParam().reason);
}

// One key has one path, so a spelling that entry_path would not produce is refused even if it
// decodes well: "e%6Fr" gives "eor", which needs no escape. "%00" and "%FF" are well-formed
// escapes and get past the folder check; it is the namespace check that refuses the decoded label,
// hence the different start of those reasons. The expected NUL is added as a char, because a
// literal converted to std::string ends at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Paths, NotAnEntryPath,
    testing::Values(
        RejectedCase{"AtTheRoot", "0E000007", "it lies outside every namespace's folder"},
        RejectedCase{"NameNotAnId", "eor/portal/notes.txt",
                     "its name is not a file id of 8 upper-case hexadecimal digits"},
        RejectedCase{"LowerCaseId", "eor/0e000007",
                     "its name is not a file id of 8 upper-case hexadecimal digits"},
        RejectedCase{"SecondSpelling", "e%6Fr/0E000007",
                     "the folder e%6Fr is not a namespace part: the part would be written eor"},
        RejectedCase{"LowerCaseEscape", "%2e%2e/0E000007",
                     "the folder %2e%2e is not a namespace part: '%' is not followed by two "
                     "upper-case hex digits"},
        RejectedCase{"SlashInsideAPart", "a%2Fb/0E000007",
                     "the folder a%2Fb is not a namespace part: '/' separates parts and cannot "
                     "lie inside one"},
        RejectedCase{"UnescapedSpace", "a b/0E000007",
                     "the folder a b is not a namespace part: the byte 0x20 would have been "
                     "escaped"},
        RejectedCase{"NulByte", "a%00/0E000007",
                     std::string("Invalid namespace: namespace label 'a") + '\0' +
                         "' contains a NUL byte"},
        RejectedCase{"NotUtf8", "%FF/0E000007",
                     "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 "
                     "sequence of 1 bytes from index 0"}),
    test_support::CaseName{});

TEST(Manifest, ALineReadsBackAsTheRecordItWasWrittenFrom) {
    // The label holds a control byte, a quote and a backslash, which JSON has to escape, and
    // file_id and storage_id are the largest values of their ranges. The byte 0xFF in the archive
    // names is not valid UTF-8 anywhere.
    const ManifestRecord record{.key = {"a/\x01\"\\", 0xFFFFFFFF},
                                .file = "a/%01%22%5C/FFFFFFFF",
                                .flags = 5,
                                .type_id = 0xCAFE,
                                .storage_id = 255,
                                .archive = "b\xFF.qra",
                                .archive_path = "x/b\xFF.qra"};
    const std::string line = manifest_line(record);
    // The id is written twice, as hexadecimal within "key" and as a plain number in "file_id", and
    // "archive" is repeated as "archive_name". Each 0xFF has become EF BF BD, the UTF-8 form of
    // the replacement character U+FFFD.
    EXPECT_EQ(line,
              "{\"key\":\"a/\\u0001\\\"\\\\:0xFFFFFFFF\",\"namespace\":\"a/\\u0001\\\"\\\\\","
              "\"file_id\":4294967295,\"file\":\"a/%01%22%5C/FFFFFFFF\",\"flags\":5,"
              "\"type_id\":51966,\"storage_id\":255,\"archive\":\"b\xEF\xBF\xBD.qra\","
              "\"archive_name\":\"b\xEF\xBF\xBD.qra\",\"archive_path\":\"x/b\xEF\xBF\xBD.qra\"}");
    auto parsed = parse_manifest_line(line);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(std::holds_alternative<ManifestRecord>(*parsed));
    const auto& read = std::get<ManifestRecord>(*parsed);
    // The archive fields are left out of the comparison: their invalid byte was replaced when the
    // line was written, so the original text cannot be had back from it.
    EXPECT_EQ(read.key.namespace_, record.key.namespace_);
    EXPECT_EQ(read.key.file_id, record.key.file_id);
    EXPECT_EQ(read.file, record.file);
    EXPECT_EQ(read.flags, 5);
    EXPECT_EQ(read.type_id, 0xCAFEu);
    EXPECT_EQ(read.storage_id, 255);
}

// The lines are written by the project's one JSON string rule, byte for byte as nlohmann-json
// wrote them (invalid UTF-8 replaced, controls escaped) for every text without a backspace or a
// form feed, which nlohmann writes \b and \f and the rule \u0008 and \u000c.
TEST(Manifest, ALineIsWhatNlohmannJsonWroteForAnyBytes) {
    // The seed is fixed and the output of mt19937 is laid down by the standard, so a failing round
    // comes up again on the next run.
    std::mt19937 random(34);
    const auto text = [&] {
        // Lengths run from 0 to 11, so empty texts are tried too.
        std::string bytes(random() % 12, '\0');
        for (char& c : bytes) {
            // About a third of the draws come from the control range below 0x20, the rest from all
            // byte values, which makes broken UTF-8 sequences frequent. Backspace and form feed
            // are drawn again, as the two writers spell them differently.
            do
                c = static_cast<char>(random() % 3 == 0 ? random() % 0x20 : random() % 0x100);
            while (c == '\b' || c == '\f');
        }
        return bytes;
    };
    for (int round = 0; round < 2000; ++round) {
        // The labels are arbitrary bytes and may be empty, which parse_manifest_line would refuse,
        // so the lines are only compared and not read back. raw and reserved keep their defaults;
        // set, they would add fields that the expected object does not have.
        const ManifestRecord record{.key = {text(), static_cast<std::uint32_t>(random())},
                                    .file = text(),
                                    .flags = static_cast<std::uint8_t>(random()),
                                    .archive = text(),
                                    .archive_path = text()};
        // ordered_json keeps the fields in the order given here. The plain json type sorts them by
        // name, and the texts would then differ.
        const nlohmann::ordered_json expected{
            {"key", format_resource_key(record.key.namespace_, record.key.file_id)},
            {"namespace", record.key.namespace_},
            {"file_id", record.key.file_id},
            {"file", record.file},
            {"flags", record.flags},
            {"type_id", record.type_id},
            {"storage_id", record.storage_id},
            {"archive", record.archive},
            {"archive_name", record.archive},
            {"archive_path", record.archive_path}};
        // An indent of -1 puts everything on one line, false leaves valid non-ASCII text
        // unescaped, and the replace handler writes U+FFFD where the default handler would throw
        // on invalid UTF-8.
        ASSERT_EQ(manifest_line(record),
                  expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        const nlohmann::ordered_json declared{{"type", "namespace"},
                                              {"namespace", record.key.namespace_}};
        ASSERT_EQ(declared_namespace_line(record.key.namespace_),
                  declared.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

// A raw file's record says so and gives the data's size; other records say nothing of either,
// so that a manifest stays as it was for readers that do not know them.
TEST(Manifest, ARawRecordGivesTheSizeOfItsData) {
    const ManifestRecord record{.key = {"eor/portal", 2},
                                .file = "eor/portal/00000002",
                                .flags = 1,
                                .raw = true,
                                .size = 999,
                                .archive = "a.qra"};
    const std::string line = manifest_line(record);
    // "raw" and "size" stand between "storage_id" and "archive", and an empty archive_path is
    // still written.
    EXPECT_EQ(line, "{\"key\":\"eor/portal:0x00000002\",\"namespace\":\"eor/portal\",\"file_id\":2,"
                    "\"file\":\"eor/portal/00000002\",\"flags\":1,\"type_id\":0,\"storage_id\":0,"
                    "\"raw\":true,\"size\":999,\"archive\":\"a.qra\",\"archive_name\":\"a.qra\","
                    "\"archive_path\":\"\"}");
    auto parsed = parse_manifest_line(line);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(std::holds_alternative<ManifestRecord>(*parsed));
    EXPECT_TRUE(std::get<ManifestRecord>(*parsed).raw);
    EXPECT_EQ(std::get<ManifestRecord>(*parsed).size, 999u);
    EXPECT_EQ(std::get<ManifestRecord>(*parsed).flags, 1);

    // Only raw is cleared and size stays 999, which shows that raw alone decides whether the size
    // is written. Read back, the size is therefore 0 and not 999.
    ManifestRecord plain = record;
    plain.raw = false;
    EXPECT_EQ(manifest_line(plain).find("size"), std::string::npos);
    auto plain_parsed = parse_manifest_line(manifest_line(plain));
    ASSERT_TRUE(plain_parsed) << plain_parsed.error();
    ASSERT_TRUE(std::holds_alternative<ManifestRecord>(*plain_parsed));
    EXPECT_FALSE(std::get<ManifestRecord>(*plain_parsed).raw);
    EXPECT_EQ(std::get<ManifestRecord>(*plain_parsed).size, 0u);
}

TEST(Manifest, ADeclaredNamespaceHasALineOfItsOwnKind) {
    // The literal is split because a hex escape takes in all the hex digits that follow it: in
    // "\x01empty" the "e" would become part of the escape.
    const std::string line = declared_namespace_line("eor/\x01"
                                                     "empty");
    EXPECT_EQ(line, "{\"type\":\"namespace\",\"namespace\":\"eor/\\u0001empty\"}");
    // No key or file is needed on such a line; its "type" selects the DeclaredNamespace
    // alternative.
    auto parsed = parse_manifest_line(line);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(std::holds_alternative<DeclaredNamespace>(*parsed));
    EXPECT_EQ(std::get<DeclaredNamespace>(*parsed).namespace_, "eor/\x01"
                                                               "empty");
}

// "reserved" is written only when it is not 0, so that other records read as before it
// existed, and a record without it reads as 0.
TEST(Manifest, TheReservedFieldIsWrittenOnlyWhenItIsNotZero) {
    ManifestRecord record;
    record.key = {"eor/cell", 1};
    record.file = "eor/cell/00000001";
    record.flags = 0x82;
    EXPECT_EQ(manifest_line(record),
              R"({"key":"eor/cell:0x00000001","namespace":"eor/cell","file_id":1,)"
              R"("file":"eor/cell/00000001","flags":130,"type_id":0,"storage_id":0,"archive":"",)"
              R"("archive_name":"","archive_path":""})");
    // The largest value that the field may have; 65536 is among the refused lines below.
    record.reserved = 0xFFFF;
    const std::string line = manifest_line(record);
    EXPECT_EQ(line, R"({"key":"eor/cell:0x00000001","namespace":"eor/cell","file_id":1,)"
                    R"("file":"eor/cell/00000001","flags":130,"type_id":0,"storage_id":0,)"
                    R"("reserved":65535,"archive":"","archive_name":"","archive_path":""})");
    auto parsed = parse_manifest_line(line);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(std::get<ManifestRecord>(*parsed).reserved, 0xFFFF);
    EXPECT_EQ(std::get<ManifestRecord>(*parsed).flags, 0x82);
    // The shortest record here: a namespace, an id and a file are enough, and the fields left out
    // take their defaults.
    auto without = parse_manifest_line(R"({"namespace":"a","file_id":1,"file":"x"})");
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ(std::get<ManifestRecord>(*without).reserved, 0);
}

struct KeyedLineCase {
    const char* name;
    std::string line;
    // The key expected from the line, however the line spells it.
    OwnedResourceKey key;
};

void PrintTo(const KeyedLineCase& c, std::ostream* out) {
    *out << c.name;
}

class ManifestKey : public testing::TestWithParam<KeyedLineCase> {};

// A record names its key by "namespace" and "file_id", by "key", or by both when they agree;
// an id may be written as the command line writes it.
TEST_P(ManifestKey, IsReadFromWhateverNamesIt) {
    auto parsed = parse_manifest_line(GetParam().line);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(std::holds_alternative<ManifestRecord>(*parsed));
    const ManifestRecord& record = std::get<ManifestRecord>(*parsed);
    EXPECT_EQ(record.key.namespace_, GetParam().key.namespace_);
    EXPECT_EQ(record.key.file_id, GetParam().key.file_id);
    EXPECT_EQ(record.file, "x");
}

// 234881031 is 0x0E000007 in decimal. Unlike the file names in a tree, ids in a line may have
// lower-case digits, an upper-case "0X" or fewer than 8 digits. "a:b:0x7" is split at its last
// colon, so that a namespace may itself contain colons: it gives "a:b" and 7.
INSTANTIATE_TEST_SUITE_P(
    Lines, ManifestKey,
    testing::Values(
        KeyedLineCase{"KeyAlone",
                      R"({"key":"eor/portal:0x0E000007","file":"x"})",
                      {"eor/portal", 0x0E000007}},
        KeyedLineCase{"KeyWithDecimalId",
                      R"({"key":"eor/portal:234881031","file":"x"})",
                      {"eor/portal", 0x0E000007}},
        KeyedLineCase{"HexIdString",
                      R"({"namespace":"eor/portal","file_id":"0x0E000007","file":"x"})",
                      {"eor/portal", 0x0E000007}},
        KeyedLineCase{"DecimalIdString",
                      R"({"namespace":"eor/portal","file_id":"234881031","file":"x"})",
                      {"eor/portal", 0x0E000007}},
        KeyedLineCase{
            "KeyAgreeingWithBoth",
            R"({"key":"eor/portal:0x0e000007","namespace":"eor/portal","file_id":234881031,"file":"x"})",
            {"eor/portal", 0x0E000007}},
        KeyedLineCase{"KeyGivesTheId",
                      R"({"key":"eor/portal:0x0E000007","namespace":"eor/portal","file":"x"})",
                      {"eor/portal", 0x0E000007}},
        KeyedLineCase{
            "KeyGivesTheNamespace", R"({"key":"a:b:0x7","file_id":"0X7","file":"x"})", {"a:b", 7}}),
    test_support::CaseName{});

// The mark carries nothing but its type, and parses to an alternative of its own, so a reader can
// tell it from a record without looking at any field.
TEST(Manifest, APartialTreeIsMarkedByALineOfItsOwnKind) {
    const std::string line = partial_tree_line();
    EXPECT_EQ(line, "{\"type\":\"partial\"}");
    auto parsed = parse_manifest_line(line);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(std::holds_alternative<PartialTreeMark>(*parsed));
}

struct BadLineCase {
    const char* name;
    std::string line;
    // Compared whole, including the values quoted from the line.
    std::string reason;
};

void PrintTo(const BadLineCase& c, std::ostream* out) {
    *out << c.name;
}

class BadManifestLine : public testing::TestWithParam<BadLineCase> {};

TEST_P(BadManifestLine, SaysWhy) {
    auto parsed = parse_manifest_line(GetParam().line);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().reason);
}

// Numbers are tried one step outside their range: 4294967296, 65536 and -1. An empty "key" is an
// error even where "namespace" and "file_id" would do, since a field that is present is not
// treated as absent. When names disagree, the message gives only the fields that the line has, and
// writes ids with 8 digits, so 7 is shown as 0x00000007. "raw" has to be a JSON boolean, not 1,
// and when it is true "size" is required.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadManifestLine,
    testing::Values(
        BadLineCase{"NotJson", "{\"namespace\":", "not a JSON object"},
        BadLineCase{"NotAnObject", "[1]", "not a JSON object"},
        BadLineCase{"NoNamespace", "{\"file_id\":1,\"file\":\"x\"}", "\"namespace\" is missing"},
        BadLineCase{"BadNamespace", "{\"namespace\":\"\",\"file_id\":1,\"file\":\"x\"}",
                    "Invalid namespace: namespace label cannot be empty"},
        BadLineCase{"IdTooLarge", "{\"namespace\":\"a\",\"file_id\":4294967296,\"file\":\"x\"}",
                    "\"file_id\" must be a whole number from 0 to 4294967295, or a string such as "
                    "\"0x0E000007\""},
        BadLineCase{"IdStringThatIsNoId", R"({"namespace":"a","file_id":"0x1G","file":"x"})",
                    "\"file_id\": invalid file id '0x1G': expected 0x and 1 to 8 hexadecimal "
                    "digits, or a decimal number up to 4294967295"},
        BadLineCase{"KeyThatIsNoKey", R"({"key":"eor/portal","file":"x"})",
                    "\"key\": expected NAMESPACE:ID, such as eor/portal:0x0E000007"},
        BadLineCase{"EmptyKey", R"({"key":"","namespace":"a","file_id":1,"file":"x"})",
                    "\"key\": expected NAMESPACE:ID, such as eor/portal:0x0E000007"},
        BadLineCase{"KeyThatIsNoString", R"({"key":7,"namespace":"a","file_id":1,"file":"x"})",
                    "\"key\" must be a string"},
        BadLineCase{"KeyAndIdDisagree",
                    R"({"key":"eor/portal:0x0E000007","file_id":"0x0E000008","file":"x"})",
                    "\"key\" is eor/portal:0x0E000007, but \"file_id\" is 0x0E000008"},
        BadLineCase{"KeyAndNamespaceDisagree",
                    R"({"key":"eor/portal:0x0E000007","namespace":"eor/cell","file":"x"})",
                    "\"key\" is eor/portal:0x0E000007, but \"namespace\" is eor/cell"},
        BadLineCase{"KeyAndBothDisagree",
                    R"({"key":"eor/portal:7","namespace":"eor/portal","file_id":8,"file":"x"})",
                    "\"key\" is eor/portal:0x00000007, but \"namespace\" and \"file_id\" give "
                    "eor/portal:0x00000008"},
        BadLineCase{"NegativeFlags",
                    "{\"namespace\":\"a\",\"file_id\":1,\"file\":\"x\",\"flags\":-1}",
                    "\"flags\" must be a whole number from 0 to 255"},
        BadLineCase{"NoFile", "{\"namespace\":\"a\",\"file_id\":1}", "\"file\" is missing"},
        BadLineCase{"EmptyFile", "{\"namespace\":\"a\",\"file_id\":1,\"file\":\"\"}",
                    "\"file\" is empty"},
        BadLineCase{"RawNotTrueOrFalse",
                    "{\"namespace\":\"a\",\"file_id\":1,\"file\":\"x\",\"raw\":1,\"size\":1}",
                    "\"raw\" must be true or false"},
        BadLineCase{"ReservedTooLarge",
                    "{\"namespace\":\"a\",\"file_id\":1,\"file\":\"x\",\"reserved\":65536}",
                    "\"reserved\" must be a whole number from 0 to 65535"},
        BadLineCase{"UnknownType", "{\"type\":\"entry\",\"namespace\":\"a\"}",
                    "\"type\" is entry, and only a declared namespace's line and a partial tree's "
                    "mark have one"},
        BadLineCase{"DeclaredWithoutNamespace", "{\"type\":\"namespace\"}",
                    "\"namespace\" is missing"},
        BadLineCase{"DeclaredBadNamespace", "{\"type\":\"namespace\",\"namespace\":\"\"}",
                    "Invalid namespace: namespace label cannot be empty"},
        BadLineCase{"RawWithoutSize",
                    "{\"namespace\":\"a\",\"file_id\":1,\"file\":\"x\",\"raw\":true}",
                    "\"size\" is missing"}),
    test_support::CaseName{});

} // namespace
} // namespace quellmar::toolkit
