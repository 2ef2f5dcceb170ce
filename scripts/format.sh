#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formats every C++ file of the repository with its .clang-format; with --check, changes nothing
# and fails naming the files that differ from their formatted form.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
quellmar_install_packages clang-format
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
