#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every test through CTest; the libraries' tests run once
# more under ThreadSanitizer (test_threads.sh). The Python module's tests (pytest and stubtest,
# run by /usr/bin/python3) run in the optimised build without sanitizers only: an extension
# built under AddressSanitizer cannot be loaded into an interpreter built without it unless
# the sanitizer runtime is preloaded, so the sanitised build compiles the module but does not
# run it. QUELLMAR_CMAKE_ARGS adds CMake arguments (see setup.sh); QUELLMAR_TEST_BUILD_DIR
# moves the build (build/test).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
# shellcheck source=test_phases.sh
source "$root/scripts/test_phases.sh"
# The packages of every phase, clang 14 for ThreadSanitizer among them.
quellmar_setup_fuzz

build="${QUELLMAR_TEST_BUILD_DIR:-$root/build/test}"
quellmar_banner "Building everything under AddressSanitizer and UndefinedBehaviorSanitizer in $build"
quellmar_configure "$build" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DQUELLMAR_WERROR=ON \
  -DQUELLMAR_SANITIZE=ON \
  -DQUELLMAR_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
quellmar_banner "Every test under AddressSanitizer and UndefinedBehaviorSanitizer (the Python module's run in the optimised build)"
quellmar_ctest_phase "AddressSanitizer and UndefinedBehaviorSanitizer" "$build"

# AddressSanitizer reserves far more address space than any limit that these tests set, so the
# runs under a limit on the address space (ulimit -v) also run on a build without sanitizers:
# the optimised build that users run. (Its warnings are not made errors here: g++'s optimiser
# may raise false alarms in libstdc++'s headers, which a new compiler release can add to.)
limits_build="${QUELLMAR_LIMITS_BUILD_DIR:-$root/build/test-limits}"
# Configured for /usr as the install check's tree is, so that .ci/run lets the install check
# reuse this tree instead of compiling everything a third time.
quellmar_banner "Building the tools' tests optimised (Release) in $limits_build"
quellmar_configure "$limits_build" \
  -DCMAKE_BUILD_TYPE=Release \
  -DQUELLMAR_WERROR=OFF \
  -DQUELLMAR_BUILD_TESTS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DPython_EXECUTABLE=/usr/bin/python3 \
  -DQUELLMAR_REQUIRE_PYTHON=ON
cmake --build "$limits_build" -j "$(nproc)" --target quellmar_tools_tests quellmar_python_tests
quellmar_banner "The runs under a limit on the address space, optimised"
quellmar_ctest_phase "Limits on the address space" "$limits_build" -R 'AddressSpaceLimit'

# The Python module in Debian's interpreter: pytest against qra, and stubtest of its stubs.
quellmar_banner "The Python module (pytest and stubtest, /usr/bin/python3), optimised"
quellmar_ctest_phase "The Python module" "$limits_build" -R '^python_module_'

# The libraries' concurrent code, once more under ThreadSanitizer.
quellmar_tsan_phase "$root"
quellmar_phases_total
