# SPDX-License-Identifier: MIT
# Sourced by test.sh and test_threads.sh: runs the tests in phases, each under a banner, and
# ends with one line that totals them all. A phase that fails does not stop the ones after it;
# quellmar_phases_total fails when any did.

quellmar_phases_passed=0
quellmar_phases_failed=0
quellmar_phases_skipped=0

# quellmar_banner TEXT: a line of its own before what a phase prints.
quellmar_banner() {
  printf '\n==== %s ====\n' "$1"
}

# The number in the attribute NAME="N" of the JUnit file's test suite.
quellmar_junit_count() {
  sed -n "s/^[[:space:]]*$1=\"\\([0-9]*\\)\".*/\\1/p" "$2" | head -n 1
}

# Each test that the JUnit file records as skipped, with the reason it gave (GTEST_SKIP's text,
# the line after "Skipped").
quellmar_junit_skips() {
  awk '
    /<testcase / {
      match($0, /name="[^"]*"/)
      name = substr($0, RSTART + 6, RLENGTH - 7)
      skipped = ($0 ~ /status="notrun"/)
      reason_next = 0
      next
    }
    skipped && reason_next { print "  skipped " name ": " $0; skipped = 0; next }
    skipped && /: Skipped$/ { reason_next = 1 }
  ' "$1" | sed -e "s/&apos;/'/g" -e 's/&quot;/"/g' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g'
}

# quellmar_ctest_phase NAME BUILD_DIR [CTEST_ARG...]: the phase's tests through CTest, then a
# line of its counts and the reason for each test it skipped.
quellmar_ctest_phase() {
  local name="$1" build="$2" junit status=0 tests failed skipped
  shift 2
  junit="$(cd "$build" && pwd)/Testing/phase-results.xml"
  rm -f "$junit"
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --output-junit "$junit" "$@" ||
    status=$?
  if [ ! -f "$junit" ]; then
    echo "$name: CTest wrote no results (status $status)" >&2
    quellmar_phases_failed=$((quellmar_phases_failed + 1))
    return 0
  fi
  tests="$(quellmar_junit_count tests "$junit")"
  failed="$(quellmar_junit_count failures "$junit")"
  skipped="$(quellmar_junit_count skipped "$junit")"
  quellmar_junit_skips "$junit"
  echo "$name: $((tests - failed - skipped)) passed, $failed failed, $skipped skipped"
  # A failure that the counts do not show (CTest itself failed) still fails the phase.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
  fi
  quellmar_phases_passed=$((quellmar_phases_passed + tests - failed - skipped))
  quellmar_phases_failed=$((quellmar_phases_failed + failed))
  quellmar_phases_skipped=$((quellmar_phases_skipped + skipped))
}

# quellmar_tsan_phase ROOT: the libraries' tests built with clang 14 under ThreadSanitizer and
# run: the libraries read, check and write on worker threads, and a data race is undefined
# behaviour even where every answer comes out right. The tools' end-to-end tests, and the tests
# that replace the global operator new, stay with the AddressSanitizer build.
quellmar_tsan_phase() {
  local build="${QUELLMAR_TSAN_BUILD_DIR:-$1/build/tsan}"
  local targets=(quellmar_platform_tests quellmar_dat_tests quellmar_content_tests
    quellmar_toolkit_tests)
  quellmar_banner "Building the libraries' tests under ThreadSanitizer (clang 14) in $build"
  CC=clang-14 CXX=clang++-14 quellmar_configure "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUELLMAR_WERROR=ON \
    -DQUELLMAR_SANITIZE_THREADS=ON \
    -DQUELLMAR_BUILD_TESTS=ON
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
  quellmar_banner "The libraries' tests under ThreadSanitizer"
  # A report fails the test that made it. The targets that this build leaves out are listed by
  # CTest as placeholders ("…_NOT_BUILT"), which are not run.
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
    quellmar_ctest_phase "ThreadSanitizer" "$build" -E '_NOT_BUILT$'
}

# The one closing line; fails when a phase failed.
quellmar_phases_total() {
  quellmar_banner "All phases"
  echo "$quellmar_phases_passed passed, $quellmar_phases_failed failed, $quellmar_phases_skipped skipped"
  [ "$quellmar_phases_failed" -eq 0 ]
}
