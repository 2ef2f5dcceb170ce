// SPDX-License-Identifier: MIT
#pragma once

// Every public header of quellmar-platform, for a program that takes them all at once: the file,
// error, logging and text primitives that the other libraries stand on.

#include "quellmar/platform/bin_read_error.hpp"
#include "quellmar/platform/binary_reader.hpp"
#include "quellmar/platform/byte_buffer.hpp"
#include "quellmar/platform/error_chain.hpp"
#include "quellmar/platform/file.hpp"
#include "quellmar/platform/io_error.hpp"
#include "quellmar/platform/logging.hpp"
#include "quellmar/platform/out_of_memory.hpp"
#include "quellmar/platform/output_file.hpp"
#include "quellmar/platform/path_display.hpp"
#include "quellmar/platform/progress.hpp"
#include "quellmar/platform/source_location.hpp"
#include "quellmar/platform/text_encoding.hpp"
#include "quellmar/platform/threads.hpp"
#include "quellmar/platform/utf8.hpp"
#include "quellmar/platform/version.hpp"
