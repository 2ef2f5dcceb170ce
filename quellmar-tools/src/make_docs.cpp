// SPDX-License-Identifier: MIT
// Writes the manual pages and the shell completions of posecat and qra from the descriptions
// that their parsers use, so that they never list an option or a verb that the tools lack:
//
//   make_docs OUTPUT_DIR
//
// OUTPUT_DIR receives posecat.1 and qra.1, and for each tool TOOL.bash, _TOOL (zsh) and
// TOOL.fish.

#include "posecat/cli.hpp"
#include "qra/qra_cli.hpp"
#include "quellmar/cli/command_line_docs.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using quellmar::cli::ManPageText;
using quellmar::cli::Shell;

// The prose sections here are written by hand, unlike the options, which come from
// posecat_command(), so a change to the exit statuses or log variables of the tool has to be
// repeated in this text. `program` is also what write_docs() builds the file names from; the
// description cannot supply it, as its own name is "quellmar-tools".
ManPageText posecat_text() {
    return {
        .program = "posecat",
        .sections =
            {{"Exit status", "0  the listing or the resolution was printed; --help and --version\n"
                             "\n"
                             "1  the run failed: the path could not be mounted, the table is "
                             "missing or damaged, the token is unknown, or standard output could "
                             "not be written\n"
                             "\n"
                             "2  a usage error"},
             {"Environment",
              "POSECAT_LOG: comma-separated directives LEVEL, TARGET or TARGET=LEVEL (levels off, "
              "error, warn, info, debug, trace); unset, errors only.\n"
              "\n"
              "POSECAT_LOG_STYLE: auto, always or never colour the level."},
             {"Examples", "  posecat content --limit 5\n"
                          "  posecat content --token wave"},
             {"See also", "qra(1)"}},
    };
}

// Status 3 is kept apart from 1 so that a script can tell a run that finished and found a mistake
// from one that could not do its work. The environment section leans on posecat(1) for the
// directive syntax, so the two texts have to change together.
ManPageText qra_text() {
    return {
        .program = "qra",
        .sections =
            {{"Exit status", "0  done\n"
                             "\n"
                             "1  could not run: path not mountable, I/O error, or a damaged "
                             "archive that the command had to read\n"
                             "\n"
                             "2  a usage error, also a malformed key or namespace label\n"
                             "\n"
                             "3  finished and found a key that no archive serves, or a mistake "
                             "in the chat pose table (table check)"},
             {"Environment",
              "QRA_LOG and QRA_LOG_STYLE: as POSECAT_LOG and POSECAT_LOG_STYLE of posecat(1), "
              "but warnings are shown by default (QRA_LOG=off silences them)."},
             {"Examples", "  qra which content eor/portal:0x0E000007\n"
                          "  qra ls content --namespace eor/portal --all\n"
                          "  qra info content/core.qra\n"
                          "  qra cat content eor/portal:0x0E000007 --from legacy.qra -o table.bin\n"
                          "  qra table dump content > emotes.tsv\n"
                          "  qra table build emotes.tsv -o table.bin"},
             {"See also", "posecat(1)"}},
    };
}

// Replaces an existing file. One test at the end covers the whole sequence, because a failed open,
// write or close sets an error state in the stream that the later steps do not clear.
bool write_file(const fs::path& path, const std::string& text) {
    // Binary mode keeps each newline as the single byte that the generators produced.
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Buffered text may reach the file only here, so testing the stream before closing it could
    // miss a full disk.
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_docs: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// A template, so that the descriptions of both tools can be passed whatever their types. The chain
// of && stops at the first file that fails and leaves the ones already written in place. The zsh
// file starts with an underscore because zsh's completion system looks for its functions under
// such names.
template <typename Description>
bool write_docs(const fs::path& dir, const Description& command, const ManPageText& text) {
    const std::string& program = text.program;
    return write_file(dir / (program + ".1"), quellmar::cli::man_page(command, text)) &&
           write_file(dir / (program + ".bash"),
                      quellmar::cli::completion_script(command, program, Shell::bash)) &&
           write_file(dir / ("_" + program),
                      quellmar::cli::completion_script(command, program, Shell::zsh)) &&
           write_file(dir / (program + ".fish"),
                      quellmar::cli::completion_script(command, program, Shell::fish));
}

} // namespace

// Exits with 2 for a wrong argument count, 1 when the directory or a file could not be written,
// and 0 once both sets are complete.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_docs OUTPUT_DIR\n", stderr);
        return 2;
    }
    const fs::path dir(argv[1]);
    std::error_code error;
    // Creates missing parents too, and a directory that already exists is no error, so the tool
    // can be run again over its earlier output. With the error_code overload a failure comes back
    // in `error` instead of as an exception.
    fs::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "make_docs: cannot create %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    // When a posecat file fails, the qra set is not attempted; write_file() has already named the
    // file on standard error.
    const bool written = write_docs(dir, quellmar::tools::posecat_command(), posecat_text()) &&
                         write_docs(dir, quellmar::tools::qra_command(), qra_text());
    return written ? 0 : 1;
}
