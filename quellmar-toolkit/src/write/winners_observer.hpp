// SPDX-License-Identifier: MIT
#pragma once

#include "listing/merged_listing_or_throw.hpp"
#include "quellmar/content/listing_observer.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/platform/error_chain.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quellmar::toolkit {

// What a writer that takes the winners of a merged listing (extract, repack) does with the
// listing's warnings: a span out of order changes nothing that it writes, and the first index
// that cannot be read is the run's failure.
class WinnersObserver : public content::ListingObserver {
public:
    std::optional<platform::ErrorChain> failure;

    void span_out_of_order(std::size_t, const dat::ResourceNamespace&, std::uint32_t) override {}
    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        if (!failure)
            failure = content::index_read_error(archives_[archive], namespace_, error);
    }

protected:
    explicit WinnersObserver(std::span<const content::MountedArchive> archives)
        : archives_(archives) {}

    std::span<const content::MountedArchive> archives_;
};

} // namespace quellmar::toolkit
