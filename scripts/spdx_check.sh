#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails naming every source file of the repository that does not carry the licence's SPDX line
# (C++ and C sources, CMake files, scripts): the line, not the file's place, says under which
# terms a copied file may be used.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
missing=()
while IFS= read -r file; do
  # The line comes first, or after the first line of a script (#!) or header template.
  if ! head -n 2 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
    missing+=("$file")
  fi
done < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' '*.in' '*CMakeLists.txt' '*.cmake' '*.sh' \
  '*.py' '.ci/run')
if [ "${#missing[@]}" -ne 0 ]; then
  printf 'no SPDX-License-Identifier line: %s\n' "${missing[@]}" >&2
  exit 1
fi
