// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace quellmar::dat {

// How an archive's lookup walks a span to find an id: a bisection over the span's offsets
// that stops at the first entry of that id it meets. Whoever must agree with the lookup on
// which copy it returns, or whether it finds one at all in a span out of order, walks the
// span with this same object.
//   for (SpanBisection walk(count); !walk.done();)
//       if (walk.step(compare(id_at(walk.probe()), id)) == SpanBisection::found) ...
class SpanBisection {
public:
    // What the id at probe() is, against the id sought.
    enum class Probe { below, match, above };
    enum Step : bool { go_on = false, found = true };

    explicit SpanBisection(std::uint64_t count) : hi_(count), done_(count == 0) {}

    [[nodiscard]] bool done() const { return done_; }
    // The offset into the span to read next.
    [[nodiscard]] std::uint64_t probe() const { return lo_ + (hi_ - 1 - lo_) / 2; }

    // Narrows the walk by what the entry at probe() holds; `found` when it is the id sought.
    Step step(Probe probed) {
        const std::uint64_t mid = probe();
        if (probed == Probe::match)
            return found;
        if (probed == Probe::below)
            lo_ = mid + 1;
        else
            hi_ = mid;
        done_ = lo_ >= hi_;
        return go_on;
    }

    [[nodiscard]] static Probe compare(std::uint32_t probed_id, std::uint32_t id) {
        return probed_id < id ? Probe::below : probed_id == id ? Probe::match : Probe::above;
    }

private:
    std::uint64_t lo_ = 0; // the offsets [lo_, hi_) are still to be searched
    std::uint64_t hi_;
    bool done_;
};

} // namespace quellmar::dat
