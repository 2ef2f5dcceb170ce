// SPDX-License-Identifier: MIT
#include "qra/verbs/fetch.hpp"

#include "qra/text.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quellmar::tools {

using content::MountedArchive;
using platform::ErrorChain;

// Finds which mounted archive supplies a resource key and reads its bytes. served_bytes first asks
// served_copy for the archive and index entry, then reads from that archive or through the layered
// resolver. Both have three outcomes that callers must tell apart: a value, an empty optional once
// the absence has been reported, and an error. unreadable_copy adds the key and the archive path
// to a read error.
ErrorChain unreadable_copy(const MountedArchive& archive, const content::OwnedResourceKey& key,
                           const dat::DatError& error) {
    return chain_of(error).context(fmt::format(
        "failed to read {} from {}", content::format_resource_key(key.namespace_, key.file_id),
        platform::display_path(archive.path)));
}

tl::expected<std::optional<ServedCopy>, ErrorChain>
served_copy(const content::MountedContent& repository, const std::vector<MountedArchive>& archives,
            const content::OwnedResourceKey& key, const std::optional<std::string>& from) {
    const std::string key_text = content::format_resource_key(key.namespace_, key.file_id);
    if (from) {
        const auto named =
            std::find_if(archives.begin(), archives.end(), [&](const MountedArchive& candidate) {
                return archive_is_named(candidate, *from);
            });
        if (named == archives.end())
            return tl::unexpected(no_archive_named(*from, repository.mounted_from));
        auto found = named->reader->locate_entry_in_namespace(key.namespace_, key.file_id);
        // Only NotFound counts as an answer and gives the empty result; any other lookup error
        // falls through to the next check and is returned as an error.
        if (!found && found.error().kind() == dat::DatErrorKind::NotFound) {
            report_failure(ErrorChain::msg(
                fmt::format("{} does not hold {}", platform::display_path(named->path), key_text)));
            return std::nullopt;
        }
        if (!found)
            return tl::unexpected(unreadable_copy(*named, key, found.error()));
        // The distance from begin() is the archive's index, so the third archive gives 2.
        // lookup_failed keeps its default of false, because the one archive asked has answered.
        return ServedCopy{static_cast<std::size_t>(named - archives.begin()), found->entry};
    }
    // Without a name, all the mounted archives are considered together and the provenance says
    // which copy wins.
    const content::KeyProvenance provenance = content::key_provenance(archives, key.key());
    const content::ArchiveCopy* winner = provenance.winning_copy();
    if (winner == nullptr) {
        report_failure(ErrorChain::msg(fmt::format("no archive mounted from {} serves {}",
                                                   repository.mounted_from, key_text)));
        return std::nullopt;
    }
    // A winner can exist although a lookup failed elsewhere, so the flag travels with the entry
    // instead of turning the result into an error.
    return ServedCopy{winner->archive, winner->entry, !provenance.failures.empty()};
}

tl::expected<std::optional<ServedBytes>, ErrorChain>
served_bytes(const content::MountedContent& repository, const std::vector<MountedArchive>& archives,
             const content::OwnedResourceKey& key, const std::optional<std::string>& from,
             bool raw) {
    auto copy = served_copy(repository, archives, key, from);
    // Handles both early ends at once: map passes an error through unchanged, and turns an empty
    // optional of ServedCopy into an empty optional of ServedBytes.
    if (!copy || !*copy)
        return copy.map([](const auto&) { return std::optional<ServedBytes>(); });
    const std::size_t archive = (*copy)->archive;
    const dat::QraReader& reader = *archives[archive].reader;
    // With a name, the copy's data; else exactly what the layered resolver returns, and the
    // raw payload of the same copy, which the resolver's precedence rule also chose.
    auto data = raw ? reader.read_entry_payload((*copy)->entry)
                : from
                    ? reader.get_file_by_key(key.key())
                    : dat::LayeredResourceResolver(repository.sources()).get_file_by_key(key.key());
    // The error names the archive that served_copy chose, also when the resolver did the reading.
    if (!data)
        return tl::unexpected(unreadable_copy(archives[archive], key, data.error()));
    return ServedBytes{archive, std::move(*data)};
}

} // namespace quellmar::tools
