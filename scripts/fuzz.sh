#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang 14 (AddressSanitizer, UndefinedBehaviorSanitizer),
# writes their seed corpora, and fuzzes for 3 x SECONDS in all (default 60: three minutes),
# shared evenly between the targets, so that adding a target does not lengthen the run.
#   scripts/fuzz.sh [SECONDS]
# Everything goes to build/fuzz (QUELLMAR_FUZZ_BUILD_DIR): corpora/<target> keeps what the
# fuzzer learns between runs, artifacts/<target> the inputs of any finding, logs/<target>.log
# the fuzzer's output. QUELLMAR_CMAKE_ARGS adds CMake arguments (see setup.sh).
# Exits non-zero when any target finds a crash, a leak, a timeout or an out-of-memory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
quellmar_setup_fuzz

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS]  (3 x SECONDS in all, shared by the targets; default 60)" >&2
  exit 2
fi

targets=(fuzz_archive fuzz_archive_check fuzz_span_entries fuzz_merged_listing fuzz_open_queue
  fuzz_chat_pose_table fuzz_cli fuzz_qra_cli)
# Each target's share of the budget, at least one second.
share=$((3 * seconds / ${#targets[@]}))
[ "$share" -ge 1 ] || share=1
build="${QUELLMAR_FUZZ_BUILD_DIR:-$root/build/fuzz}"

# Assertions stay on: RelWithDebInfo without NDEBUG.
CC=clang-14 CXX=clang++-14 quellmar_configure "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DQUELLMAR_WERROR=ON \
  -DQUELLMAR_BUILD_TESTS=OFF \
  -DQUELLMAR_BUILD_FUZZERS=ON
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" make_seeds

rm -rf "$build/seeds"
"$build/fuzz/make_seeds" "$build/seeds"

if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpora/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # New inputs go to the first directory; the seeds and the kept regression inputs are read.
  inputs=("$corpus" "$build/seeds/$target")
  if [ -d "$root/fuzz/regressions/$target" ]; then
    inputs+=("$root/fuzz/regressions/$target")
  fi

  echo "fuzzing $target for ${share}s"
  status=0
  "$build/fuzz/$target" \
    -max_total_time="$share" \
    -timeout=30 \
    -artifact_prefix="$artifacts/" \
    -print_final_stats=1 \
    "${inputs[@]}" >"$log" 2>&1 || status=$?

  summary="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  speed="$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log" | tail -n 1)"
  echo "  ${summary:-no final statistics} (${speed:-?} exec/s on average)"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    echo "  FINDING in $target (exit status $status); the last lines of $log:" >&2
    tail -n 40 "$log" >&2
    echo "  inputs kept in $artifacts" >&2
  fi
done

passed=$((${#targets[@]} - ${#failed[@]}))
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
