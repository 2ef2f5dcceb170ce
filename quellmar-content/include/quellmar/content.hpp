// SPDX-License-Identifier: MIT
#pragma once

// Every public header of quellmar-content, for a program that takes them all at once: mounted
// content: the archives of a directory in the client's order, their merged listing with each key's
// provenance, and posecat's catalog. What is checked, compared, extracted and packed from it is
// quellmar-toolkit's (quellmar/toolkit/).

#include "quellmar/content/archive_set.hpp"
#include "quellmar/content/listing_observer.hpp"
#include "quellmar/content/merged_listing.hpp"
#include "quellmar/content/mount.hpp"
#include "quellmar/content/mounted_archive.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/content/repository.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/content/served_keys.hpp"
#include "quellmar/content/soul_emote.hpp"
