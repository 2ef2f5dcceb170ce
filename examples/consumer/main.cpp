// SPDX-License-Identifier: MIT
// Which archive of the content at PATH serves a key, through the installed quellmar libraries:
//
//   quellmar-consumer PATH [KEY]
//
// PATH is mounted as the tools mount it: a directory of archives, an archive, or an archive
// named without its extension. KEY is written as eor/portal:0x0E000007 (the chat pose table, when
// none is given). Prints "KEY served by ARCHIVE (position N)" and exits 0, or "KEY not served" and
// exits 3.

#include <cstdio>
#include <quellmar/quellmar.hpp>
#include <string>
#include <vector>

namespace content = quellmar::content;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr,
                     "quellmar-consumer, quellmar %d.%d.%d\nusage: quellmar-consumer PATH [KEY]\n",
                     QUELLMAR_VERSION_MAJOR, QUELLMAR_VERSION_MINOR, QUELLMAR_VERSION_PATCH);
        return 2;
    }
    content::OwnedResourceKey key{std::string(content::kChatPoseTableKey.namespace_),
                                  content::kChatPoseTableKey.file_id};
    if (argc == 3) {
        auto parsed = content::parse_resource_key(argv[2]);
        if (!parsed) {
            std::fprintf(stderr, "invalid key '%s': %s\n", argv[2], parsed.error().c_str());
            return 2;
        }
        key = std::move(*parsed);
    }

    auto mounted = content::mount(argv[1], {.require_archives = true});
    if (!mounted) {
        std::fputs(quellmar::platform::render_failure_report(mounted.error()).c_str(), stderr);
        return 1;
    }
    const std::vector<content::MountedArchive>& archives = mounted->archives;
    const content::KeyProvenance provenance = content::key_provenance(archives, key.key());
    const std::string key_text = content::format_resource_key(key.namespace_, key.file_id);
    const content::ArchiveCopy* winner = provenance.winning_copy();
    if (winner == nullptr) {
        std::printf("%s not served\n", key_text.c_str());
        return 3;
    }
    const std::string archive(archives[winner->archive].name());
    std::printf("%s served by %s (position %zu)\n", key_text.c_str(), archive.c_str(),
                winner->archive + 1);
    return 0;
}
