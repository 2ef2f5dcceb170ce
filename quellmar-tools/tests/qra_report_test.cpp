// SPDX-License-Identifier: MIT
// qra report end to end: the data embedded in the page agrees with what conflicts, ls --all and
// diff count on randomly layered content; hostile names stay text; a failed write leaves no
// half page; and the page, opened in a real browser, shows the content and filters on a click.

#include "qra_in_folder.hpp"
#include "quellmar/test_support/process_runner.hpp"
#include "quellmar/test_support/qra_builder.hpp"
#include "quellmar/test_support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace quellmar::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::file_text;
using test_support::names_in;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::QraBuilder;
using test_support::QraTestEntry;
using test_support::QraTestNamespace;

// The literal opening tag that embedded_data searches for. The attributes must stand in the page
// in just this order and spacing, or the data is not found.
constexpr std::string_view kDataOpen = R"(<script type="application/json" id="report-data">)";

// Counts the places where the text starts, overlapping ones included, because each search resumes
// one character after the last match: "aa" is found twice in "aaa".
std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + 1))
        ++found;
    return found;
}

// The page's data: the one JSON object of its application/json script element.
json embedded_data(const std::string& page) {
    const std::size_t open = page.find(kDataOpen);
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and a
    // null json goes back to the caller.
    EXPECT_NE(open, std::string::npos);
    if (open == std::string::npos)
        return {};
    const std::size_t start = open + kDataOpen.size();
    // The first closing tag after the data ends it, as it does for an HTML parser. A name that
    // reached the data with a raw "</script>" in it would cut the JSON short, and the parse would
    // throw.
    const std::size_t end = page.find("</script>", start);
    EXPECT_NE(end, std::string::npos);
    return json::parse(page.substr(start, end - start));
}

// The rows of one of the data's tables ({"fields": [...], "rows": [[...], ...]}) as objects.
std::vector<json> table_rows(const json& table) {
    // Values are paired with field names by position, so tests can ask for a column by name
    // whatever the order of the columns. Each row needs a value for every field, since values[i]
    // is read without a check.
    std::vector<json> rows;
    for (const json& values : table["rows"]) {
        json row = json::object();
        for (std::size_t i = 0; i < table["fields"].size(); ++i)
            row[table["fields"][i].get<std::string>()] = values[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// Parses output that holds one JSON document on each line and passes over empty lines. The order
// of lines is kept, which callers rely on: they take the summary from the last element.
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(json::parse(line));
    return lines;
}

// A few archives whose spans overlap at random: ids from a small range, so that most keys are
// held by several archives; some copies compressed, some fallback copies, some of another size
// or type_id than their neighbours'.
std::vector<std::pair<std::string, Bytes>> layered_content(std::mt19937& random,
                                                           std::size_t archives) {
    const std::vector<std::string> labels = {"eor/cell", "eor/portal", "eor/sound"};
    std::vector<std::pair<std::string, Bytes>> built;
    // All choices are drawn from the caller's generator, so the content follows from the seed and
    // from what was drawn before. Adding or moving a draw changes all the content that comes after
    // it.
    for (std::size_t a = 0; a < archives; ++a) {
        QraBuilder builder;
        for (const std::string& label : labels) {
            // One time in four the archive leaves this namespace out, so archives also differ in
            // which namespaces they have.
            if (random() % 4 == 0)
                continue;
            QraTestNamespace ns{.label = label};
            // Each archive takes about a third of the same 24 ids, roughly 8 for each namespace.
            // That small range is what makes the same key turn up in several archives.
            for (std::uint32_t id = 1; id <= 24; ++id) {
                if (random() % 3 != 0)
                    continue;
                // The length is 1 to 20 bytes, or one time in five 1 to 400. It is never zero, and
                // the long entries keep byte totals from simply following the number of copies.
                const std::size_t length = 1 + random() % (random() % 5 == 0 ? 400 : 20);
                // The data is one letter repeated, chosen by the archive's position: 'a' for
                // layer00, 'b' for layer01. Two archives of one folder therefore never hold equal
                // data for a key, while layer00 of an old and a new folder both use 'a'.
                ns.entries.push_back({.file_id = id,
                                      .data = Bytes(length, static_cast<std::uint8_t>('a' + a)),
                                      .compressed = random() % 3 == 0,
                                      .fallback = random() % 7 == 0,
                                      .type_id = random() % 9 == 0 ? 7U : 0U});
            }
            builder.namespaces.push_back(std::move(ns));
        }
        // All three labels are left out one time in 64. The archive then gets a single entry of
        // its own, because the mount skips an archive without namespaces and the set would be one
        // layer short.
        if (builder.namespaces.empty())
            builder.namespaces.push_back(
                {.label = "eor/text", .entries = {{.file_id = 1, .data = bytes_of("only")}}});
        // The two-digit number keeps the order of names the same as the order of building for up
        // to 100 archives.
        built.emplace_back(fmt::format("layer{:02}.qra", a), builder.build());
    }
    return built;
}

// Adds the report verb to the folder fixture. Arguments may say {dir} for the test's temporary
// folder; in_dir does the same for expected messages, and at gives the path of a file in it.
class QraReport : public QraInFolder {
protected:
    // Runs with the fixture's usual options. A test that needs another environment, user or file
    // size limit calls qra itself and passes "report" as the first argument.
    ProcessResult report(std::vector<std::string> args) const {
        std::vector<std::string> full = {"report"};
        full.insert(full.end(), args.begin(), args.end());
        return qra(full);
    }

    std::string page(const fs::path& path) const { return file_text(path); }

    // Writes each archive into a subfolder of the test's folder, so that one test can hold several
    // contents side by side, such as old1 and new1.
    void write_content(std::string_view folder,
                       const std::vector<std::pair<std::string, Bytes>>& archives) {
        for (const auto& [name, bytes] : archives)
            dir_.write(std::string(folder) + "/" + name, bytes);
    }
};

// What ls --all says of each archive and namespace, computed the way the report counts it.
struct Expected {
    std::map<std::string, json> archives; // by name
    // By namespace label, with the same set of counters as the archives, of which only some are
    // filled in here.
    std::map<std::string, json> namespaces;
    // Keyed by the archive that serves a key and one that holds it without serving it, in that
    // order. The value is the number of such keys and the stored bytes of the second archive's
    // copies of them.
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> pairs;
    // Totals over the whole content. stored_bytes adds the stored size of every copy, served_bytes
    // that of the winning copies alone, and served_size adds the winners' size field instead of
    // their stored size.
    std::uint64_t keys_served = 0, copies = 0, copies_hidden = 0, fallback_in_use = 0,
                  stored_bytes = 0, served_bytes = 0, served_size = 0;
};

// Recounts the report's figures from the listing alone. It first groups the rows by key, then goes
// over each key twice: once to learn who holds and who wins it, and once to count. For example,
// layer00 holds a key in 10 bytes and layer02 wins it with 30. Then layer02 gets one won key and
// 30 served bytes, layer00 one hidden copy and one lost key, and the pair (layer02, layer00) gets
// one key and 10 bytes.
Expected expected_from_listing(const std::vector<json>& rows) {
    Expected e;
    // The rows of one key come together, in mount order.
    std::map<std::string, std::vector<json>> keys;
    // The keys in the order of their first rows, since the map sorts them by text.
    std::vector<std::string> order;
    for (const json& row : rows) {
        // A row with a type field is not a copy of a key and has no part in the counts.
        if (row.contains("type"))
            continue;
        const std::string key = row["key"];
        if (!keys.contains(key))
            order.push_back(key);
        keys[key].push_back(row);
    }
    // Every counter has to start as the number 0. A field that was never set would be null, and
    // reading it with get would throw; it would also not equal the 0 that the report gives.
    const auto zero = [] {
        return json{{"copies", 0},       {"stored_bytes", 0},  {"served_keys", 0},
                    {"served_bytes", 0}, {"hidden_copies", 0}, {"alone", 0},
                    {"won", 0},          {"lost", 0},          {"fallback_in_use", 0},
                    {"keys_served", 0},  {"copies_hidden", 0}};
    };
    for (const std::string& key : order) {
        const std::vector<json>& copies = keys[key];
        std::string winner;
        // A set, so that an archive counts as one holder of the key however many copies of it it
        // has.
        std::set<std::string> holders;
        // This pass must finish before the counting starts: whether the winner holds the key alone
        // is known only when all copies have been seen.
        for (const json& copy : copies) {
            holders.insert(copy["archive_name"].get<std::string>());
            if (copy["state"] == "wins")
                winner = copy["archive_name"];
        }
        // The namespace is part of what makes a key, so the first copy speaks for all of them.
        const std::string ns = copies.front()["namespace"];
        if (!e.namespaces.contains(ns))
            e.namespaces[ns] = zero();
        json& n = e.namespaces[ns];
        for (const json& copy : copies) {
            const std::string name = copy["archive_name"];
            if (!e.archives.contains(name))
                e.archives[name] = zero();
            json& a = e.archives[name];
            const std::uint64_t stored = copy["stored_size"];
            // Read, add and write back, because += on a json value appends to an array and does
            // not add numbers.
            a["copies"] = a["copies"].get<std::uint64_t>() + 1;
            a["stored_bytes"] = a["stored_bytes"].get<std::uint64_t>() + stored;
            n["stored_bytes"] = n["stored_bytes"].get<std::uint64_t>() + stored;
            ++e.copies;
            e.stored_bytes += stored;
            if (copy["state"] == "wins") {
                a["served_keys"] = a["served_keys"].get<std::uint64_t>() + 1;
                a["served_bytes"] = a["served_bytes"].get<std::uint64_t>() + stored;
                // A served key is either alone, when no other archive holds it, or won. The two
                // counters therefore add up to served_keys for each archive.
                a[holders.size() == 1 ? "alone" : "won"] =
                    a[holders.size() == 1 ? "alone" : "won"].get<std::uint64_t>() + 1;
                n["keys_served"] = n["keys_served"].get<std::uint64_t>() + 1;
                ++e.keys_served;
                e.served_bytes += stored;
                e.served_size += copy["size"].get<std::uint64_t>();
                if (copy["fallback"].get<bool>()) {
                    ++e.fallback_in_use;
                    a["fallback_in_use"] = a["fallback_in_use"].get<std::uint64_t>() + 1;
                    n["fallback_in_use"] = n["fallback_in_use"].get<std::uint64_t>() + 1;
                }
            } else {
                // Every copy that does not win is hidden, also one that lies in the winner's own
                // archive. Such a copy adds to hidden_copies but not to the lost keys counted
                // below.
                a["hidden_copies"] = a["hidden_copies"].get<std::uint64_t>() + 1;
                n["copies_hidden"] = n["copies_hidden"].get<std::uint64_t>() + 1;
                ++e.copies_hidden;
            }
        }
        // Lost keys and pairs are counted by archive, not by copy: a holder loses the key once,
        // while the bytes of all its copies of it are added to the pair. A key without a winner
        // makes no pair.
        for (const std::string& holder : holders)
            if (holder != winner && !winner.empty()) {
                e.archives[holder]["lost"] = e.archives[holder]["lost"].get<std::uint64_t>() + 1;
                // A pair seen for the first time starts at zero keys and zero bytes, as operator[]
                // makes it.
                auto& pair = e.pairs[{winner, holder}];
                ++pair.first;
                for (const json& copy : copies)
                    if (copy["archive_name"] == holder)
                        pair.second += copy["stored_size"].get<std::uint64_t>();
            }
    }
    return e;
}

// On content layered at random, every count and byte total of the page's data is what
// conflicts --json, ls --all --json and diff --json say.
TEST_F(QraReport, EmbeddedDataAgreesWithConflictsLsAndDiffOnRandomLayers) {
    // Each seed gets folders and pages named after it, so the runs share nothing but the test's
    // folder. A failed ASSERT ends the test, and the seeds that follow are not run.
    for (const unsigned seed : {1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const std::string old_folder = fmt::format("old{}", seed);
        const std::string new_folder = fmt::format("new{}", seed);
        // Seeds 1 to 4 give 3, 4, 5 and 2 archives in the old folder and 4, 5, 2 and 3 in the new
        // one, so each comparison also has archives that exist on one side only. The old content
        // must be drawn first, as both come from one generator.
        write_content(old_folder, layered_content(random, 2 + seed % 4));
        write_content(new_folder, layered_content(random, 2 + (seed + 1) % 4));
        const std::string content = "{dir}/" + old_folder;
        const fs::path target = at(fmt::format("r{}.html", seed));
        const ProcessResult result =
            report({content, "-o", target.string(), "--json", "--top", "1000"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const json data = embedded_data(page(target));
        EXPECT_EQ(json::parse(result.out), data) << "--json writes what the page holds";
        EXPECT_EQ(data["schema"], 1);
        EXPECT_EQ(data["kind"], "layers");

        const std::vector<json> conflicts = json_lines(qra({"conflicts", content, "--json"}).out);
        // The summary is the last line, and back() on an empty list is undefined, so the test must
        // stop here if nothing was printed.
        ASSERT_FALSE(conflicts.empty());
        const json& conflict_summary = conflicts.back();
        EXPECT_EQ(data["summary"]["conflict_keys"], conflict_summary["keys"]);
        EXPECT_EQ(data["summary"]["conflict_hidden_copies"], conflict_summary["hidden_copies"]);

        const Expected e =
            expected_from_listing(json_lines(qra({"ls", "--all", content, "--json"}).out));
        const json& s = data["summary"];
        EXPECT_EQ(s["keys_served"], e.keys_served);
        EXPECT_EQ(s["copies"], e.copies);
        EXPECT_EQ(s["copies_hidden"], e.copies_hidden);
        EXPECT_EQ(s["fallback_in_use"], e.fallback_in_use);
        EXPECT_EQ(s["stored_bytes"], e.stored_bytes);
        EXPECT_EQ(s["served_bytes"], e.served_bytes);
        EXPECT_EQ(s["served_size"], e.served_size);
        const std::vector<json> archives = table_rows(data["archives"]);
        const std::vector<json> cells = table_rows(data["cells"]);
        // With equal numbers, and each name looked up with at(), which throws for an unknown one,
        // the archives are matched by name. Their order in the page need not be that of the map.
        ASSERT_EQ(archives.size(), e.archives.size());
        std::uint64_t dead = 0;
        for (std::size_t i = 0; i < archives.size(); ++i) {
            const json& a = archives[i];
            SCOPED_TRACE(a["name"].get<std::string>());
            const json& x = e.archives.at(a["name"]);
            EXPECT_EQ(a["copies"], x["copies"]);
            EXPECT_EQ(a["stored_bytes"], x["stored_bytes"]);
            EXPECT_EQ(a["served_keys"], x["served_keys"]);
            EXPECT_EQ(a["served_bytes"], x["served_bytes"]);
            EXPECT_EQ(a["hidden_copies"], x["hidden_copies"]);
            EXPECT_EQ(a["alone_keys"], x["alone"]);
            EXPECT_EQ(a["won_keys"], x["won"]);
            EXPECT_EQ(a["lost_keys"], x["lost"]);
            EXPECT_EQ(a["fallback_in_use"], x["fallback_in_use"]);
            // An archive is dead weight just when it serves no key at all, however many copies it
            // holds.
            EXPECT_EQ(a["dead_weight"], x["served_keys"] == 0);
            dead += x["served_keys"] == 0 ? 1U : 0U;
            // The cells split an archive's figures into parts and name the archive by its row
            // number in the archives table. Added up again, they must give the copies and bytes
            // that the archive's own row shows.
            std::uint64_t cell_bytes = 0;
            std::uint64_t cell_copies = 0;
            for (const json& cell : cells)
                if (cell["archive"] == i) {
                    cell_bytes += cell["stored_bytes"].get<std::uint64_t>();
                    cell_copies += cell["copies"].get<std::uint64_t>();
                }
            EXPECT_EQ(cell_bytes, a["stored_bytes"]);
            EXPECT_EQ(cell_copies, a["copies"]);
        }
        EXPECT_EQ(s["dead_weight_archives"], dead);
        for (const json& n : data["namespaces"]) {
            const json& x = e.namespaces.at(n["namespace"]);
            EXPECT_EQ(n["keys_served"], x["keys_served"]);
            EXPECT_EQ(n["copies_hidden"], x["copies_hidden"]);
            EXPECT_EQ(n["stored_bytes"], x["stored_bytes"]);
            EXPECT_EQ(n["fallback_in_use"], x["fallback_in_use"]);
        }
        // The list must be whole as well as counted right. Five archives make at most 5 * 4 = 20
        // ordered pairs, far below the 1000 given with --top.
        ASSERT_EQ(data["pairs"].size(), e.pairs.size());
        EXPECT_EQ(data["pairs_total"], e.pairs.size());
        for (const json& p : data["pairs"]) {
            // hider and hidden are row numbers in the archives table, so they are turned into
            // names before the lookup.
            const std::string hider = archives[p["hider"].get<std::size_t>()]["name"];
            const std::string hidden = archives[p["hidden"].get<std::size_t>()]["name"];
            const auto& x = e.pairs.at({hider, hidden});
            EXPECT_EQ(p["keys"], x.first);
            EXPECT_EQ(p["bytes"], x.second);
        }

        // The comparison, against diff --json's summary and rows.
        const fs::path compared = at(fmt::format("d{}.html", seed));
        // The same old content is used again, now as the first of two paths, which turns the page
        // from layers into a comparison.
        const ProcessResult diff_report =
            report({content, "{dir}/" + new_folder, "-o", compared.string(), "--json"});
        ASSERT_EQ(diff_report.exit_status, 0) << diff_report.err;
        const json d = embedded_data(page(compared));
        EXPECT_EQ(json::parse(diff_report.out), d);
        EXPECT_EQ(d["kind"], "diff");
        const std::vector<json> diff =
            json_lines(qra({"diff", content, "{dir}/" + new_folder, "--json"}).out);
        ASSERT_FALSE(diff.empty());
        // How many keys diff lists for each kind of change. A kind that never occurs reads as 0
        // below, because operator[] adds it.
        std::map<std::string, std::uint64_t> rows;
        // Per archive (the new copy's; a removed key's old one), namespace and kind of change:
        // the keys and their stored bytes.
        std::map<std::tuple<std::string, std::string, std::string>,
                 std::pair<std::uint64_t, std::uint64_t>>
            cells_of_diff;
        for (const json& line : diff)
            if (!line.contains("type") || line["type"] != "summary") {
                const std::string change = line["change"];
                ++rows[change];
                const json& copy = change == "removed" ? line["old"] : line["new"];
                auto& cell = cells_of_diff[{copy["archive_name"].get<std::string>(),
                                            line["namespace"].get<std::string>(), change}];
                ++cell.first;
                cell.second += copy["stored_size"].get<std::uint64_t>();
            }
        // The same table built from the page. A row there carries all four kinds, while diff's
        // side has an entry only for changes that occur, so kinds with no keys are left out or the
        // maps could not be equal.
        std::map<std::tuple<std::string, std::string, std::string>,
                 std::pair<std::uint64_t, std::uint64_t>>
            cells_of_report;
        for (const json& r : d["rows"])
            for (const char* kind : {"added", "removed", "changed", "moved"})
                if (r[kind]["keys"].get<std::uint64_t>() > 0)
                    cells_of_report[{r["archive"].get<std::string>(),
                                     r["namespace"].get<std::string>(), kind}] = {
                        r[kind]["keys"].get<std::uint64_t>(),
                        r[kind]["bytes"].get<std::uint64_t>()};
        EXPECT_EQ(cells_of_report, cells_of_diff);
        const json& diff_summary = diff.back();
        // Keeps the comparison from passing on nothing: if old and new had no differences, all the
        // checks above would hold with zeros.
        std::uint64_t row_keys = 0;
        // For each kind, three figures of the page must agree with diff: its summary, its totals,
        // and the sum over its rows.
        for (const char* kind : {"added", "removed", "changed", "moved"}) {
            SCOPED_TRACE(kind);
            EXPECT_EQ(d["summary"][kind], diff_summary[kind]);
            EXPECT_EQ(d["totals"][kind]["keys"], rows[kind]);
            std::uint64_t in_rows = 0;
            for (const json& r : d["rows"])
                in_rows += r[kind]["keys"].get<std::uint64_t>();
            EXPECT_EQ(in_rows, rows[kind]);
            row_keys += in_rows;
        }
        // Unchanged keys are in none of the rows counted here, so the two summaries are all there
        // is to compare.
        EXPECT_EQ(d["summary"]["unchanged"], diff_summary["unchanged"]);
        EXPECT_GT(row_keys, 0U);
    }
}

// Names and labels that would end the script element, open markup, or are no UTF-8 at all come
// back from the page's data as the text they are, escaped where they are not text.
TEST_F(QraReport, HostileNamesAndLabelsStayText) {
    // The labels try the data element in different ways: a closing tag, HTML's special characters
    // with the line separator U+2028, and a tab, which is a control character. "tab\there" is a
    // tab followed by "here".
    const std::string label = "</script><i>x";
    QraBuilder hostile{
        .namespaces = {
            {.label = label, .entries = {{.file_id = 1, .data = bytes_of("one")}}},
            {.label = "a&b>\"c\u2028", .entries = {{.file_id = 2, .data = bytes_of("two")}}},
            {.label = "tab\there", .entries = {{.file_id = 3, .data = bytes_of("3")}}}}};
    // A file name cannot hold a slash, so closing tags are tried in labels only, and file names
    // bring quotes, an opening tag, a control byte and a byte that is not valid UTF-8. All three
    // archives hold the same keys, yet each must be listed.
    dir_.write("content/q\"uote'<b>.qra", hostile.build());
    dir_.write("content/ctl\x01.qra", hostile.build());
    dir_.write("content/bad\xff.qra", hostile.build());
    const ProcessResult result = report({"{dir}/content", "-o", "{dir}/r.html"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string html = page(at("r.html"));
    // Nothing may be fetched, and only the page's own scripts, by their hashes, may run.
    EXPECT_THAT(html, testing::HasSubstr(
                          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                          "&#39;none&#39;; script-src &#39;sha256-"));
    EXPECT_THAT(html, testing::Not(testing::HasSubstr("unsafe")));
    // The data element, the layout and the page's own script: no name ends one early.
    EXPECT_EQ(occurrences(html, "</script>"), 3U);
    EXPECT_EQ(occurrences(html, "<script"), 3U);
    EXPECT_EQ(occurrences(html, "<i>"), 0U);
    const json data = embedded_data(html);
    std::set<std::string> names;
    for (const json& a : table_rows(data["archives"]))
        names.insert(a["name"]);
    // Text comes back unchanged, quotes and angle brackets included. The bytes 0xFF and 0x01 come
    // back as a backslash, an x and two upper-case hex digits, four plain characters each.
    EXPECT_EQ(names, (std::set<std::string>{"bad\\xFF.qra", "ctl\\x01.qra", "q\"uote'<b>.qra"}));
    std::set<std::string> labels;
    for (const json& n : data["namespaces"])
        labels.insert(n["namespace"]);
    EXPECT_EQ(labels, (std::set<std::string>{label, "a&b>\"c\u2028", "tab\\x09here"}));
}

// The page is written through the output policy: a target that is a mounted archive is
// refused before anything is read, a page that cannot be written leaves the file there as it
// was with no temporary beside it, and a run that fails makes no page at all.
TEST_F(QraReport, AFailedWriteLeavesNoHalfReport) {
    dir_.write("content/a.qra",
               QraBuilder{.namespaces = {{.label = "eor/cell",
                                          .entries = {{.file_id = 1, .data = bytes_of("one")}}}}}
                   .build());
    // Kept to show that the refusal below left the archive's bytes alone.
    const std::string archive = file_text(at("content/a.qra"));
    const ProcessResult onto_input = report({"{dir}/content", "-o", "{dir}/content/a.qra"});
    EXPECT_EQ(onto_input.exit_status, 1);
    EXPECT_EQ(onto_input.out, "");
    EXPECT_EQ(onto_input.err, in_dir("Error: refusing to write {dir}/content/a.qra: it is the "
                                     "mounted archive {dir}/content/a.qra\n"));
    EXPECT_EQ(file_text(at("content/a.qra")), archive);

    // The run below is made as another user, who must be able to enter the test's folder to reach
    // the content and the target.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directory(at("out"));
    // Anyone may create files in this folder, so the refusal can come only from the read-only file
    // in it, and a temporary could be left behind if the writer made one.
    fs::permissions(at("out"), fs::perms::all);
    const fs::path locked = dir_.write("out/r.html", bytes_of("kept"));
    fs::permissions(locked, fs::perms(0444));
    // Root is not held back by permission bits. Without this option the write would succeed when
    // the tests run as root.
    ProcessOptions unprivileged = options();
    unprivileged.unprivileged = true;
    const ProcessResult refused =
        qra({"report", "{dir}/content", "-o", "{dir}/out/r.html"}, unprivileged);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, in_dir("Error: failed to create {dir}/out/r.html: Permission denied "
                                  "(os error 13)\n"));
    EXPECT_EQ(file_text(locked), "kept");
    // Comparing the whole set of names catches a leftover temporary under any name.
    EXPECT_EQ(names_in(at("out")), std::set<std::string>{"r.html"});

    // Too little room for the page: the write fails part way, and nothing of it stays.
    ProcessOptions small = options();
    // The limit of 4096 bytes is less than the page needs, so the file can be created but not
    // completed. This reaches the failure in writing, where the case above reached the one in
    // creating.
    small.file_size_limit = 4096;
    const ProcessResult cut = qra({"report", "{dir}/content", "-o", "{dir}/out/cut.html"}, small);
    EXPECT_EQ(cut.exit_status, 1);
    // Only the start of the message is compared; what follows is the reason for the failed write.
    EXPECT_THAT(cut.err, testing::StartsWith(in_dir("Error: failed to write {dir}/out/cut.html")));
    EXPECT_EQ(names_in(at("out")), std::set<std::string>{"r.html"});

    // Here the content cannot be read at all, and the target must not appear, not even as an empty
    // file.
    const ProcessResult missing = report({"{dir}/missing", "-o", "{dir}/out/m.html"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(names_in(at("out")), std::set<std::string>{"r.html"});
}

// With --verify, the page's findings hold what verify finds, counted as verify counts them.
TEST_F(QraReport, VerifyAddsVerifysFindings) {
    // The second entry is damaged on purpose: its payload "junk" is marked as compressed and said
    // to have size 9, which it does not unpack to. The first entry is sound.
    dir_.write("content/a.qra",
               QraBuilder{.namespaces = {{.label = "eor/cell",
                                          .entries = {{.file_id = 1, .data = bytes_of("one")},
                                                      {.file_id = 2,
                                                       .data = bytes_of("x"),
                                                       .compressed = true,
                                                       .payload = bytes_of("junk"),
                                                       .size = 9}}}}}
                   .build());
    const ProcessResult result =
        report({"{dir}/content", "-o", "{dir}/r.html", "--verify", "--json"});
    // The page is written, and the status says that the check found damage, as verify's does.
    ASSERT_EQ(result.exit_status, 3) << result.err;
    const json data = json::parse(result.out);
    EXPECT_EQ(data["summary"]["verified"], true);
    const std::vector<json> verify = json_lines(qra({"verify", "{dir}/content", "--json"}).out);
    ASSERT_FALSE(verify.empty());
    std::map<std::string, std::uint64_t> counts;
    // Each finding gives its kind and how many there are. A kind that is not listed reads as 0
    // below, which is what verify's summary says when it found none.
    for (const json& f : data["findings"])
        counts[f["kind"]] = f["count"];
    EXPECT_EQ(counts["error"], verify.back()["errors"]);
    EXPECT_EQ(counts["warning"], verify.back()["warnings"]);
    // Without this the test would also pass if both verbs overlooked the damage.
    EXPECT_GT(counts["error"], 0U);
    EXPECT_EQ(embedded_data(page(at("r.html"))), data);

    // Content that the check finds clean is reported with status 0.
    dir_.write("clean/a.qra",
               QraBuilder{.namespaces = {{.label = "eor/cell",
                                          .entries = {{.file_id = 1, .data = bytes_of("one")}}}}}
                   .build());
    const ProcessResult clean = report({"{dir}/clean", "-o", "{dir}/c.html", "--verify"});
    EXPECT_EQ(clean.exit_status, 0) << clean.err;
    // Without --json nothing is printed, as the page goes to the file.
    EXPECT_EQ(clean.out, "");
}

// "-o -" writes the page on standard output, as the file would hold it; with --json, whose data
// go there, it is refused.
TEST_F(QraReport, ToStandardOutputWritesThePage) {
    dir_.write("content/a.qra",
               QraBuilder{.namespaces = {{.label = "eor/cell",
                                          .entries = {{.file_id = 1, .data = bytes_of("one")}}}}}
                   .build());
    const ProcessResult to_file = report({"{dir}/content", "-o", "{dir}/r.html"});
    ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
    const ProcessResult to_stdout = report({"{dir}/content", "-o", "-"});
    EXPECT_EQ(to_stdout.exit_status, 0);
    EXPECT_EQ(to_stdout.err, "");
    // The two runs must give the same bytes, so the page cannot hold anything that differs between
    // them, such as the time or the path it is written to.
    EXPECT_EQ(to_stdout.out, page(at("r.html")));
    // The dash means standard output and must not be taken for a file name.
    EXPECT_FALSE(fs::exists("-"));
    const ProcessResult both = report({"{dir}/content", "-o", "-", "--json"});
    EXPECT_EQ(both.exit_status, 1);
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(both.err, "Error: refusing to write the page on standard output: --json writes "
                        "its data there\n");
}

// What the mount leaves out is on the page in the words of its warnings, which standard error
// shows as for every verb, and the run is done.
TEST_F(QraReport, SkippedArchivesAreListedWithTheReason) {
    dir_.write("content/a.qra",
               QraBuilder{.namespaces = {{.label = "eor/cell",
                                          .entries = {{.file_id = 1, .data = bytes_of("one")}}}}}
                   .build());
    dir_.write("content/junk.qra", bytes_of("not an archive"));
    // A well-formed archive without namespaces. It is skipped for another reason than the junk
    // file, which cannot be opened.
    dir_.write("content/empty.qra", QraBuilder{}.build());
    ProcessOptions warnings = options();
    // The setting is taken out of the child's environment so that warnings reach standard error,
    // where the loop at the end looks for them.
    warnings.env.erase("QRA_LOG");
    const ProcessResult result =
        qra({"report", "{dir}/content", "-o", "{dir}/r.html", "--json"}, warnings);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const json data = json::parse(result.out);
    EXPECT_EQ(data["summary"]["archives_mounted"], 1);
    EXPECT_EQ(data["summary"]["skipped"], 2);
    ASSERT_EQ(data["skipped"].size(), 2U);
    // The two warnings are joined because their order is not what is tested: each text may be in
    // either place.
    const std::string both =
        data["skipped"][0].get<std::string>() + "\n" + data["skipped"][1].get<std::string>();
    EXPECT_THAT(both, testing::HasSubstr(in_dir("{dir}/content/empty.qra because it exposes no "
                                                "namespaces")));
    EXPECT_THAT(both, testing::HasSubstr(in_dir("Could not open QRA archive "
                                                "{dir}/content/junk.qra: ")));
    for (const json& warning : data["skipped"])
        EXPECT_THAT(result.err, testing::HasSubstr(warning.get<std::string>()));
}

// Status 2 stands for wrong arguments and 1 for a run that failed. The paths named here do not
// exist, so the status also shows that the arguments are checked before any content is opened.
TEST_F(QraReport, ThreePathsAreAUsageError) {
    const ProcessResult result = report({"a", "b", "c", "-o", "{dir}/r.html"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, testing::StartsWith("error: unexpected argument 'c' found"));
    EXPECT_FALSE(fs::exists(at("r.html")));
}

// --verify checks one content; with OLD and NEW it is refused, not dropped.
TEST_F(QraReport, VerifyWithOldAndNewIsAUsageError) {
    dir_.write("content/a.qra",
               QraBuilder{.namespaces = {{.label = "eor/cell",
                                          .entries = {{.file_id = 1, .data = bytes_of("one")}}}}}
                   .build());
    // Both paths exist and hold a valid archive, so the option is the only ground for refusing.
    const ProcessResult result =
        report({"{dir}/content", "{dir}/content", "--verify", "-o", "{dir}/r.html"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: the argument '--verify' cannot be used with OLD and NEW: qra "
                          "report --verify checks one PATH\n\nUsage: qra report [OPTIONS] "
                          "--output <REPORT> <PATH>...\n\nFor more information, try '--help'.\n");
    EXPECT_FALSE(fs::exists(at("r.html")));
}

// ---- The page in a real browser.

std::optional<fs::path> find_chromium() {
    // The name is the outer loop, so "chromium" in any folder of PATH is preferred to
    // "chromium-browser" in an earlier one. Without PATH only /usr/bin is searched.
    for (const char* name : {"chromium", "chromium-browser"}) {
        const char* path = std::getenv("PATH");
        std::istringstream folders(path == nullptr ? "/usr/bin" : path);
        for (std::string folder; std::getline(folders, folder, ':');)
            if (const fs::path candidate = fs::path(folder) / name;
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
    }
    return std::nullopt;
}

// Opens pages in Chromium if there is one. SetUp decides whether the test body runs at all; the
// body then makes a page with report and hands it to open, which starts the browser through
// chromium.
class QraReportInABrowser : public QraReport {
protected:
    void SetUp() override {
        chromium_ = find_chromium();
        if (chromium_)
            return;
        // FAIL and GTEST_SKIP both return from SetUp, and after either the test body is not run.
        // Setting the variable to 1 turns a quiet skip into a failure, for machines where the
        // browser must be there.
        const char* required = std::getenv("QRA_REQUIRE_BROWSER");
        if (required != nullptr && std::string_view(required) == "1")
            FAIL() << "Chromium is required (QRA_REQUIRE_BROWSER=1) but not installed";
        GTEST_SKIP() << "Chromium is not installed: the page of qra report is not opened in a "
                        "browser (apt-get install chromium)";
    }

    // Chromium headless on `page`, its profile in a folder of its own, with nothing fetched in
    // the background; `extra` says what to do.
    ProcessResult chromium(const fs::path& page, std::string_view view,
                           std::vector<std::string> extra) const {
        // The number gives every run a new profile. No state passes from one run to the next, and
        // no lock on a profile still in use can get in the way.
        const fs::path profile = at(fmt::format("profile-{}", profiles_++));
        fs::create_directories(profile);
        // Logging to standard error matters to the checks: it brings the page's console messages
        // into the output, where open searches for them. --disable-dev-shm-usage avoids /dev/shm,
        // which is often small in containers.
        std::vector<std::string> args = {"--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-dev-shm-usage",
                                         "--enable-logging=stderr",
                                         "--v=0",
                                         "--user-data-dir=" + profile.string()};
        // Chromium refuses to start as root with its sandbox on, which is how tests often run in
        // containers.
        if (::geteuid() == 0)
            args.push_back("--no-sandbox");
        args.insert(args.end(), extra.begin(), extra.end());
        // The view travels in the fragment, as in "#view=all&select=1", where the page's script
        // can read it. The path is not percent-encoded, so the page's own file name has to be a
        // plain one.
        args.push_back("file://" + page.string() +
                       (view.empty() ? "" : "#view=" + std::string(view)));
        ProcessOptions run = test_support::child_options();
        // Keeps what the browser writes under the home folder inside the test's folder.
        run.env["HOME"] = dir_.path().string();
        run.time_limit_seconds = 120;
        return test_support::run_process(*chromium_, args, run);
    }

    // Checks a page: it loads without a console error or a refused fetch, its own check of a
    // click filter passes, it shows `texts`, and a screenshot of each view is kept.
    void open(const fs::path& page, const std::vector<std::string>& texts,
              const std::vector<std::string>& views, std::string_view artifact) const {
        // --dump-dom prints the document as it stands after the scripts have run, so the texts
        // looked for are those the page has built, not only those in the file. With no view given,
        // the page opens in its default state.
        const ProcessResult dom = chromium(page, "", {"--dump-dom"});
        // A failed ASSERT leaves open but not the test that called it, which goes on with its next
        // statement.
        ASSERT_EQ(dom.exit_status, 0) << dom.err;
        EXPECT_THAT(dom.out, testing::HasSubstr("data-selfcheck=\"pass\""));
        EXPECT_THAT(dom.out, testing::HasSubstr("data-errors=\"0\""));
        EXPECT_THAT(dom.out, testing::HasSubstr("data-ready=\"true\""));
        for (const std::string& text : texts)
            EXPECT_THAT(dom.out, testing::HasSubstr(text));
        // These are words the browser logs for script errors, blocked loads and any console
        // message, so the page has to load without writing to the console.
        for (const char* problem : {"Uncaught", "Refused to", "Content Security Policy", "CONSOLE"})
            EXPECT_THAT(dom.err, testing::Not(testing::HasSubstr(problem)));
        const fs::path artifacts = fs::path(QRA_REPORT_ARTIFACT_DIR) / artifact;
        fs::create_directories(artifacts);
        for (const std::string& view : views) {
            std::string file = view;
            // The view serves as the file name, with the characters of the fragment replaced:
            // "all&select=1" is kept as "all-select-1.png".
            std::replace(file.begin(), file.end(), '&', '-');
            std::replace(file.begin(), file.end(), '=', '-');
            const fs::path shot = artifacts / (file + ".png");
            // The artifact folder outlives the test, so an old picture must go first, or its
            // presence would hide that no new one was taken.
            fs::remove(shot);
            const ProcessResult taken =
                chromium(page, view, {"--window-size=1280,1400", "--screenshot=" + shot.string()});
            EXPECT_EQ(taken.exit_status, 0) << taken.err;
            // This must stop the function, because file_size throws for a file that is not there.
            ASSERT_TRUE(fs::exists(shot)) << view;
            EXPECT_GT(fs::file_size(shot), 1000U) << view;
        }
    }

    // Set by SetUp. chromium dereferences it without a check, which holds because no test body
    // runs while it is empty.
    std::optional<fs::path> chromium_;
    // Mutable because chromium is const and still has to number its profiles.
    mutable int profiles_ = 0;
};

TEST_F(QraReportInABrowser, TheSamplePageShowsItsArchivesAndFiltersOnAClick) {
    const ProcessResult result = report({SAMPLE_CONTENT_DIR, "-o", "{dir}/sample.html", "--json"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const json data = json::parse(result.out);
    std::vector<std::string> texts;
    // The brackets on both sides make each name the whole text of an element, so a longer name
    // that merely contains it does not match.
    for (const json& a : table_rows(data["archives"]))
        texts.push_back(">" + a["name"].get<std::string>() + "<");
    // The number is looked for together with the markup and label after it, since the bare digits
    // could occur anywhere in the page.
    texts.push_back(">" + std::to_string(data["summary"]["keys_served"].get<std::uint64_t>()) +
                    "</div><div class=\"label\">keys served<");
    // The last, filtered on the second archive, as a click on it shows the page.
    open(at("sample.html"), texts,
         {"all", "summary", "shadows", "bytes", "findings", "all&select=1"}, "sample");
}

TEST_F(QraReportInABrowser, TheComparisonPageShowsItsRowsAndFiltersOnAClick) {
    // A fixed seed gives the same three layers on each side in every run, so the screenshot
    // changes only when the page or the generator does.
    std::mt19937 random(7);
    write_content("old", layered_content(random, 3));
    write_content("new", layered_content(random, 3));
    const ProcessResult result =
        report({"{dir}/old", "{dir}/new", "-o", "{dir}/diff.html", "--json"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const json data = json::parse(result.out);
    // The first row supplies the text to look for, so there has to be one.
    ASSERT_FALSE(data["rows"].empty());
    open(at("diff.html"), {">" + data["rows"][0]["archive"].get<std::string>() + "<"}, {"compare"},
         "comparison");
}

TEST_F(QraReportInABrowser, HostileNamesAreShownAsTextAndNeverRun) {
    QraBuilder hostile{
        .namespaces = {{.label = "</script><i>x", .entries = {{.file_id = 1, .data = {1, 2}}}}}};
    dir_.write("content/q\"<img src=x>.qra", hostile.build());
    dir_.write("content/bad\xff.qra", hostile.build());
    ASSERT_EQ(report({"{dir}/content", "-o", "{dir}/hostile.html"}).exit_status, 0);
    // Text is written back with its angle brackets as &lt; and &gt; but with the quote as it is,
    // so these strings show that the names became text. No views are given, so no screenshots are
    // taken.
    open(at("hostile.html"),
         {"&lt;/script&gt;&lt;i&gt;x", "q\"&lt;img src=x&gt;.qra", "bad\\xFF.qra"}, {}, "hostile");
    // open does not hand back the document it checked, so the page is loaded once more to look for
    // what must be absent.
    const ProcessResult dom = chromium(at("hostile.html"), "", {"--dump-dom"});
    // An element made of a name would be written back as one: <img src="x">, <i>x</i>.
    EXPECT_THAT(dom.out, testing::Not(testing::HasSubstr("<img src=\"x\"")));
    EXPECT_THAT(dom.out, testing::Not(testing::HasSubstr("<i>x</i>")));
}

} // namespace
} // namespace quellmar::tools
