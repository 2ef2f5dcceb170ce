#!/usr/bin/env bash
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every test through CTest. QUELLMAR_CMAKE_ARGS adds
# CMake arguments (see setup.sh); QUELLMAR_TEST_BUILD_DIR moves the build (build/test).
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
