// SPDX-License-Identifier: MIT
#include "quellmar/dat/utils.hpp"

#include "read/pstring_encoding.hpp"

namespace quellmar::dat {

tl::expected<std::string, platform::BinReadError> read_pstring(platform::BinaryReader& reader,
                                                               std::size_t width) {
    // The text is decoded here, while the bytes it views in the reader's buffer are still at hand;
    // a read error passes through undecoded.
    return read_pstring_encoded(reader, width).map([](const EncodedPString& encoded) {
        return platform::decode_text(encoded.encoding, encoded.text);
    });
}

} // namespace quellmar::dat
