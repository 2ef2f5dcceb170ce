// SPDX-License-Identifier: MIT
#include "qra/qra_fetch.hpp"

#include "qra/qra_text.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quellmar::tools {

using content::MountedArchive;
using platform::ErrorChain;

// Both branches set `archive` and `data` and share the error handling and return at the end. A key
// that is not held is reported here and returned as an empty optional, so callers must not report
// it again.
tl::expected<std::optional<ServedBytes>, ErrorChain>
served_bytes(const content::MountedContent& repository, const std::vector<MountedArchive>& archives,
             const content::OwnedResourceKey& key, const std::optional<std::string>& from,
             bool raw) {
    const std::string key_text = content::format_resource_key(key.namespace_, key.file_id);
    std::size_t archive = 0;
    // Starts empty because the branches fill it in different ways. A branch that leaves it empty
    // returns before the dereference below.
    std::optional<dat::DatResult<platform::ByteBuffer>> data;
    if (from) {
        // When several archives answer to the name, the first in the order of `archives` is taken.
        const auto named =
            std::find_if(archives.begin(), archives.end(), [&](const MountedArchive& candidate) {
                return archive_is_named(candidate, *from);
            });
        if (named == archives.end())
            return tl::unexpected(no_archive_named(*from, repository.mounted_from));
        auto found = named->reader->locate_entry_in_namespace(key.namespace_, key.file_id);
        // Only NotFound means that the archive lacks the key. After another lookup error the code
        // goes on to get_file_by_key, whose result then decides the outcome.
        if (!found && found.error().kind() == dat::DatErrorKind::NotFound) {
            report_failure(ErrorChain::msg(
                fmt::format("{} does not hold {}", platform::display_path(named->path), key_text)));
            return std::nullopt;
        }
        archive = static_cast<std::size_t>(named - archives.begin());
        // The raw payload needs the located entry, so a failed lookup takes the other path even
        // with `raw`.
        data = raw && found ? named->reader->read_entry_payload(found->entry)
                            : named->reader->get_file_by_key(key.key());
    } else {
        const content::KeyProvenance provenance = content::key_provenance(archives, key.key());
        const content::ArchiveCopy* winner = provenance.winning_copy();
        // Without a winning copy there is no archive index to return and no entry to read.
        if (winner == nullptr) {
            report_failure(ErrorChain::msg(fmt::format("no archive mounted from {} serves {}",
                                                       repository.mounted_from, key_text)));
            return std::nullopt;
        }
        // The data exactly as the layered resolver returns it; the raw payload of the same
        // copy, which the resolver's precedence rule also chose.
        archive = winner->archive;
        data = raw ? archives[winner->archive].reader->read_entry_payload(winner->entry)
                   : dat::LayeredResourceResolver(repository.sources()).get_file_by_key(key.key());
    }
    // The first dereference opens the optional, so this tests the read itself. `archive` is set by
    // now in both branches and names the file in the message.
    if (!*data)
        return tl::unexpected(
            chain_of(data->error())
                .context(fmt::format("failed to read {} from {}", key_text,
                                     platform::display_path(archives[archive].path))));
    return ServedBytes{archive, std::move(**data)};
}

} // namespace quellmar::tools
