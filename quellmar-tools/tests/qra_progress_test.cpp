// SPDX-License-Identifier: MIT
// qra's progress line as a person sees it: the real binary with its standard error on a
// pseudo-terminal, on content that takes a few seconds to check or compare, and the bytes that
// reach the terminal read back as redraws, clears and lines of output.

#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::run_process;

const fs::path kQra = QRA_PATH;

// What reached the terminal, in order: the progress line drawn with a text, the line cleared
// (an empty text), or a line of output.
struct TerminalEvent {
    enum class Kind { redraw, clear, line } kind;
    std::string text;

    friend bool operator==(const TerminalEvent&, const TerminalEvent&) = default;
};

std::vector<TerminalEvent> events_of(const std::string& terminal) {
    std::vector<TerminalEvent> events;
    for (std::size_t at = 0; at < terminal.size();) {
        if (terminal[at] == '\r') {
            const std::size_t end = terminal.find("\033[K", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a carriage return with no erase after it";
                return events;
            }
            std::string text = terminal.substr(at + 1, end - at - 1);
            events.push_back(
                {text.empty() ? TerminalEvent::Kind::clear : TerminalEvent::Kind::redraw,
                 std::move(text)});
            at = end + 3;
        } else {
            const std::size_t end = terminal.find('\n', at);
            if (end == std::string::npos) {
                events.push_back({TerminalEvent::Kind::line, terminal.substr(at)});
                return events;
            }
            events.push_back({TerminalEvent::Kind::line, terminal.substr(at, end - at)});
            at = end + 1;
        }
    }
    return events;
}

std::vector<std::string> lines_of(const std::vector<TerminalEvent>& events) {
    std::vector<std::string> lines;
    for (const TerminalEvent& event : events)
        if (event.kind == TerminalEvent::Kind::line)
            lines.push_back(event.text);
    return lines;
}

// Every redraw and clear comes in whole lines of its own: a line of output never starts while
// the progress line is shown, and the line is drawn again after it with the same text.
void expect_output_steps_around_the_line(const std::vector<TerminalEvent>& events) {
    bool shown = false;
    std::string last_drawn;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const TerminalEvent& event = events[i];
        switch (event.kind) {
        case TerminalEvent::Kind::redraw:
            shown = true;
            last_drawn = event.text;
            break;
        case TerminalEvent::Kind::clear:
            shown = false;
            break;
        case TerminalEvent::Kind::line:
            EXPECT_FALSE(shown) << "output line " << i
                                << " shares the progress line: " << event.text;
            break;
        }
    }
}

// A payload that takes a while to decompress and is stored once: every entry of an archive
// points at it, so the content is small on disk and long to check.
struct SharedPayload {
    Bytes data;
    Bytes frame;
};

const SharedPayload& shared_payload() {
    static const SharedPayload payload = [] {
        SharedPayload made;
        made.data.resize(std::size_t{1} << 20);
        for (std::size_t i = 0; i < made.data.size(); ++i)
            made.data[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
        made.frame = test_support::zstd_compress(made.data);
        return made;
    }();
    return payload;
}

// An entry of eor/cell pointing at the shared payload, which the first such entry of its
// archive stores right after the header.
QraTestEntry shared_payload_entry(std::uint32_t id, bool stores_it) {
    const SharedPayload& payload = shared_payload();
    QraTestEntry entry{.file_id = id, .data = {}, .compressed = true};
    entry.size = static_cast<std::uint32_t>(payload.data.size());
    entry.comp_size = static_cast<std::uint32_t>(payload.frame.size());
    entry.offset = dat::QraHeader::kSize;
    entry.payload = stores_it ? payload.frame : Bytes{};
    return entry;
}

Bytes archive_of_entries(std::vector<QraTestEntry> entries) {
    return QraBuilder{.namespaces = {{.label = "eor/cell", .entries = std::move(entries)}}}.build();
}

// `entries` entries, ids from 1, all of the shared payload's data, and each with a payload of
// its own, since a check decodes a payload that entries share once: the first entry stores an
// empty skippable frame of zstd's (8 bytes that a decoder passes over) for each of the others,
// then the frame, and the entry with id i starts i - 1 skippable frames in.
Bytes archive_of_shared_payload(std::uint32_t entries) {
    constexpr std::uint32_t kSkippable = 8;
    Bytes stored;
    for (std::uint32_t id = 1; id < entries; ++id)
        stored.insert(stored.end(), {0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0});
    const Bytes& frame = shared_payload().frame;
    stored.insert(stored.end(), frame.begin(), frame.end());
    std::vector<QraTestEntry> described;
    for (std::uint32_t id = 1; id <= entries; ++id) {
        QraTestEntry entry = shared_payload_entry(id, id == 1);
        entry.offset = dat::QraHeader::kSize + std::uint64_t{kSkippable} * (id - 1);
        entry.comp_size = static_cast<std::uint32_t>(stored.size() - kSkippable * (id - 1));
        if (id == 1)
            entry.payload = stored;
        described.push_back(std::move(entry));
    }
    return archive_of_entries(std::move(described));
}

constexpr int kArchives = 8;
constexpr std::uint32_t kEntriesPerArchive = 24;

// content/: kArchives archives of the shared payload, but the fifth holds `broken` entries
// whose payload is no zstd frame, so that findings come in the middle of the check.
void write_slow_content(const test_support::TempDir& dir, std::uint32_t broken = 1) {
    for (int a = 0; a < kArchives; ++a) {
        Bytes bytes = archive_of_shared_payload(kEntriesPerArchive);
        if (a == 4) {
            std::vector<QraTestEntry> entries;
            for (std::uint32_t id = 1; id <= broken; ++id) {
                entries.push_back({.file_id = id, .data = Bytes(64, 'x'), .compressed = true});
                entries.back().payload = Bytes(16, 'x');
            }
            bytes = QraBuilder{.namespaces = {{.label = "eor/text", .entries = std::move(entries)}}}
                        .build();
        }
        dir.write(fmt::format("content/a{}.qra", a), bytes);
    }
}

// Redrawn every few milliseconds, so that even a fast machine sees several redraws of a run.
ProcessOptions on_terminal(bool stdout_too) {
    return {.env = {{"QRA_LOG", "off"}, {"QRA_PROGRESS_INTERVAL", "2"}},
            .time_limit_seconds = 600,
            .stdout_on_terminal = stdout_too,
            .stderr_on_terminal = true};
}

const std::regex kVerifyProgress(
    R"((\d+/8|0) archives, \d+(\.\d)? (B|KiB|MiB|GiB) checked, \d+(\.\d)? (B|KiB|MiB|GiB)/s(, \d+ s left)?)");

TEST(QraProgress, VerifyRedrawsSteadilyAndEndsInTheSummarysState) {
    const test_support::TempDir dir;
    write_slow_content(dir);
    const std::string content = (dir.path() / "content").string();

    const ProcessResult run =
        run_process(kQra, {"verify", "--jobs", "1", content}, on_terminal(true));
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const std::vector<TerminalEvent> events = events_of(run.terminal);
    expect_output_steps_around_the_line(events);

    // Several redraws, each a whole state, before the summary.
    std::vector<std::string> drawn;
    for (const TerminalEvent& event : events)
        if (event.kind == TerminalEvent::Kind::redraw) {
            EXPECT_TRUE(std::regex_match(event.text, kVerifyProgress)) << event.text;
            drawn.push_back(event.text);
        }
    ASSERT_GE(drawn.size(), 3u) << run.terminal;
    EXPECT_THAT(drawn.back(), testing::StartsWith("8/8 archives, "));

    // The finding, then the summary; the line was cleared for good before the summary.
    const std::vector<std::string> lines = lines_of(events);
    ASSERT_EQ(lines.size(), 2u) << run.terminal;
    EXPECT_THAT(lines[0], testing::HasSubstr("a4.qra: error: eor/text:0x00000001"));
    EXPECT_THAT(lines[1], testing::StartsWith("checked 8 archives (0 failed to open), 169 entries: "
                                              "1 error, 0 warnings;"));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3],
              (TerminalEvent{TerminalEvent::Kind::redraw, drawn.back()}));
    EXPECT_EQ(events[events.size() - 2].kind, TerminalEvent::Kind::clear);
    EXPECT_EQ(events.back(), (TerminalEvent{TerminalEvent::Kind::line, lines[1]}));
}

// digest counts the listing's entries and the bytes it digested; the list goes to standard
// output whole, and the line is gone before the run ends.
TEST(QraProgress, DigestCountsEntriesAndBytesDigested) {
    const test_support::TempDir dir;
    write_slow_content(dir, 0);
    const ProcessResult run = run_process(
        kQra, {"digest", "--jobs", "1", (dir.path() / "content").string()}, on_terminal(false));
    EXPECT_EQ(run.exit_status, 0) << run.terminal;
    EXPECT_TRUE(run.out.starts_with("qra-digest-list 1 sha256\n")) << run.out;
    // Every archive holds the same keys.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), kEntriesPerArchive + 2);
    std::vector<std::string> drawn;
    const std::vector<TerminalEvent> events = events_of(run.terminal);
    for (const TerminalEvent& event : events)
        if (event.kind == TerminalEvent::Kind::redraw)
            drawn.push_back(event.text);
    ASSERT_FALSE(drawn.empty()) << run.terminal;
    for (const std::string& text : drawn)
        EXPECT_TRUE(std::regex_match(
            text, std::regex(R"((\d+/\d+|0) entries, \d+(\.\d)? (B|KiB|MiB|GiB) digested.*)")))
            << text;
    EXPECT_THAT(drawn.back(), testing::StartsWith("168/168 entries, "));
    EXPECT_EQ(events.back().kind, TerminalEvent::Kind::clear);
}

// On a narrow terminal the line is cut one column short of its width, so that it never wraps
// and a redraw never leaves the earlier line behind.
TEST(QraProgress, FitsANarrowTerminal) {
    const test_support::TempDir dir;
    write_slow_content(dir);
    ProcessOptions options = on_terminal(false);
    options.terminal_columns = 24;
    const ProcessResult run =
        run_process(kQra, {"verify", "--jobs", "1", (dir.path() / "content").string()}, options);
    EXPECT_EQ(run.exit_status, 3);
    std::vector<std::string> drawn;
    for (const TerminalEvent& event : events_of(run.terminal))
        if (event.kind == TerminalEvent::Kind::redraw)
            drawn.push_back(event.text);
    ASSERT_FALSE(drawn.empty()) << run.terminal;
    for (const std::string& text : drawn) {
        EXPECT_EQ(text.size(), 23U) << text;
        EXPECT_TRUE(text.find("/8 archives, ") == 1 || text.starts_with("0 archives, ")) << text;
    }
}

TEST(QraProgress, IsNeverWrittenWhenStandardErrorIsNoTerminalNorWithNoProgress) {
    const test_support::TempDir dir;
    write_slow_content(dir);
    const std::string content = (dir.path() / "content").string();

    const ProcessResult piped =
        run_process(kQra, {"verify", "--jobs", "2", content}, {.env = {{"QRA_LOG", "off"}}});
    EXPECT_EQ(piped.exit_status, 3);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);

    const ProcessResult asked =
        run_process(kQra, {"verify", "--no-progress", "--jobs", "2", content}, on_terminal(true));
    EXPECT_EQ(asked.exit_status, 3);
    EXPECT_EQ(asked.terminal, piped.out);
}

// A dumb terminal cannot redraw a line, and -q asks for errors alone: neither shows the line,
// and what reaches the terminal is what a pipe takes. -j is --jobs.
TEST(QraProgress, IsNeverWrittenOnADumbTerminalNorWhenQuiet) {
    const test_support::TempDir dir;
    write_slow_content(dir);
    const std::string content = (dir.path() / "content").string();

    const ProcessResult piped =
        run_process(kQra, {"verify", "--jobs", "2", content}, {.env = {{"QRA_LOG", "off"}}});
    ASSERT_EQ(piped.exit_status, 3);
    ASSERT_EQ(piped.out.find('\r'), std::string::npos);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"dumb terminal", {"verify", "--jobs", "2", content}, {{"TERM", "dumb"}}},
        {"quiet", {"verify", "-q", "-j", "2", content}, {}},
        {"long quiet", {"verify", "--quiet", "-j2", content}, {}},
    };
    for (const Case& c : cases) {
        ProcessOptions options = on_terminal(true);
        for (const auto& [name, value] : c.env)
            options.env[name] = value;
        const ProcessResult run = run_process(kQra, c.args, options);
        EXPECT_EQ(run.exit_status, 3) << c.name;
        EXPECT_EQ(run.terminal, piped.out) << c.name;
    }
}

// A reader that goes away ends the run as it ends a Unix filter, and the progress line does
// not stay behind on the terminal: the findings of the fifth archive fill the output's buffer
// while the line is shown.
TEST(QraProgress, IsClearedWhenTheOutputsReaderGoesAway) {
    const test_support::TempDir dir;
    write_slow_content(dir, 2000);
    ProcessOptions options = on_terminal(false);
    options.close_stdout_reader = true;
    const ProcessResult run =
        run_process(kQra, {"verify", "--jobs", "1", (dir.path() / "content").string()}, options);
    EXPECT_EQ(run.signal, SIGPIPE);
    const std::vector<TerminalEvent> events = events_of(run.terminal);
    ASSERT_FALSE(events.empty()) << "the finding comes after the first redraw";
    EXPECT_EQ(events.front().kind, TerminalEvent::Kind::redraw);
    EXPECT_EQ(events.back().kind, TerminalEvent::Kind::clear);
    EXPECT_TRUE(lines_of(events).empty()) << run.terminal;
}

// A comparison of data is slow between two rows: its line shows the merged listing's entries,
// done of all those of both archives, moving as the keys are compared, while the rows go to a
// file. a.qra holds ids 1..1500, every 25th of the shared payload, and shadows b.qra's copies
// of those 60, each compared with its winner.
TEST(QraProgress, ConflictsWithContentShowsTheListingsEntriesAsTheyAreCompared) {
    const test_support::TempDir dir;
    std::vector<QraTestEntry> winners;
    std::vector<QraTestEntry> hidden;
    for (std::uint32_t id = 1; id <= 1500; ++id)
        if (id % 25 == 1) {
            winners.push_back(shared_payload_entry(id, id == 1));
            hidden.push_back(shared_payload_entry(id, id == 1));
        } else {
            winners.push_back({.file_id = id, .data = Bytes(8, 'x')});
        }
    dir.write("content/a.qra", archive_of_entries(std::move(winners)));
    dir.write("content/b.qra", archive_of_entries(std::move(hidden)));
    const fs::path rows = dir.write("rows.txt", Bytes{});

    ProcessOptions options = on_terminal(false);
    options.stdout_file = rows;
    const ProcessResult run =
        run_process(kQra, {"conflicts", "--content", (dir.path() / "content").string()}, options);
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<TerminalEvent> events = events_of(run.terminal);
    EXPECT_TRUE(lines_of(events).empty()) << run.terminal;
    std::vector<std::string> drawn;
    // Before the listing knows its total, the line counts without one.
    const std::regex progress(
        R"((?:(\d+|1,\d{3})/1,560|0) entries, [\d,]+ entries/s(, \d+ s left)?)");
    bool midway = false;
    for (const TerminalEvent& event : events)
        if (event.kind == TerminalEvent::Kind::redraw) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(event.text, match, progress)) << event.text;
            std::string digits = match.empty() || !match[1].matched ? "0" : match[1].str();
            std::erase(digits, ',');
            const int done = std::stoi(digits);
            midway = midway || (done > 0 && done < 1560);
            drawn.push_back(event.text);
        }
    ASSERT_GE(drawn.size(), 3u) << run.terminal;
    EXPECT_TRUE(midway) << run.terminal;
    EXPECT_THAT(drawn.back(), testing::StartsWith("1,560/1,560 entries, "));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, TerminalEvent::Kind::clear);
}

} // namespace
} // namespace quellmar::tools
