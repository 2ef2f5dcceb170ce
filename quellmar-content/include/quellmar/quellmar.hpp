// SPDX-License-Identifier: MIT
#pragma once

// Every public header of the quellmar libraries that read content, for a program that takes them
// all at once, with their version (QUELLMAR_VERSION_MAJOR, QUELLMAR_VERSION_MINOR,
// QUELLMAR_VERSION_PATCH). A program that mounts content starts from quellmar::content::mount
// (quellmar/content/mount.hpp).

#include "quellmar/content.hpp"
#include "quellmar/dat.hpp"
#include "quellmar/platform.hpp"
