#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what `cmake --install` and `cpack -G DEB` deliver, as a user of the installed tree
# sees it: a Release build (tests off) is installed into a temporary prefix, then
#   - the installed posecat --help equals the built one; man -l renders both pages without a
#     warning; bash and fish completion of `qra <TAB>` offer every verb that `qra --help`
#     lists, and zsh reads its completion scripts;
#   - examples/consumer builds against the prefix through find_package and through
#     pkg-config, and both binaries name the archive that serves the chat pose table of the
#     sample content; linked to quellmar::content alone, neither holds any of quellmar-toolkit;
#   - each installed header compiles on its own against the prefix;
#   - the installed static quellmar-dat defines no zstd symbol that could meet a consumer's
#     own libzstd;
#   - the installed Python package quellmar (dist-packages under the prefix) imports in
#     /usr/bin/python3 and names the archive that serves the chat pose table;
#   - cpack makes the three Debian packages, lintian finds no error and no warning in them,
#     each declares the libzstd source compiled into it (Built-Using), the consumer also
#     builds against the unpacked development package, and the unpacked python3-quellmar
#     imports too.
# QUELLMAR_CMAKE_ARGS adds CMake arguments (see setup.sh); QUELLMAR_INSTALL_CHECK_BUILD_DIR
# moves the build (build/rel).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
quellmar_setup
quellmar_install_packages "${quellmar_install_check_packages[@]}"

build="${QUELLMAR_INSTALL_CHECK_BUILD_DIR:-$root/build/rel}"
# Configured for /usr, as a package is: the libraries then go to the multiarch folder.
quellmar_configure "$build" -DCMAKE_BUILD_TYPE=Release -DQUELLMAR_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DPython_EXECUTABLE=/usr/bin/python3 -DQUELLMAR_REQUIRE_PYTHON=ON
cmake --build "$build" -j "$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/quellmar-install-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
content="$build/examples/content"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

pass() {
  echo "ok: $*"
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pass "cmake --install into $prefix"

for path in bin/posecat bin/qra share/man/man1/posecat.1.gz share/man/man1/qra.1.gz \
  share/bash-completion/completions/posecat share/bash-completion/completions/qra \
  share/zsh/vendor-completions/_posecat share/zsh/vendor-completions/_qra \
  share/fish/vendor_completions.d/posecat.fish share/fish/vendor_completions.d/qra.fish \
  include/quellmar/platform/logging.hpp include/quellmar/dat/archive.hpp \
  include/quellmar/content/repository.hpp include/quellmar/content/mount.hpp \
  include/quellmar/toolkit/content_check.hpp \
  include/quellmar/quellmar.hpp include/quellmar/platform/version.hpp; do
  [ -f "$prefix/$path" ] || fail "not installed: $path"
done
# Every installed header stands on the installed ones alone: none includes a header that stays
# in the source tree.
header_failures=0
header_count=0
while IFS= read -r header; do
  header_count=$((header_count + 1))
  if ! echo "#include \"${header#"$prefix/include/"}\"" |
    g++ -std=c++20 -fsyntax-only -x c++ -I"$prefix/include" - 2>"$work/header.log"; then
    fail "the installed header ${header#"$prefix/"} does not compile alone: $(head -n 3 "$work/header.log" | tr '\n' ' ')"
    header_failures=$((header_failures + 1))
  fi
done < <(find "$prefix/include" -name '*.hpp' | sort)
[ "$header_failures" -eq 0 ] && pass "each of the $header_count installed headers compiles alone"
libdir="$(cd "$prefix" && dirname "$(find . -name libquellmar-dat.a | head -n 1)")"
libdir="${libdir#./}"
for path in "$libdir/libquellmar-platform.a" "$libdir/libquellmar-dat.a" \
  "$libdir/libquellmar-content.a" "$libdir/libquellmar-toolkit.a" \
  "$libdir/pkgconfig/quellmar-dat.pc" "$libdir/pkgconfig/quellmar-content.pc" \
  "$libdir/pkgconfig/quellmar-toolkit.pc" "$libdir/cmake/quellmar/quellmarConfig.cmake" \
  "$libdir/cmake/quellmar/quellmarConfigVersion.cmake"; do
  [ -f "$prefix/$path" ] || fail "not installed: $path"
done
if find "$prefix" -name '*test_support*' -o -name 'test_support' | grep -q .; then
  fail "the fixture builders were installed"
fi
# The command line is the tools' own: no header of it, and no symbol of it in a library.
if [ -e "$prefix/include/quellmar/cli" ] || find "$prefix" -name '*quellmar-cli*' | grep -q .; then
  fail "the command-line library was installed"
fi
cli_symbols="$(nm -C --defined-only "$prefix/$libdir"/libquellmar-*.a 2>/dev/null |
  grep -E 'quellmar::(cli|platform)::(parse_command_line|parse_verb_command_line|man_page|completion_script|help_text)' || true)"
if [ -n "$cli_symbols" ]; then
  fail "the installed libraries define command-line symbols: $(head -n 3 <<<"$cli_symbols" | tr '\n' ' ')"
else
  pass "the installed libraries define no command-line symbol"
fi

# The installed executables are the built ones.
if cmp -s <("$prefix/bin/posecat" --help) <("$build/quellmar-tools/posecat" --help); then
  pass "installed posecat --help equals the built one"
else
  fail "installed posecat --help differs from the built one"
fi

# groff's warnings (-ww) come on standard error.
for page in posecat qra; do
  warnings="$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null)"
  rendered="$(MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1.gz" 2>/dev/null)"
  if [ -n "$warnings" ]; then
    fail "man -l $page.1.gz warns: $warnings"
  elif ! grep -q "^NAME" <<<"$rendered"; then
    fail "man -l $page.1.gz renders no NAME section"
  else
    pass "man -l $page.1.gz renders without warnings"
  fi
done

# `qra <TAB>`: every verb of `qra --help`, then help.
expected_verbs="$("$prefix/bin/qra" --help | awk '/^Commands:/ { on = 1; next } on && NF == 0 { exit } on { print $1 }')"
offered_verbs="$(bash --norc --noprofile -c '
  source "$1"
  COMP_WORDS=(qra "")
  COMP_CWORD=1
  _qra
  printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/qra")"
if [ -n "$expected_verbs" ] && [ "$offered_verbs" = "$expected_verbs" ]; then
  pass "bash completion of 'qra <TAB>' offers: $(tr '\n' ' ' <<<"$offered_verbs")"
else
  fail "bash completion of 'qra <TAB>' offers '$offered_verbs', qra --help lists '$expected_verbs'"
fi
offered_options="$(bash --norc --noprofile -c '
  source "$1"
  COMP_WORDS=(posecat --l)
  COMP_CWORD=1
  _posecat
  printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/posecat")"
if [ "$offered_options" = "--limit" ]; then
  pass "bash completion of 'posecat --l<TAB>' offers --limit"
else
  fail "bash completion of 'posecat --l<TAB>' offers '$offered_options'"
fi

# fish answers what it would offer; zsh checks its scripts' syntax.
fish_verbs="$(fish --no-config -c 'source $argv[1]; complete -C "qra "' \
  "$prefix/share/fish/vendor_completions.d/qra.fish" | cut -f1 | sort)"
if [ "$fish_verbs" = "$(printf '%s\n' $expected_verbs | sort)" ]; then
  pass "fish completion of 'qra <TAB>' offers every verb"
else
  fail "fish completion of 'qra <TAB>' offers '$fish_verbs'"
fi
for script in "$prefix"/share/zsh/vendor-completions/_*; do
  if zsh -n "$script"; then
    pass "zsh reads $(basename "$script")"
  else
    fail "zsh cannot read $(basename "$script")"
  fi
done

# The consumer names the archive that serves the chat pose table of the sample content, and
# of one of its archives named without the extension.
expected_answer="eor/portal:0x0E000007 served by core.qra (position 2)"
expected_single="eor/portal:0x0E000007 served by core.qra (position 1)"
check_consumer() {
  local how="$1" binary="$2" answer single toolkit_symbols
  if answer="$("$binary" "$content")" && [ "$answer" = "$expected_answer" ] &&
    single="$("$binary" "$content/core")" && [ "$single" = "$expected_single" ]; then
    pass "consumer built through $how: $answer; $single"
  else
    fail "consumer built through $how answered '${answer:-}' and '${single:-}'"
  fi
  # Linked to quellmar::content alone, it carries nothing of the operations above it.
  toolkit_symbols="$(nm -C "$binary" | grep 'quellmar::toolkit::' || true)"
  if [ -n "$toolkit_symbols" ]; then
    fail "consumer built through $how holds quellmar-toolkit: $(head -n 3 <<<"$toolkit_symbols" | tr '\n' ' ')"
  else
    pass "consumer built through $how holds nothing of quellmar-toolkit"
  fi
}

# build_consumers PREFIX LABEL: the consumer through find_package and through pkg-config.
build_consumers() {
  local tree="$1" label="$2" pc_dir pc_prefix=()
  # An unpacked package names /usr as its prefix; pkg-config is told where it lies instead.
  [ "$label" = deb ] && pc_prefix=(--define-variable=prefix="$tree")
  if cmake -S "$root/examples/consumer" -B "$work/consumer-$label" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$tree" >"$work/consumer-$label.log" 2>&1 &&
    cmake --build "$work/consumer-$label" >>"$work/consumer-$label.log" 2>&1; then
    check_consumer "find_package ($label)" "$work/consumer-$label/quellmar-consumer"
  else
    cat "$work/consumer-$label.log" >&2
    fail "consumer does not build through find_package ($label)"
  fi
  pc_dir="$(dirname "$(find "$tree" -name quellmar-content.pc | head -n 1)")"
  # shellcheck disable=SC2046 # pkg-config's flags are words
  if g++ -std=c++20 -O2 -o "$work/consumer-pc-$label" "$root/examples/consumer/main.cpp" \
    $(PKG_CONFIG_PATH="$pc_dir" pkg-config "${pc_prefix[@]}" --cflags --libs quellmar-content); then
    check_consumer "pkg-config ($label)" "$work/consumer-pc-$label"
  else
    fail "consumer does not build through pkg-config ($label)"
  fi
}
build_consumers "$prefix" prefix
# The .pc files name the prefix they were installed under, as it stands.
pc_libdir="$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --variable=libdir quellmar-dat)"
if [ "$pc_libdir" = "$prefix/$libdir" ]; then
  pass "pkg-config names $prefix/$libdir"
else
  fail "pkg-config names '$pc_libdir' instead of $prefix/$libdir"
fi

# A consumer that links its own libzstd: the installed quellmar-dat defines no zstd symbol,
# so even both archives linked whole define every symbol once.
zstd_symbols="$(nm --defined-only --extern-only "$prefix/$libdir/libquellmar-dat.a" |
  awk 'NF == 3 { print $3 }' | grep -E '^(ZSTD|ZSTDv0|HUF_|FSE_|HIST_|ZDICT|POOL_|ERR_|XXH|ZSTD_XXH)' || true)"
if [ -n "$zstd_symbols" ]; then
  fail "libquellmar-dat.a defines zstd symbols: $(head -n 5 <<<"$zstd_symbols" | tr '\n' ' ')"
else
  pass "libquellmar-dat.a defines no zstd symbol"
fi
system_zstd="$(g++ -print-file-name=libzstd.a)"
if [ ! -f "$system_zstd" ]; then
  fail "no system libzstd.a to link beside libquellmar-dat.a"
else
  if ld -r -o "$work/both.o" --whole-archive "$prefix/$libdir/libquellmar-dat.a" "$system_zstd" \
    2>"$work/both.log"; then
    pass "libquellmar-dat.a and the system libzstd.a link together without a clash"
  else
    fail "libquellmar-dat.a clashes with the system libzstd.a: $(head -n 3 "$work/both.log")"
  fi
fi

# check_python LABEL TREE: the Python package under TREE/lib/python3/dist-packages, imported by
# Debian's interpreter, answers as the consumer does.
check_python() {
  local label="$1" tree="$2" answer
  if answer="$(PYTHONPATH="$tree/lib/python3/dist-packages" /usr/bin/python3 -I -c '
import sys
sys.path.insert(0, sys.argv[2])
import quellmar
with quellmar.mount(sys.argv[1]) as content:
    entry = content["eor/portal:0x0E000007"]
    print(f"{entry.key} served by {entry.archive_name} (position {entry.position})")
' "$content" "$tree/lib/python3/dist-packages")" && [ "$answer" = "$expected_answer" ]; then
    pass "the Python package imports from the $label tree: $answer"
  else
    fail "the Python package from the $label tree answered '${answer:-}'"
  fi
}
check_python prefix "$prefix"

# The Debian packages.
(cd "$build" && cpack -G DEB >"$work/cpack.log") || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
}
mapfile -t debs < <(find "$build" -maxdepth 1 -name '*.deb' -newer "$work/install.log" | sort)
if [ "${#debs[@]}" -ne 3 ]; then
  fail "cpack made ${#debs[@]} packages instead of 3: ${debs[*]}"
fi
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Package Depends | tr '\n' ' ')"
  if lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
    pass "lintian finds no error and no warning in $(basename "$deb")"
  else
    cat "$work/lintian.log" >&2
    fail "lintian finds errors or warnings in $(basename "$deb")"
  fi
  # The zstd compiled in is declared, with the version of the source it came from.
  built_using="$(dpkg-deb -f "$deb" Built-Using)"
  if quellmar_needs_zstd_source && ! [[ "$built_using" =~ ^libzstd\ \(=\ [^\)]+\)$ ]]; then
    fail "$(basename "$deb") declares Built-Using '$built_using' instead of libzstd's version"
  elif [ -n "$built_using" ]; then
    pass "$(basename "$deb") declares Built-Using: $built_using"
  fi
done
# The packages install on this system as built: apt resolves every dependency against the
# versions that Debian ships (a bound that sorts above them, 1.0.0 against 1.0.0~dfsg-3, is
# refused here as apt would refuse it on a user's machine). A simulation: nothing is installed.
if apt-get install --simulate --no-download "${debs[@]}" >"$work/apt.log" 2>&1; then
  pass "apt installs every package with the dependencies that this system has"
else
  cat "$work/apt.log" >&2
  fail "apt refuses to install the packages"
fi
dev_deb="$(printf '%s\n' "${debs[@]}" | grep libquellmar-dev || true)"
if [ -n "$dev_deb" ]; then
  dpkg-deb -x "$dev_deb" "$work/deb"
  deb_libdir="$(PKG_CONFIG_PATH="$(dirname "$(find "$work/deb" -name quellmar-dat.pc)")" \
    pkg-config --variable=libdir quellmar-dat)"
  multiarch="$(gcc -print-multiarch)"
  if [ "$deb_libdir" = "/usr/lib/$multiarch" ]; then
    pass "the package's pkg-config files name /usr/lib/$multiarch"
  else
    fail "the package's pkg-config files name '$deb_libdir' instead of /usr/lib/$multiarch"
  fi
  build_consumers "$work/deb/usr" deb
fi
python_deb="$(printf '%s\n' "${debs[@]}" | grep python3-quellmar || true)"
if [ -n "$python_deb" ]; then
  dpkg-deb -x "$python_deb" "$work/python-deb"
  check_python "python3-quellmar package" "$work/python-deb/usr"
else
  fail "cpack made no python3-quellmar package"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures install check(s) failed" >&2
  exit 1
fi
echo "every install check passed"
