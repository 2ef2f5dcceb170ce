// SPDX-License-Identifier: MIT
#include "qra/progress_line.hpp"

#include <gtest/gtest.h>

namespace quellmar::tools {
namespace {

struct TextCase {
    platform::ProgressSnapshot state;
    ProgressWording wording;
    double seconds;
    const char* text;
};

// What is done of the total, the rate and the time left, the last from bytes when their total
// is known and from units otherwise; nothing is left to say about a total not yet known or
// reached.
TEST(ProgressText, ShowsTheStateRateAndTimeLeft) {
    const ProgressWording entries{.units = "entries"};
    const ProgressWording archives{.units = "archives", .bytes = "read"};
    const TextCase cases[] = {
        {{}, entries, 0.25, "0 entries, 0 entries/s"},
        {{.units_done = 2076152, .units_total = 15000000},
         entries,
         1,
         "2,076,152/15,000,000 "
         "entries, 2,076,152 "
         "entries/s, 6 s left"},
        {{.units_done = 999, .units_total = 999}, entries, 2, "999/999 entries, 500 entries/s"},
        {{.units_done = 50, .units_total = 200, .bytes_done = 3 << 20},
         archives,
         2,
         "50/200 archives, 3.0 MiB read, 1.5 MiB/s, 6 s left"},
        {{.units_done = 1, .units_total = 4, .bytes_done = 750, .bytes_total = 1000},
         archives,
         3,
         "1/4 archives, 750 B read, 250 B/s, 1 s left"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(progress_text(c.state, c.wording, c.seconds), c.text);
}

} // namespace
} // namespace quellmar::tools
