// SPDX-License-Identifier: MIT
#pragma once
// An archive that holds the chat pose table in the namespaces it is given, for the tests that
// mount a directory of such archives.
#include "quellmar/content/repository.hpp"
#include "quellmar/test_support/chat_pose_table_builder.hpp"
#include "quellmar/test_support/qra_builder.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellmar::content::test {

// An archive of the namespaces `labels`; "eor/portal" holds the chat pose table, whose wave
// pose tells onlookers `onlookers_text`, as a fallback copy when `fallback`.
inline test_support::Bytes archive_with_table(std::vector<std::string> labels,
                                              std::string_view onlookers_text, bool fallback) {
    test_support::QraBuilder builder;
    for (auto& label : labels) {
        test_support::QraTestNamespace ns{.label = std::move(label)};
        if (ns.label == "eor/portal")
            ns.entries.push_back(test_support::QraTestEntry{
                .file_id = kChatPoseTableKey.file_id,
                .data =
                    test_support::ChatPoseTableBuilder{
                        .tokens = {{"wave", "Wave"}, {"bow", "Bow"}},
                        .poses = {{"Wave", "You wave.", std::string(onlookers_text)}}}
                        .build(),
                .compressed = true,
                .fallback = fallback});
        builder.namespaces.push_back(std::move(ns));
    }
    return builder.build();
}

} // namespace quellmar::content::test
