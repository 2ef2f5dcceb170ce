#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libraries' tests with clang 14 under ThreadSanitizer and runs them (test.sh runs
# this phase too, after the others). QUELLMAR_CMAKE_ARGS adds CMake arguments (see setup.sh);
# QUELLMAR_TSAN_BUILD_DIR moves the build (build/tsan).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
# shellcheck source=test_phases.sh
source "$root/scripts/test_phases.sh"
quellmar_setup_fuzz

quellmar_tsan_phase "$root"
quellmar_phases_total
