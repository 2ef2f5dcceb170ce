// SPDX-License-Identifier: MIT
#pragma once

// Every public header of quellmar-dat, for a program that takes them all at once: QRA archives:
// reading, checking and writing them, and resolving keys over several.

#include "quellmar/dat/archive.hpp"
#include "quellmar/dat/archive_check.hpp"
#include "quellmar/dat/archive_entries.hpp"
#include "quellmar/dat/archive_open_queue.hpp"
#include "quellmar/dat/archive_ordered_writer.hpp"
#include "quellmar/dat/archive_writer.hpp"
#include "quellmar/dat/copy_precedence.hpp"
#include "quellmar/dat/descriptor_pool.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/dat/error.hpp"
#include "quellmar/dat/file_type/chat_pose_table.hpp"
#include "quellmar/dat/file_type/chat_pose_table_check.hpp"
#include "quellmar/dat/file_type/chat_pose_table_writer.hpp"
#include "quellmar/dat/file_type/packed_text.hpp"
#include "quellmar/dat/file_type/stored_chat_pose_table.hpp"
#include "quellmar/dat/index_iterator.hpp"
#include "quellmar/dat/layered_resource_resolver.hpp"
#include "quellmar/dat/resource_namespace.hpp"
#include "quellmar/dat/resource_source.hpp"
#include "quellmar/dat/utils.hpp"
