// SPDX-License-Identifier: MIT
#include "quellmar/toolkit/extracted_tree.hpp"

#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/platform/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace quellmar::toolkit {

using content::format_resource_key;
using content::parse_file_id;
using content::parse_resource_key;

using content::OwnedResourceKey;

namespace {

// Turns resource keys into relative file paths and back, and writes and reads the JSON lines of a
// manifest that describes such files. A path has one escaped folder per '/'-separated part of the
// namespace, then the id as eight hex digits. Decoding re-encodes each part and compares, so the
// two directions must change together. Manifest lines are built by hand as text but read through a
// JSON parser, with separate field readers that return an error text instead of throwing on a
// missing or mistyped field. No state is kept between calls.
constexpr std::size_t kIdDigits = 8;
// Serves both as the digit table for writing and as the accepted set for reading, so lower-case
// hex digits are refused throughout the path code.
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// '%' must stay out of this set: it introduces an escape and, alone, stands for an empty part.
// Bytes outside ASCII fall through as well, so a two-byte UTF-8 letter becomes two escapes.
bool kept_as_it_is(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.+,=@~").find(c) != std::string_view::npos;
}

bool is_id_name(std::string_view name) {
    return name.size() == kIdDigits && name.find_first_not_of(kHexDigits) == std::string_view::npos;
}

void append_escaped(std::string& out, char c) {
    // Where char is signed, a byte from 0x80 up would be negative and shifting it would give a bad
    // table index; the cast keeps both indexes within 0 to 15. A space, 0x20, gives "%20".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

void append_part(std::string& out, std::string_view part) {
    // An empty part still needs a folder name, or "a//b" would lose its middle level. A real '%'
    // is written "%25", so the lone sign cannot be mistaken for one.
    if (part.empty()) {
        out += '%';
        return;
    }
    // A part that reads as an id would be taken for a file; one that begins with '.' could be
    // "." or "..", or hide.
    const bool escape_first = part.front() == '.' || is_id_name(part);
    // Escaping only the first byte is enough: ".." becomes "%2E.", and "0E000007" becomes
    // "%30E000007", which is ten characters long and so no longer reads as an id.
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (kept_as_it_is(part[i]) && !(i == 0 && escape_first))
            out += part[i];
        else
            append_escaped(out, part[i]);
    }
}

int hex_value(char c) {
    const std::size_t at = kHexDigits.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The label part that append_part wrote as `name`, if it wrote it.
tl::expected<std::string, std::string> decoded_part(std::string_view name) {
    if (name == "%")
        return std::string();
    std::string part;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            if (!kept_as_it_is(name[i]))
                return tl::unexpected(fmt::format("the byte 0x{:02X} would have been escaped",
                                                  static_cast<unsigned char>(name[i])));
            part += name[i];
            continue;
        }
        // Both digits must lie inside the name. In "%2E" i is 0 and i + 2 is 2, below the size 3;
        // a cut-off "%2" gives -1 for both and is refused.
        const int high = i + 2 < name.size() ? hex_value(name[i + 1]) : -1;
        const int low = i + 2 < name.size() ? hex_value(name[i + 2]) : -1;
        if (high < 0 || low < 0)
            return tl::unexpected(std::string("'%' is not followed by two upper-case hex digits"));
        part += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment steps past the '%'.
        i += 2;
    }
    // The respelling check below would let "%2F" through, since append_part writes '/' in just
    // that way. Accepted here, "a%2Fb" would yield the same label as the folders "a/b".
    if (part.find('/') != std::string::npos)
        return tl::unexpected(std::string("'/' separates parts and cannot lie inside one"));
    // Only one spelling of each part is an entry path, so that two files never give one key.
    std::string respelled;
    // Refuses needless escapes, such as "%61" for "a", and missing ones, such as a bare leading
    // '.'. An empty folder name also ends here, because an empty part is written "%".
    append_part(respelled, part);
    if (respelled != name)
        return tl::unexpected(fmt::format("the part would be written {}", respelled));
    return part;
}

} // namespace

// The namespace "ui/icons" with id 7 gives "ui/icons/00000007". The namespace is not validated
// here; an empty one gives the folder "%".
std::string entry_path(std::string_view namespace_, std::uint32_t file_id) {
    std::string path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = namespace_.find('/', start);
        // For the last part slash is npos, and substr cuts the oversized length down to what
        // remains.
        append_part(path, namespace_.substr(start, slash - start));
        path += '/';
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // Padding and upper case are what is_id_name demands when the path is read back.
    fmt::format_to(std::back_inserter(path), "{:08X}", file_id);
    return path;
}

// Inverse of entry_path. The path must use '/' as its separator and be relative to the tree's
// root, because each folder in it is taken as a namespace part.
tl::expected<OwnedResourceKey, std::string> key_of_entry_path(std::string_view relative) {
    const std::size_t last_slash = relative.rfind('/');
    if (last_slash == std::string_view::npos)
        return tl::unexpected(std::string("it lies outside every namespace's folder"));
    const std::string_view name = relative.substr(last_slash + 1);
    if (!is_id_name(name))
        return tl::unexpected(
            std::string("its name is not a file id of 8 upper-case hexadecimal digits"));
    std::string label;
    std::size_t start = 0;
    // Stops once start has passed the last slash, so the file name is never decoded as a part, and
    // find always has a slash to return. For "a/b/0E000007" last_slash is 3 and start runs 0, 2,
    // 4.
    while (start <= last_slash) {
        const std::size_t slash = relative.find('/', start);
        auto part = decoded_part(relative.substr(start, slash - start));
        if (!part)
            return tl::unexpected(fmt::format("the folder {} is not a namespace part: {}",
                                              relative.substr(start, slash - start), part.error()));
        // Tests the position rather than whether label is empty, since a first part may itself be
        // empty: "%/a" must give "/a", not "a".
        if (start > 0)
            label += '/';
        label += *part;
        start = slash + 1;
    }
    // Decoding alone does not make a valid namespace. The label must be accepted as text, and the
    // bytes it yields must be accepted when read back.
    if (auto valid =
            dat::ResourceNamespace::new_(label).and_then([](const dat::ResourceNamespace& ns) {
                return dat::ResourceNamespace::from_bytes(ns.bytes());
            });
        !valid)
        return tl::unexpected(valid.error().text());
    // is_id_name has already vouched for the characters, so hex_value cannot return -1 here, and
    // eight digits fill exactly 32 bits without overflow.
    std::uint32_t id = 0;
    for (const char c : name)
        id = id * 16 + static_cast<std::uint32_t>(hex_value(c));
    return OwnedResourceKey{std::move(label), id};
}

// Text values go through append_json_string for quoting and escaping; only numbers and fixed names
// are written directly. The id appears in decimal under "file_id", so 0x0E000007 is written as
// 234881031.
std::string manifest_line(const ManifestRecord& record) {
    using platform::append_json_string;
    std::string line = "{\"key\":";
    append_json_string(line, format_resource_key(record.key.namespace_, record.key.file_id));
    line += ",\"namespace\":";
    append_json_string(line, record.key.namespace_);
    fmt::format_to(std::back_inserter(line), ",\"file_id\":{},\"file\":", record.key.file_id);
    append_json_string(line, record.file);
    fmt::format_to(std::back_inserter(line), ",\"flags\":{},\"type_id\":{},\"storage_id\":{}",
                   record.flags, record.type_id, record.storage_id);
    // Left out when zero, which parse_manifest_line restores as the default for an absent field.
    if (record.reserved != 0)
        fmt::format_to(std::back_inserter(line), ",\"reserved\":{}", record.reserved);
    // "size" is written only together with "raw", matching the reader, which requires it for raw
    // records and stores 0 for others.
    if (record.raw)
        fmt::format_to(std::back_inserter(line), ",\"raw\":true,\"size\":{}", record.size);
    line += ",\"archive\":";
    append_json_string(line, record.archive);
    line += ",\"archive_name\":";
    append_json_string(line, record.archive);
    line += ",\"archive_path\":";
    append_json_string(line, record.archive_path);
    line += '}';
    return line;
}

namespace {

template <typename Number>
tl::expected<Number, std::string> number_field(const nlohmann::json& line, const char* name,
                                               bool required) {
    const auto found = line.find(name);
    if (found == line.end()) {
        if (required)
            return tl::unexpected(fmt::format("\"{}\" is missing", name));
        return Number{0};
    }
    // Compares at 64 bits before narrowing, as 256 would otherwise turn into 0 in an 8-bit field.
    // Negative numbers and fractions, even 1.0, are not unsigned integers to the parser and are
    // refused.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > Number(~Number{0}))
        return tl::unexpected(
            fmt::format("\"{}\" must be a whole number from 0 to {}", name, Number(~Number{0})));
    return static_cast<Number>(found->get<std::uint64_t>());
}

tl::expected<std::string, std::string> text_field(const nlohmann::json& line, const char* name,
                                                  bool required) {
    const auto found = line.find(name);
    if (found == line.end()) {
        if (required)
            return tl::unexpected(fmt::format("\"{}\" is missing", name));
        return std::string();
    }
    if (!found->is_string())
        return tl::unexpected(fmt::format("\"{}\" must be a string", name));
    return found->get<std::string>();
}

// A record's "file_id": a JSON number, or a string in the forms that the command line takes
// (0x and hexadecimal digits, or decimal); none when absent.
tl::expected<std::optional<std::uint32_t>, std::string> file_id_field(const nlohmann::json& line) {
    const auto found = line.find("file_id");
    if (found == line.end())
        return std::nullopt;
    if (found->is_string()) {
        auto id = parse_file_id(found->get<std::string>());
        if (!id)
            return tl::unexpected(fmt::format("\"file_id\": {}", id.error()));
        return *id;
    }
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 0xFFFFFFFF)
        return tl::unexpected(std::string("\"file_id\" must be a whole number from 0 to "
                                          "4294967295, or a string such as \"0x0E000007\""));
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

// The record's key: "namespace" and "file_id", checked against "key" when that is given too,
// or taken from "key" where they are absent.
tl::expected<OwnedResourceKey, std::string> record_key(const nlohmann::json& line) {
    const bool has_key = line.contains("key");
    auto key_text = text_field(line, "key", false);
    if (!key_text)
        return tl::unexpected(std::move(key_text.error()));
    const bool has_namespace = line.contains("namespace");
    // Required only without "key", since the key can supply the namespace. When both are absent,
    // the error names "namespace".
    auto namespace_ = text_field(line, "namespace", !has_key);
    if (!namespace_)
        return tl::unexpected(std::move(namespace_.error()));
    if (has_namespace) {
        if (auto valid = dat::ResourceNamespace::new_(*namespace_); !valid)
            return tl::unexpected(valid.error().text());
    }
    auto file_id = file_id_field(line);
    if (!file_id)
        return tl::unexpected(std::move(file_id.error()));
    if (!has_key) {
        if (!*file_id)
            return tl::unexpected(std::string("\"file_id\" is missing"));
        return OwnedResourceKey{std::move(*namespace_), **file_id};
    }
    auto key = parse_resource_key(*key_text);
    if (!key)
        return tl::unexpected(fmt::format("\"key\": {}", key.error()));
    // An absent field counts as agreeing, so "key" can stand alone or beside either field. Only a
    // value that is present and different is a conflict.
    const bool same_namespace = !has_namespace || *namespace_ == key->namespace_;
    const bool same_id = !*file_id || **file_id == key->file_id;
    if (same_namespace && same_id)
        return std::move(*key);
    const std::string given = format_resource_key(key->namespace_, key->file_id);
    if (has_namespace && *file_id)
        return tl::unexpected(
            fmt::format("\"key\" is {}, but \"namespace\" and \"file_id\" give {}", given,
                        format_resource_key(*namespace_, **file_id)));
    if (has_namespace)
        return tl::unexpected(
            fmt::format("\"key\" is {}, but \"namespace\" is {}", given, *namespace_));
    // Reached only when "namespace" is absent, which makes same_namespace true; the mismatch must
    // then come from the id, so file_id holds a value and can be dereferenced.
    return tl::unexpected(
        fmt::format("\"key\" is {}, but \"file_id\" is 0x{:08X}", given, **file_id));
}

tl::expected<bool, std::string> flag_field(const nlohmann::json& line, const char* name) {
    const auto found = line.find(name);
    if (found == line.end())
        return false;
    if (!found->is_boolean())
        return tl::unexpected(fmt::format("\"{}\" must be true or false", name));
    return found->get<bool>();
}

} // namespace

std::string declared_namespace_line(std::string_view namespace_) {
    std::string line = "{\"type\":\"namespace\",\"namespace\":";
    platform::append_json_string(line, namespace_);
    line += '}';
    return line;
}

std::string partial_tree_line() {
    return R"({"type":"partial"})";
}

// "type" decides the kind of line before other fields are looked at: "partial" needs nothing more,
// "namespace" needs its label, and an absent or empty type means a file record.
tl::expected<ManifestLine, std::string> parse_manifest_line(std::string_view line) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested on the next line.
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return tl::unexpected(std::string("not a JSON object"));
    auto type = text_field(parsed, "type", false);
    if (!type)
        return tl::unexpected(std::move(type.error()));
    if (*type == "partial")
        return PartialTreeMark{};
    if (!type->empty() && *type != "namespace")
        return tl::unexpected(fmt::format(
            "\"type\" is {}, and only a declared namespace's line and a partial tree's mark "
            "have one",
            *type));
    if (*type == "namespace") {
        auto namespace_ = text_field(parsed, "namespace", true);
        if (!namespace_)
            return tl::unexpected(std::move(namespace_.error()));
        if (auto valid = dat::ResourceNamespace::new_(*namespace_); !valid)
            return tl::unexpected(valid.error().text());
        return DeclaredNamespace{std::move(*namespace_)};
    }
    auto key = record_key(parsed);
    if (!key)
        return tl::unexpected(std::move(key.error()));
    auto file = text_field(parsed, "file", true);
    auto flags = number_field<std::uint8_t>(parsed, "flags", false);
    auto type_id = number_field<std::uint32_t>(parsed, "type_id", false);
    auto storage_id = number_field<std::uint8_t>(parsed, "storage_id", false);
    auto reserved = number_field<std::uint16_t>(parsed, "reserved", false);
    auto archive = text_field(parsed, "archive", false);
    auto raw = flag_field(parsed, "raw");
    // A "raw" that failed to parse does not make "size" required, so the error reported is the one
    // about "raw".
    auto size = number_field<std::uint32_t>(parsed, "size", raw && *raw);
    // The fields are all read first, and the first error in this order is returned. No result may
    // be dereferenced before this loop, apart from raw, which is tested where it is used.
    for (const std::string* problem :
         {file ? nullptr : &file.error(), flags ? nullptr : &flags.error(),
          type_id ? nullptr : &type_id.error(), storage_id ? nullptr : &storage_id.error(),
          reserved ? nullptr : &reserved.error(), archive ? nullptr : &archive.error(),
          raw ? nullptr : &raw.error(), size ? nullptr : &size.error()})
        if (problem != nullptr)
            return tl::unexpected(*problem);
    if (file->empty())
        return tl::unexpected(std::string("\"file\" is empty"));
    // A "size" given without raw must still be a valid number, but its value is dropped in favour
    // of 0.
    return ManifestRecord{.key = std::move(*key),
                          .file = std::move(*file),
                          .flags = *flags,
                          .type_id = *type_id,
                          .storage_id = *storage_id,
                          .reserved = *reserved,
                          .raw = *raw,
                          .size = *raw ? *size : 0,
                          .archive = std::move(*archive)};
}

} // namespace quellmar::toolkit
