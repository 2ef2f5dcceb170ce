// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/content/provenance.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::tools {

// The width of the state column: "unreachable duplicate".
inline constexpr std::size_t kListingStateWidth = 21;

// The columns of a text listing row: the namespace label padded to `label_width`, the id,
// sizes, flags, with --all the state, with --long type_id, storage_id and offset, and the
// archive's name.
struct ListingColumns {
    std::size_t label_width = 0;
    bool all = false;
    bool long_rows = false;
    bool human = false;
};

// The text rows of `qra ls`, written by hand: a listing can have millions of rows, each a
// handful of fixed-width fields. Every piece is copied in fixed blocks of 16 bytes from texts
// padded for it, and every number is written two digits at a time, so that a row costs a few
// stores per field instead of a call per piece.
class ListingRowText {
public:
    // `names`: the archives' names as rows show them, by position in mount order.
    ListingRowText(ListingColumns columns, std::span<const std::string> names);

    // The label of the namespace whose rows follow, as rows show it.
    void start_namespace(std::string_view shown_label);

    // Room that write() needs after its `at`, whatever the row of this namespace.
    [[nodiscard]] std::size_t room() const { return room_; }

    // Writes the row of `copy` of the key `file_id`, newline included, from `at`, which has
    // room() bytes; returns the end of the row. Bytes after the end may be overwritten.
    char* write(char* at, std::uint32_t file_id, const content::ArchiveCopy& copy) const;

private:
    // A text followed by at least 16 readable bytes, so that it can be copied in blocks.
    struct Piece {
        std::string bytes;
        std::size_t size = 0;
    };
    static Piece piece(std::string_view text);
    static char* put(char* at, const Piece& piece);
    char* put_size(char* at, std::uint32_t bytes) const;

    ListingColumns columns_;
    // The names followed by a newline, each at a multiple of name_stride_ in one block: rows
    // come from every archive in turn, and names held apart would each cost a cache miss.
    std::string names_;
    std::vector<std::uint32_t> name_sizes_; // newline included
    std::size_t name_stride_ = 0;
    Piece label_;                   // padded to the label column and its gap
    std::array<Piece, 4> flags_{};  // by compressed + 2 * fallback, padded with the gap
    std::array<Piece, 5> states_{}; // by CopyState, padded to the state column and its gap
    std::size_t fixed_room_ = 0;    // all but the label's
    std::size_t room_ = 0;
};

} // namespace quellmar::tools
