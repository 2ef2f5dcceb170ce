// SPDX-License-Identifier: MIT
#pragma once

#include "common/output_sink.hpp"
#include "qra/text.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/resource_namespace.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quellmar::tools {

// An observer of a merged listing (content::ListingObserver, toolkit::ConflictObserver) that
// tells of the listing's warnings as qra's verbs do: a span out of order is logged, an index that
// cannot be read is reported and fails the run. The derived observer fills shown_ with each
// archive's path as messages show it.
template <typename Observer> class TellsListingWarnings : public Observer {
public:
    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& ns,
                           std::uint32_t position) override {
        warn_span_out_of_order(shown_[archive], ns, position);
    }

    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& ns,
                           const dat::DatError& error) override {
        failed_ = true;
        report_index_read_failure(out_, shown_[archive], ns, error);
    }

    [[nodiscard]] bool failed() const { return failed_; }

protected:
    explicit TellsListingWarnings(OutputSink& out) : out_(out) {}

    OutputSink& out_;
    std::vector<std::string> shown_; // the archives' paths, display form
    bool failed_ = false;
};

} // namespace quellmar::tools
