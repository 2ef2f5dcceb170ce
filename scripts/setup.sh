# SPDX-License-Identifier: MIT
# Sourced by test.sh, run.sh and the other scripts: installs whatever Debian packages the
# build needs and the machine lacks, and fetches the zstd source that the build compiles.
quellmar_required_packages=(
  cmake ninja-build g++ pkg-config dpkg-dev
  libzstd-dev libfmt-dev libspdlog-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  pybind11-dev python3-dev python3-pytest mypy
  libfuse3-dev fuse3
  libssl-dev libb2-dev libxxhash-dev xxhash
  node-d3-hierarchy chromium
)

quellmar_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Where CMake looks for the zstd source by default (QUELLMAR_ZSTD_SOURCE_DIR); kept outside the
# tracked files and reused by every later build.
quellmar_zstd_source_dir="$quellmar_root/build/_deps/zstd-src"

# Extra CMake arguments for every build that a script configures, split at blanks; they come
# after the script's own and so win over them. For example, on a machine without the package
# archive's source entries: QUELLMAR_CMAKE_ARGS="-DQUELLMAR_SYSTEM_ZSTD=ON".
quellmar_cmake_args=()
read -r -a quellmar_cmake_args <<<"${QUELLMAR_CMAKE_ARGS:-}"

# quellmar_needs_zstd_source: whether the build compiles zstd from the default source
# directory, that is unless QUELLMAR_CMAKE_ARGS links the system libzstd or names another one.
quellmar_needs_zstd_source() {
  local arg value
  for arg in "${quellmar_cmake_args[@]}"; do
    case "$arg" in
      -DQUELLMAR_SYSTEM_ZSTD=* | -DQUELLMAR_SYSTEM_ZSTD:*=*)
        value="${arg#*=}"
        case "${value^^}" in
          1 | ON | YES | TRUE | Y) return 1 ;;
        esac
        ;;
      -DQUELLMAR_ZSTD_SOURCE_DIR=* | -DQUELLMAR_ZSTD_SOURCE_DIR:*=*) return 1 ;;
    esac
  done
  return 0
}

# quellmar_configure BUILD_DIR ARG...: configures BUILD_DIR (Ninja) with the script's ARGs and
# then QUELLMAR_CMAKE_ARGS. Quiet when it works; when it fails, prints CMake's whole output.
quellmar_configure() {
  local build="$1" log
  shift
  if ! log="$(cmake -S "$quellmar_root" -B "$build" -G Ninja "$@" "${quellmar_cmake_args[@]}" 2>&1)"; then
    printf '%s\n' "$log" >&2
    echo "Configuring $build failed; CMake's output is above" >&2
    return 1
  fi
}

quellmar_missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      printf '%s\n' "$pkg"
    fi
  done
}

# quellmar_root_command: prints the prefix that runs a command as root ("" or "sudo"), or fails
# when neither is possible.
quellmar_root_command() {
  if [ "$(id -u)" -eq 0 ]; then
    return 0
  elif command -v sudo >/dev/null 2>&1; then
    echo sudo
  else
    return 1
  fi
}

# quellmar_install_packages PKG...: installs the missing ones as root, through sudo, or
# prints the command to run and fails.
quellmar_install_packages() {
  local missing
  mapfile -t missing < <(quellmar_missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo
  if ! sudo="$(quellmar_root_command)"; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: apt-get update && apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}

# quellmar_deb_src_entry CODENAME: prints a deb822 deb-src stanza for each deb stanza of
# /etc/apt/sources.list.d/*.sources that serves CODENAME, with that stanza's URIs, components
# and keyring; prints nothing when there is none.
quellmar_deb_src_entry() {
  local codename="$1" file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -r "$file" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " codename " ") && uris != "") {
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, codename, components
          if (signed_by != "") printf "Signed-By: %s\n", signed_by
          printf "\n"
        }
        types = suites = uris = components = signed_by = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      {
        field = tolower($1); value = $0
        sub(/^[^:]*:[[:space:]]*/, "", value)
        if (field == "types:") types = value
        else if (field == "suites:") suites = value
        else if (field == "uris:") uris = value
        else if (field == "components:") components = value
        else if (field == "signed-by:") signed_by = value
      }
      END { flush() }
    ' "$file"
  done
}

# quellmar_enable_deb_src: makes the source packages of the machine's own Debian suite
# available to apt-get source. Adds a deb-src entry only when the suite has none.
quellmar_enable_deb_src() {
  local codename
  codename="$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")"
  if [ -z "$codename" ]; then
    echo "Cannot tell the Debian suite: /etc/os-release has no VERSION_CODENAME" >&2
    return 1
  fi
  local sudo
  local src_suites
  src_suites="$(apt-get indextargets --no-release-info --format '$(RELEASE)' 'Target-Of: deb-src')"
  if ! grep -qx "$codename" <<<"$src_suites"; then
    local entry list=/etc/apt/sources.list.d/quellmar-deb-src.sources
    entry="$(quellmar_deb_src_entry "$codename")"
    if [ -z "$entry" ]; then
      echo "No deb entry of the suite $codename to derive a deb-src entry from;" \
        "add a deb-src entry for $codename to the apt sources" >&2
      return 1
    fi
    if ! sudo="$(quellmar_root_command)"; then
      printf 'Add this deb-src entry as %s, then run apt-get update:\n%s\n' "$list" "$entry" >&2
      return 1
    fi
    echo "Adding the deb-src entry of $codename: $list" >&2
    printf '%s\n' "$entry" | $sudo tee "$list" >/dev/null || return 1
  fi
  if ! sudo="$(quellmar_root_command)"; then
    echo "Update the package lists with: apt-get update" >&2
    return 1
  fi
  $sudo apt-get update -qq
}

# quellmar_fetch_zstd_source: unpacks Debian's libzstd source package into
# quellmar_zstd_source_dir unless it is already there.
quellmar_fetch_zstd_source() {
  [ -f "$quellmar_zstd_source_dir/lib/zstd.h" ] && return 0
  if [ -z "$(apt-cache showsrc libzstd 2>/dev/null)" ]; then
    quellmar_enable_deb_src || return 1
  fi
  local parent staging
  parent="$(dirname "$quellmar_zstd_source_dir")"
  mkdir -p "$parent" &&
    staging="$(mktemp -d "$parent/zstd-fetch.XXXXXX")" || return 1
  # apt hands downloads to its unprivileged user, which cannot write to a root-owned staging
  # directory; as root there is nothing to drop to.
  local apt_options=()
  [ "$(id -u)" -eq 0 ] && apt_options=(-o APT::Sandbox::User=root)
  echo "Fetching the libzstd source package" >&2
  # The unpacked tree moves into place only when complete, so an interrupted fetch is redone.
  local log
  if log="$(cd "$staging" && apt-get source -qq "${apt_options[@]}" libzstd 2>&1)" &&
      mv "$(find "$staging" -mindepth 1 -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)" \
        "$quellmar_zstd_source_dir"; then
    rm -rf "$staging"
  else
    rm -rf "$staging"
    printf '%s\n' "$log" >&2
    echo "Could not fetch the libzstd source package (apt-get source libzstd)" >&2
    return 1
  fi
}

# quellmar_fetch_needed_zstd_source: fetches the zstd source unless the build does without it.
quellmar_fetch_needed_zstd_source() {
  if quellmar_needs_zstd_source; then
    quellmar_fetch_zstd_source
  fi
}

quellmar_setup() {
  quellmar_install_packages "${quellmar_required_packages[@]}" &&
    quellmar_fetch_needed_zstd_source
}

# What scripts/fuzz.sh needs on top: clang with libFuzzer and the sanitizer runtimes, and
# llvm-symbolizer for readable crash reports.
quellmar_fuzz_packages=(clang-14 libclang-rt-14-dev llvm-14)

quellmar_setup_fuzz() {
  quellmar_install_packages "${quellmar_required_packages[@]}" "${quellmar_fuzz_packages[@]}" &&
    quellmar_fetch_needed_zstd_source
}

# What scripts/install_check.sh needs on top: man to render the manual pages, lintian to
# check the Debian packages, zsh and fish to try their completions.
quellmar_install_check_packages=(man-db lintian zsh fish)

# What scripts/bench.sh needs on top of the build: hyperfine for whole-process timings,
# Python 3 and the zstd command for the scenario generator, GNU time for peak memory,
# strace for system-call counts, libfuse3 and fusermount3 for the slow-storage mount of the
# latency round (bench/latency_fs).
quellmar_bench_packages=(hyperfine python3 zstd time strace libbenchmark-dev libfuse3-dev fuse3)

quellmar_bench_setup() {
  quellmar_install_packages "${quellmar_bench_packages[@]}"
}
