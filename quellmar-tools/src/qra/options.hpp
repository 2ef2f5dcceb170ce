// SPDX-License-Identifier: MIT
#pragma once

#include "quellmar/cli/command_line.hpp"
#include "quellmar/cli/command_line_verbs.hpp"
#include "quellmar/content/resource_key_text.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quellmar::tools {

enum class QraVerb {
    info,
    ls,
    which,
    cat,
    verify,
    conflicts,
    diff,
    digest,
    report,
    extract,
    pack,
    repack,
    table_dump,
    table_check,
    table_build,
    mount,
    unmount
};

// What makes `qra conflicts` end with status 3.
enum class ConflictFailure { none, shadowed, differing };

// The parsed command line of qra: the verb and what it was given.
struct QraCli {
    QraVerb verb = QraVerb::info;
    // info: the archives; verify: the directories and archives; diff: OLD and NEW; extract:
    // PATH and DIR; pack: the tree or the manifest; table build: the text file; the others:
    // PATH alone
    std::vector<std::filesystem::path> paths;
    std::vector<content::OwnedResourceKey> keys; // table: --key, if given
    bool json = false;
    bool human = false;
    // ls; its namespaces, ids and archives also extract's
    bool all = false;
    bool shadowed = false;
    bool long_rows = false;
    std::vector<std::string> namespaces;
    std::uint32_t first_id = 0;
    std::uint32_t last_id = 0xFFFFFFFF;
    std::vector<std::string> archives;
    // cat
    std::optional<std::string> from;
    std::optional<std::filesystem::path> output; // and pack, repack
    bool raw = false;
    bool force = false; // and extract
    // verify, extract, pack and repack
    std::optional<unsigned> jobs; // empty: as many as the process may use CPUs
    // pack
    unsigned level = 3; // 0: stored as it is
    bool manifest = false;
    bool unlisted = false; // pack the files that the tree's manifest does not list
    bool verify = false;   // repack: check each payload before it is copied
    // pack and repack: the content before whose archives the archive written is to mount
    std::optional<std::filesystem::path> mount_first;
    bool fast = false;
    // conflicts and diff
    bool content = false; // compare the data of copies, not only their sizes and flags
    ConflictFailure fail_on = ConflictFailure::none;
    // diff: the kinds of rows to show (empty: every kind), and the keys alone
    std::set<std::string, std::less<>> only_changes;
    bool name_only = false;
    // report: how many of each kind of finding to list
    std::size_t top = 20;
    // diff --patch: the archive to write
    std::optional<std::filesystem::path> patch;
    // digest: the algorithm's name (empty: sha256), the form of the lines (empty: the list),
    // and with --check the kept list to compare PATH with
    std::string algorithm;
    std::string digest_format;
    std::optional<std::filesystem::path> check_list;
    // ls, verify, conflicts, diff and the writers: no progress line on a terminal (--quiet too)
    bool no_progress = false;
    // every verb: --color's choice, if given; --quiet; how many times --verbose was given
    std::optional<std::string> color;
    bool quiet = false;
    unsigned verbosity = 0;
    // table: PATH is a bare table file, not content to mount; build: the id to store
    bool table_file = false;
    std::uint32_t table_id = 0x0E000007;
    // mount: PATH and MOUNTPOINT in `paths`, with --raw and --json; unmount: MOUNTPOINT
    std::optional<unsigned> threads; // empty: as many as the process may use CPUs
    std::uint64_t cache_size = std::uint64_t{256} << 20;
    bool foreground = false;
    std::vector<std::string> fuse_options;
};

// An id or an inclusive range LO..HI of ids, each as parse_file_id accepts it.
[[nodiscard]] tl::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>
parse_id_range(std::string_view text);

// The verbs, arguments and options of qra: what the parser accepts, and what the help screens,
// the manual page and the shell completions show.
[[nodiscard]] cli::VerbCommandDescription qra_command();

// `args` are the process arguments as given. Help, version and usage errors come back as the
// text for `main` to print and the status to exit with.
[[nodiscard]] tl::expected<QraCli, cli::CommandLineExit>
parse_qra_cli(std::span<const std::string> args);

// What --color, --quiet and --verbose say of the log records, over what QRA_LOG_STYLE and
// QRA_LOG said.
void apply_log_options(const QraCli& cli);

} // namespace quellmar::tools
