#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libraries' tests with clang 14 under ThreadSanitizer and runs them: the libraries
# read, check and write on worker threads, and a data race is undefined behaviour even where
# every answer comes out right. The tools' end-to-end tests, and the tests that replace the
# global operator new, stay with the AddressSanitizer build (test.sh). QUELLMAR_CMAKE_ARGS adds
# CMake arguments (see setup.sh); QUELLMAR_TSAN_BUILD_DIR moves the build (build/tsan).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
quellmar_setup_fuzz

build="${QUELLMAR_TSAN_BUILD_DIR:-$root/build/tsan}"
targets=(quellmar_platform_tests quellmar_dat_tests quellmar_content_tests)
CC=clang-14 CXX=clang++-14 quellmar_configure "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELLMAR_WERROR=ON \
  -DQUELLMAR_SANITIZE_THREADS=ON \
  -DQUELLMAR_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
# A report fails the test that made it. The targets that this build leaves out are listed by
# CTest as placeholders ("…_NOT_BUILT"), which are not run.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '_NOT_BUILT$'
