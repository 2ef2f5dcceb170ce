#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every test through CTest; the libraries' tests run once
# more under ThreadSanitizer (test_threads.sh). QUELLMAR_CMAKE_ARGS adds CMake arguments (see
# setup.sh); QUELLMAR_TEST_BUILD_DIR moves the build (build/test).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
quellmar_setup

build="${QUELLMAR_TEST_BUILD_DIR:-$root/build/test}"
quellmar_configure "$build" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DQUELLMAR_WERROR=ON \
  -DQUELLMAR_SANITIZE=ON \
  -DQUELLMAR_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j "$(nproc)"

# AddressSanitizer reserves far more address space than any limit that these tests set, so the
# runs under a limit on the address space (ulimit -v) also run on a build without sanitizers:
# the optimised build that users run. (Its warnings are the test build's, less g++'s
# optimiser-driven false alarms, so they are not made errors here.)
limits_build="${QUELLMAR_LIMITS_BUILD_DIR:-$root/build/test-limits}"
# Configured for /usr as the install check's tree is, so that .ci/run lets the install check
# reuse this tree instead of compiling everything a third time.
quellmar_configure "$limits_build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DQUELLMAR_BUILD_TESTS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$limits_build" -j "$(nproc)" --target quellmar_tools_tests
ctest --test-dir "$limits_build" --output-on-failure -j "$(nproc)" -R 'AddressSpaceLimit'

# The libraries' concurrent code, once more under ThreadSanitizer.
bash "$root/scripts/test_threads.sh"
