// SPDX-License-Identifier: MIT
#pragma once

// Every public header of quellmar-content: mounted content: the archives of a directory in the
// client's order, and what is read, checked, compared, extracted and packed from it.

#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/chat_pose_table_text.hpp"
#include "quellmar/content/conflicts.hpp"
#include "quellmar/content/content_check.hpp"
#include "quellmar/content/content_diff.hpp"
#include "quellmar/content/extract.hpp"
#include "quellmar/content/extracted_tree.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mount.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/pack.hpp"
#include "quellmar/content/patch.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/content/repack.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/content/soul_emote.hpp"
