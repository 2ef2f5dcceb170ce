#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Release build of posecat and qra, then runs posecat with the given arguments; without
# arguments, on the sample content built from examples/emotes.tsv. `scripts/run.sh qra ARGS...`
# runs qra with ARGS instead. QUELLMAR_CMAKE_ARGS adds CMake arguments (see setup.sh);
# QUELLMAR_RUN_BUILD_DIR moves the build (build/release).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
quellmar_setup >&2

build="${QUELLMAR_RUN_BUILD_DIR:-$root/build/release}"
quellmar_configure "$build" -DCMAKE_BUILD_TYPE=Release -DQUELLMAR_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" >&2
if [ "${1:-}" = qra ]; then
  shift
  exec "$build/quellmar-tools/qra" "$@"
fi
if [ "$#" -eq 0 ]; then
  set -- "$build/examples/content"
fi
exec "$build/quellmar-tools/posecat" "$@"
