// SPDX-License-Identifier: MIT
// Writes the manual pages and the shell completions of posecat and qra from the descriptions
// that their parsers use, so that they never list an option or a verb that the tools lack:
//
//   make_docs OUTPUT_DIR
//
// OUTPUT_DIR receives posecat.1 and qra.1, and for each tool TOOL.bash, _TOOL (zsh) and
// TOOL.fish.

#include "posecat/cli.hpp"
#include "qra/options.hpp"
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

// How both tools mount PATH, which the client does alike: said once, in both pages.
constexpr const char* kMountRule =
    "PATH is a directory of *.qra archives, or one archive (content/portal finds "
    "content/portal.qra). In a directory, only the entries whose extension is exactly qra are "
    "mounted: names that look like an archive's but are not taken, another case of the "
    "extension (backup.QRA) or nothing before it (.qra), are named in one warning, and other "
    "names (notes.txt) are passed over in silence. Only regular files are read; a directory's "
    "other entries are skipped with a warning. The archives are asked in the client's order: more "
    "namespaces first, then "
    "file names in byte order. For a key, the first archive in that order that holds an "
    "unmarked copy serves it; a copy marked as a fallback serves only when no archive holds an "
    "unmarked one.";

// The parts of posecat's page that its parser does not supply: what the exit statuses mean, the
// environment, the examples and the description. Unlike the options, which write_docs takes from
// posecat_command(), this prose is typed by hand and nothing here checks it against the tool. A
// change to a status (1 is kFailureStatus in common/program_output.hpp), to the default log level,
// or to --limit and --token has to be repeated in these strings. qra's page sends its readers to
// this Environment section for the directive syntax, so the syntax must stay spelled out here.
ManPageText posecat_text() {
    // Designated initializers must follow the order in which ManPageText declares its members, so
    // the description has to stand after the sections. Adjacent literals join with nothing between
    // them: a fragment that breaks off in mid-sentence needs its own trailing space, and a
    // paragraph break needs its own \n\n. The description begins with std::string because
    // kMountRule is a pointer, and adding a literal to a pointer does not compile. The literals
    // after the last + are joined into one before the addition takes place.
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
              "POSECAT_LOG_STYLE: auto, always or never colour the level; --color beats it.\n"
              "\n"
              "NO_COLOR: set and not empty, no colour unless --color or POSECAT_LOG_STYLE says "
              "always.\n"
              "\n"
              "TERM: dumb means no colour, as NO_COLOR does."},
             {"Examples", "The first five tokens of the catalog, and how one token resolves:\n"
                          "  posecat content --limit 5\n"
                          "  posecat content --token wave"},
             {"See also", "qra(1)"}},
        .description =
            std::string("posecat mounts the QRA archives at PATH as the game client does, fetches "
                        "the chat pose table (eor/portal:0x0E000007), decodes it, and prints the "
                        "soul emote catalog: each token, the pose it names and the text that "
                        "onlookers see, in byte order, at most --limit of them. With --token it "
                        "prints how that one token resolves, exactly as written.\n\n") +
            kMountRule +
            "\n\nA failed run prints nothing on standard output and a report on "
            "standard error.",
    };
}

// The same for qra, whose prose also describes formats that scripts read. It promises that JSON
// fields are never renamed or removed and that every later qra reads digest lists of format 1, so
// a change of output cannot be settled by rewording the page. Status 3 is separate from 1 so that
// a script can tell a finding from a run that could not do its work: qra which gives 3 for a key
// that no archive serves, but 1 for a path that cannot be mounted. The description refers to JSON
// OUTPUT, so that section's title and the reference must change together.
ManPageText qra_text() {
    // Details to keep when editing: "position" counts from 1 but the places in report --json count
    // from 0, so the first archive is 1 in one and 0 in the other. In digest lists '%' is itself
    // escaped, which keeps decoding unambiguous: "my pack.qra" becomes my%20pack.qra and "50%.qra"
    // becomes 50%25.qra. The patch examples rest on the mount order: a patch declaring one
    // namespace comes after an archive declaring three, whatever its name, while among equal
    // counts 0-patch.qra precedes portal.qra, since '0' (0x30) sorts before 'p' (0x70).
    return {
        .program = "qra",
        .sections =
            {{"Exit status", "0  the work was done and found nothing\n"
                             "\n"
                             "1  the work could not be done: a path that cannot be mounted or "
                             "read, want of memory, a write that failed, or damage that the verb "
                             "had to read; always with a report on standard error\n"
                             "\n"
                             "2  a usage error, also a malformed key or namespace label\n"
                             "\n"
                             "3  finished, and found what the verb looks for: a key that no "
                             "archive serves (which, cat), an error (verify), a conflict asked "
                             "for with --fail-on (conflicts), a difference that the client would "
                             "see (diff), keys added, removed or changed since a kept digest list "
                             "(digest --check), a key that a patch cannot remove or whose fallback "
                             "mark it cannot keep (diff --patch), a "
                             "mistake in the chat pose table (table check)"},
             {"Environment",
              "QRA_LOG and QRA_LOG_STYLE: as POSECAT_LOG and POSECAT_LOG_STYLE of posecat(1), "
              "but warnings are shown by default (QRA_LOG=off silences them). --color beats "
              "QRA_LOG_STYLE, and -q (errors only) and -v (info; -vv debug) beat QRA_LOG.\n"
              "\n"
              "NO_COLOR: set and not empty, no colour unless --color or QRA_LOG_STYLE says "
              "always.\n"
              "\n"
              "TERM: dumb means no colour and no progress line.\n"
              "\n"
              "QRA_PROGRESS_INTERVAL: milliseconds between redraws of the progress line, from "
              "1 to 10000 (250 by default), for a slow terminal or a recording of one."},
             {"JSON output",
              "Every verb but table build writes JSON with --json: one object per line, for ls "
              "one per row, for the others one per finding, difference, archive or key, and "
              "then a summary object (\"type\": \"summary\") where the text ends with a "
              "summary line. Every object has \"schema\": 1. Fields are added over time and "
              "never renamed or removed, so a reader should pass over fields it does not know.\n"
              "\n"
              "The same facts have the same names in every verb's objects, at any depth:\n"
              "  key           a key as the command line writes it, NAMESPACE:0xID\n"
              "                (\"eor/portal:0x0E000007\")\n"
              "  namespace     its namespace label\n"
              "  id, id_hex    its id as a number, and as 0x and 8 hexadecimal digits\n"
              "  archive       an archive's path, as mounted or written (display form)\n"
              "  archive_name  its file name, by which the mount order ranks it\n"
              "  archive_path  its path, as \"archive\" gives it\n"
              "  position      an archive's place in the mount order, from 1\n"
              "  index_position, size, stored_size, compressed, fallback, type_id,\n"
              "  storage_id, offset\n"
              "                the fields of a copy's index entry\n"
              "  state         how the mount takes a copy: wins, shadowed, unused fallback,\n"
              "                unreachable duplicate or unreachable\n"
              "\n"
              "null stands for what is not known or does not apply, never false: the \"key\", "
              "\"id\" and \"id_hex\" of a verify finding about a whole namespace or archive, "
              "its \"payload\" when it is not about a payload, and the payload's "
              "\"reason\" when the decoder gives none; "
              "which's \"winner\" of a key that no archive serves; diff's \"old\" of a key "
              "added and \"new\" of one removed, and for either its \"size_changed\", "
              "\"flags_changed\" and \"archive_changed\"; diff's \"data_changed\" wherever "
              "the data were not compared (without --content, between copies of different "
              "sizes, or when a copy could not be read); table check's \"key\", "
              "\"archive_name\" and \"archive_path\" of a bare table (--file), and its "
              "\"file\" of a table taken from content.\n"
              "\n"
              "Two fields keep a meaning of their own from before: in table check's findings, "
              "\"key\" is the entry's key in its map (a token or a pose name), which "
              "\"entry_key\" gives too; in the manifest that extract writes (qra help pack), "
              "\"archive\" is the file name of the archive that the copy came from.\n"
              "\n"
              "report --json writes one object, the data that its page holds: \"kind\" is "
              "\"layers\" or \"diff\"; its \"archives\" and \"cells\" are tables, "
              "\"fields\" naming the values of each array of \"rows\", so that tens of "
              "thousands of archives stay small; an archive is named by its place in the mount "
              "order (\"hider\", \"hidden\", \"winner\"), from 0, and names that are not "
              "UTF-8 or hold control characters are written with \\xNN escapes."},
             {"Digest lists",
              "qra digest writes a digest list, a text file of format 1, versioned in its "
              "first line. Lines end with a line feed and fields are separated by one space:\n"
              "  qra-digest-list 1 ALGORITHM\n"
              "  ALGORITHM:HEX SIZE KEY ARCHIVE      one line per served key\n"
              "  root ALGORITHM:HEX KEYS BYTES       the last line\n"
              "\n"
              "ALGORITHM is sha256, blake2b-256 or xxh128. HEX is the digest of the data that "
              "the client reads for the key (decompressed), in lower-case hexadecimal as "
              "sha256sum, b2sum -l 256 and xxh128sum write it. SIZE is the data's length in "
              "bytes. KEY is the namespace label, a colon, 0x and the id as 8 upper-case "
              "hexadecimal digits; ARCHIVE is the file name of the archive that serves the "
              "key. In both, every byte outside '!'..'~' (a space, a control character, any "
              "byte of a non-ASCII character) and every '%' is written as '%' and two "
              "upper-case hexadecimal digits, and no other byte is. Key lines come in listing "
              "order: by the bytes of the namespace label, then by id.\n"
              "\n"
              "The root is the digest, with the list's algorithm, of the key lines without "
              "their last field: for each key, \"ALGORITHM:HEX SIZE KEY\" and a line feed. "
              "It covers the keys, their sizes and their data, and nothing else: not archive "
              "names (content repacked into other archives has the same root), nor the flags, "
              "type_id or storage_id of the index entries. KEYS counts the key lines and BYTES "
              "adds up their sizes.\n"
              "\n"
              "A list is read whole before it is used: one that ends without its root line or "
              "in the middle of a line, whose root line does not match the lines above it, "
              "whose lines are out of order, or that holds anything else is refused, naming "
              "the line. A list of a later format is refused as such; every later qra reads "
              "format 1."},
             {"Examples", "Which archive serves the chat pose table, and the copies it hides:\n"
                          "  qra which content eor/portal:0x0E000007\n"
                          "Every copy of the portal namespace, in mount order:\n"
                          "  qra ls content --namespace eor/portal --all\n"
                          "Check every entry of every archive before shipping:\n"
                          "  qra verify content\n"
                          "What a patch changes, and the patch that makes it, which declares "
                          "every namespace of either side so that it mounts first (its name "
                          "counts only among archives of as many):\n"
                          "  qra diff --content old new\n"
                          "  qra diff old new --patch old/0-patch.qra\n"
                          "Keep a fingerprint of a release, check a build against it, and "
                          "check an extracted tree with sha256sum:\n"
                          "  qra digest content > release.digests\n"
                          "  qra digest --check release.digests content\n"
                          "  qra digest content --format sha256sum > tree.sha256\n"
                          "  (cd tree && sha256sum -c ../tree.sha256)\n"
                          "Edit the chat pose table as text:\n"
                          "  qra table dump content > emotes.tsv\n"
                          "  qra table build emotes.tsv -o table.bin\n"
                          "Change the table alone, and ship it as an archive that mounts "
                          "before every archive of the content (--mount-first declares their "
                          "namespaces and checks the name):\n"
                          "  qra extract content tree --namespace eor/portal --id 0x0E000007\n"
                          "  qra table dump --file tree/eor/portal/0E000007 > emotes.tsv\n"
                          "  qra table build emotes.tsv -o tree/eor/portal/0E000007\n"
                          "  qra pack tree -o content/0-patch.qra --mount-first content\n"
                          "Out to a folder and back into one archive:\n"
                          "  qra extract content tree\n"
                          "  qra pack tree -o packed.qra"},
             {"See also", "posecat(1)"}},
        .description =
            std::string("qra answers the questions of the people who build, patch and ship QRA "
                        "content: which archive serves a file and what it hides, what an "
                        "archive holds, the bytes themselves, whole-content checks for a release "
                        "pipeline, the chat pose table as text, and extracting, packing, "
                        "repacking and patching. Each run is one verb.\n\n") +
            kMountRule +
            "\n\nA key is written NAMESPACE:ID, as eor/portal:0x0E000007; the id may "
            "also be decimal. Every verb but table build takes --json: JSON Lines "
            "with \"schema\": 1 (see JSON OUTPUT). On a terminal, long runs show a progress line "
            "on "
            "standard error (--no-progress turns it off).",
    };
}

// Replaces the file at `path` with `text`, and reports a failure on standard error itself, so that
// callers only pass the result on. The directory must exist already, since opening a stream
// creates none; main sees to that first. After a failure nothing is removed or restored.
bool write_file(const fs::path& path, const std::string& text) {
    // Opening for output empties an existing file, so a second run leaves no tail of a longer old
    // page. Binary mode writes the line feeds as they are.
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closed by hand before the check because the stream buffers: a full disk may show only when
    // the last bytes are flushed, and the destructor would do that flush with no way to report it.
    out.close();
    // One test covers the whole sequence. A failed open sets the stream's fail state, which makes
    // the output above do nothing, and a failed write or close sets an error state that stays set
    // until here.
    if (!out) {
        std::fprintf(stderr, "make_docs: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// Writes one tool's page and its three completion scripts from the same `command`, which is what
// keeps the page and the completions in step with each other. It is a template so that each tool's
// command description can have a type of its own; `text` adds only the prose and the name. `dir`
// must exist.
template <typename Description>
bool write_docs(const fs::path& dir, const Description& command, const ManPageText& text) {
    // This one name makes the file names and is also handed to completion_script as the command to
    // complete, so it must be the name that users type.
    const std::string& program = text.program;
    // The && chain stops at the first file that fails, so one problem gives one message and the
    // remaining texts are not even generated; files written earlier stay. The parentheses around
    // each name are needed because / binds tighter than +. The zsh script is the odd one out, with
    // a leading underscore and no extension, as zsh's completion system expects of the files that
    // it loads by name: for qra that is _qra, beside qra.bash and qra.fish.
    return write_file(dir / (program + ".1"), quellmar::cli::man_page(command, text)) &&
           write_file(dir / (program + ".bash"),
                      quellmar::cli::completion_script(command, program, Shell::bash)) &&
           write_file(dir / ("_" + program),
                      quellmar::cli::completion_script(command, program, Shell::zsh)) &&
           write_file(dir / (program + ".fish"),
                      quellmar::cli::completion_script(command, program, Shell::fish));
}

} // namespace

// Creates the output directory, then writes posecat's files and after them qra's. The status tells
// a build step how it went: 0 when all eight files were written, 1 when the directory or a file
// could not be made, 2 for a wrong call, as in the tools' own pages.
int main(int argc, char** argv) {
    // argc counts the program's name too, so 2 means exactly one argument. There are no options:
    // --help would be taken as the name of the directory.
    if (argc != 2) {
        std::fputs("usage: make_docs OUTPUT_DIR\n", stderr);
        return 2;
    }
    const fs::path dir(argv[1]);
    std::error_code error;
    // Makes missing parent directories as well. With the error_code overload a file-system error
    // comes back in `error` instead of as an exception that would end the program without the
    // message below. The returned bool is no test of success: it is also false when the directory
    // was there already, which is the usual case on a second run.
    fs::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "make_docs: cannot create %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    // If one of posecat's files fails, qra's command and text are not built at all. No message is
    // needed here, because write_file has already named the file that failed.
    const bool written = write_docs(dir, quellmar::tools::posecat_command(), posecat_text()) &&
                         write_docs(dir, quellmar::tools::qra_command(), qra_text());
    return written ? 0 : 1;
}
