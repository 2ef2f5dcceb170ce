// SPDX-License-Identifier: MIT
#pragma once

// Layered content built in memory: archives as readers over in-memory sources, each entry's
// data naming where it lies ("archive:position"), so that a test can tell which copy a lookup
// served.

#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/test_support/memory_source.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quellmar::content::testing_fixture {

struct EntrySpec {
    std::uint32_t id = 0;
    bool fallback = false;
};

struct NamespaceSpec {
    std::string label = {};
    std::vector<EntrySpec> entries = {}; // in index order
};

struct ArchiveSpec {
    std::string name = {};
    std::vector<NamespaceSpec> namespaces = {}; // in label order
    bool lookups_fail = false;                  // every read after opening fails
};

struct LayeredContent {
    std::vector<MountedArchive> archives;
    std::vector<dat::ResourceSourceHandle> sources; // the same readers
    std::vector<std::shared_ptr<test_support::MemorySourceState>> states;
};

inline std::string entry_marker(std::size_t archive, std::size_t position) {
    return fmt::format("{}:{}", archive, position);
}

inline LayeredContent build_layered(const std::vector<ArchiveSpec>& specs) {
    LayeredContent content;
    for (std::size_t a = 0; a < specs.size(); ++a) {
        test_support::QraBuilder builder;
        std::size_t position = 0;
        for (const NamespaceSpec& ns : specs[a].namespaces) {
            test_support::QraTestNamespace out{.label = ns.label};
            for (const EntrySpec& e : ns.entries)
                out.entries.push_back({.file_id = e.id,
                                       .data = test_support::bytes_of(entry_marker(a, position++)),
                                       .compressed = position % 3 == 0,
                                       .fallback = e.fallback});
            builder.namespaces.push_back(std::move(out));
        }
        auto [source, state] = test_support::memory_source(builder.build());
        auto reader = dat::QraReader::from_source(std::move(source));
        if (!reader)
            throw std::runtime_error(reader.error().text());
        if (specs[a].lookups_fail)
            state->read_error = platform::IoError::from_errno(5);
        auto shared = std::make_shared<const dat::QraReader>(std::move(*reader));
        content.archives.push_back({"content/" + specs[a].name, shared});
        content.sources.push_back(shared);
        content.states.push_back(state);
    }
    return content;
}

// One archive held in memory, mounted as `path`, with one namespace of the given entries.
inline MountedArchive mounted_in_memory(std::string path,
                                        std::vector<test_support::QraTestEntry> entries,
                                        std::string label = "eor/text") {
    auto reader = test_support::open_in_memory(test_support::QraBuilder{
        .namespaces = {{.label = std::move(label), .entries = std::move(entries)}}}
                                                   .build());
    if (!reader)
        throw std::runtime_error(reader.error().text());
    return {std::move(path), std::make_shared<const dat::QraReader>(std::move(*reader))};
}

} // namespace quellmar::content::testing_fixture
